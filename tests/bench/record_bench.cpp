// Recording costs: record_sink on the main thread per transport-stream block
// (7 packets, as the TS output writes them; 20 Mbit/s is about 1900 blocks a
// second), the writer's throughput to the page cache, and the CPU the idle
// "disk.writer" thread takes with its 1-ms poll. Shell commands go to a
// recording runner and the files to a temporary directory.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "core/config_records.h"
#include "core/leds.h"
#include "outputs/disk_writer.h"
#include "outputs/record_control.h"
#include "outputs/record_disk.h"
#include "outputs/recorder.h"
#include "platform/command_runner.h"
#include "platform/sim/sim_disks.h"

namespace {

// Builds a throwaway directory tree and points the recording code at it, then removes the tree
// when destroyed. The directories must exist before the setters and the simulated mount name them.
struct bench_env {
    bench_env() {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array and not a string literal.
        char pattern[] = "/tmp/record_bench_XXXXXX";
        root = mkdtemp(pattern);
        mkdir((root + "/disk").c_str(), 0755);
        mkdir((root + "/gpio").c_str(), 0755);
        set_gpio_root(root + "/gpio");
        set_record_disk_dir(root + "/disk/");
        set_command_runner(std::make_shared<recording_runner>());
        // A mounted disk: the writer's space check must find room.
        sim_disks::instance().add({"/dev/sda1", "vfat", 32768, 30720, true});
        // The mount point is the same string, trailing slash included, as the one given to
        // set_record_disk_dir.
        sim_disks::instance().apply({"disk", "mount", "/dev/sda1", root + "/disk/"}, nullptr);
        auto& sys = config_system();
        sys.recording = 1;
        sys.record_start_ts = 1;
        sys.exist = 1;
        sys.slow = 0;
    }
    ~bench_env() {
        // The error_code overload reports a failed removal through ec instead of throwing out of a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
};

bench_env& env() {
    // Built on the first call and shared by the benchmarks that follow, so a setting changed by
    // one of them stays changed for the next; destroyed at process exit.
    static bench_env e;
    return e;
}

const int k_block = 7 * 188;

void BM_record_sink(benchmark::State& state) {
    env();
    std::vector<uint8_t> block(k_block, 0x47);
    auto writer = std::make_unique<disk_writer>(false);
    set_record_writer(writer.get());
    int n = 0;
    for (auto _ : state) {
        record_sink(0, block.data(), k_block);
        // 20000 blocks of 1316 bytes are 26,320,000 bytes, about 25.1 MiB. This benchmark never
        // calls step(), so the writer is replaced before the bound is reached, with the timer
        // stopped.
        if (++n == 20000) {  // stay below the 30-MiB bound
            state.PauseTiming();
            writer = std::make_unique<disk_writer>(false);
            // The assignment above has destroyed the previous writer, so the new one must be
            // registered before the next record_sink call.
            set_record_writer(writer.get());
            n = 0;
            state.ResumeTiming();
        }
    }
    set_record_writer(nullptr);
}
BENCHMARK(BM_record_sink);

void BM_writer_throughput(benchmark::State& state) {
    env();
    const int size = static_cast<int>(state.range(0));
    std::vector<uint8_t> block(static_cast<size_t>(size), 0x47);
    disk_writer writer(false);
    set_record_writer(&writer);
    record_sink(0, nullptr, 0);
    for (auto _ : state) {
        state.PauseTiming();
        // Queuing is left out of the timing and only the step() calls are measured. One pass
        // queues 256 * 1316 = 336,896 bytes, or 16 MiB with 65536-byte blocks.
        for (int i = 0; i < 256; ++i) record_sink(0, block.data(), size);
        state.ResumeTiming();
        while (writer.step()) {
        }
    }
    state.SetBytesProcessed(state.iterations() * 256 * size);
    record_sink(0, nullptr, 0);
    // Steps until nothing is left, before the writer is unregistered and goes out of scope.
    while (writer.step()) {
    }
    set_record_writer(nullptr);
}
BENCHMARK(BM_writer_throughput)->Arg(k_block)->Arg(65536);

// CPU seconds of this process's thread named `name`.
double thread_cpu(const std::string& name) {
    DIR* d = opendir("/proc/self/task");
    double cpu = 0;
    // If the directory can't be opened the loop ends at once and the result is 0, the same as for
    // a name that no thread has.
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != name) continue;
        std::string stat;
        std::getline(std::ifstream(dir + "/stat"), stat);
        // The thread name in parentheses may itself hold spaces or parentheses, so parsing starts
        // two characters after the last one. The first word read is then field 3, and user and
        // system time are fields 14 and 15, in clock ticks.
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && in >> f; ++i) {
            if (i == 14) utime = std::stoull(f);
            if (i == 15) stime = std::stoull(f);
        }
        cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    if (d) closedir(d);
    return cpu;
}

void BM_idle_writer_cpu(benchmark::State& state) {
    env();
    // env() set this flag to 1 for the benchmarks above; it has to be 0 for an idle measurement.
    config_system().recording = 0;
    the_disk_writer();  // starts "disk.writer"
    for (auto _ : state) {
        const double before = thread_cpu("disk.writer");
        const uint32_t ticks = record_control::instance().poll_tick;
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // Percent of one CPU over the 5 s: 0.05 s used gives 1. With 100 clock ticks a second, one
        // tick is a step of 0.2.
        state.counters["cpu_percent"] = (thread_cpu("disk.writer") - before) * 100 / 5;
        state.counters["polls_per_s"] = (record_control::instance().poll_tick - ticks) / 5.0;
    }
}
BENCHMARK(BM_idle_writer_cpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
