// Speed of the H.264 library on a 1080p30 8 Mbit/s x264 stream of 30 s made
// here by the ffmpeg tool: MB/s of Annex B for (a) parsing every unit with
// all headers, (b) parse then emit, (c) the dump into /dev/null; as the
// reference the CPU time of the ffmpeg tool on the same file with the
// h264_metadata and trace_headers filters and without a filter. Then the
// cost of insert_timecode_sei per picture, per key picture (with
// rewrite_sps) and the heap allocations per picture. Figures are reported,
// nothing is asserted. Run: build/tests/bench/h264bs_bench [SECONDS]
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <fstream>
#include <string>
#include <vector>

#include "h264bs/h264_context.h"
#include "h264bs/nal_unit.h"
#include "h264bs/sei_nal_unit.h"
#include "h264bs/timecode_sei.h"

// Encodes a test clip with ffmpeg, loads it whole and splits it once into units that point into
// the loaded bytes. Timed passes over those units come first, with ffmpeg runs on the same file as
// the yardstick. The units are then regrouped into pictures, each handed to insert_timecode_sei
// between two readings of the process CPU clock and of the allocation counter. That counter is fed
// by the malloc defined here, which replaces the library's for the whole process. The clip stays
// on disk until the end because the ffmpeg runs read it.
extern "C" void* __libc_malloc(size_t size);

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Reaches the C library through __libc_malloc, since calling malloc here would recurse. Direct
// calloc and realloc calls do not pass here and are not counted.
extern "C" void* malloc(size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace {

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// CPU seconds (user + system) of a shell command's children.
double child_cpu(const std::string& cmd) {
    rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    if (system(cmd.c_str()) != 0) fprintf(stderr, "failed: %s\n", cmd.c_str());
    getrusage(RUSAGE_CHILDREN, &after);
    auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return sec(after.ru_utime) - sec(before.ru_utime) + sec(after.ru_stime) - sec(before.ru_stime);
}

struct unit {
    const uint8_t* p;
    int n;
};

// The units hold pointers into d, so d must outlive them and keep its size. find_start_code gives
// offsets relative to the place searched from: with pos 100, s 4 and e 50 the unit is bytes 104 to
// 149 and the search goes on at 150.
std::vector<unit> split(const std::vector<uint8_t>& d) {
    std::vector<unit> out;
    const int size = static_cast<int>(d.size());
    int pos = 0;
    while (pos < size) {
        int s = 0, e = 0;
        if (find_start_code(d.data() + pos, size - pos, &s, &e) == 0) break;
        out.push_back({d.data() + pos + s, e - s});
        pos += e;
    }
    return out;
}

enum class pass { parse, parse_emit, dump };

void run_pass(const std::vector<unit>& units, pass p, std::vector<uint8_t>& buf) {
    // A new context for each pass keeps parameter sets of an earlier run from carrying over, so
    // repeated runs do the same work.
    h264_context* h = h264_context_new();
    for (const unit& u : units) {
        // The low five bits of the first byte are the NAL unit type; 6 is SEI, which has its own
        // set of functions.
        const bool sei = u.n > 0 && (u.p[0] & 31) == 6;
        int r;
        if (p == pass::dump)
            r = sei ? dump_sei_nal_unit(h, u.p, u.n) : dump_nal_unit(h, u.p, u.n);
        else
            r = sei ? parse_sei_nal_unit(h, u.p, u.n) : parse_nal_unit(h, u.p, u.n);
        // Emitting takes no input bytes: it writes what the parse just before left in the context,
        // so it is tried only after a parse that returned more than 0.
        if (p == pass::parse_emit && r > 0) {
            // The room is twice the unit plus 16 bytes, so a 1000-byte unit asks for 2016. The
            // buffer only grows and is shared by the runs, so later runs rarely pay for resizing.
            if (buf.size() < 2 * static_cast<size_t>(u.n) + 16) buf.resize(2 * static_cast<size_t>(u.n) + 16);
            if (sei)
                emit_sei_nal_unit(h, buf.data(), static_cast<int>(buf.size()));
            else
                emit_nal_unit(h, buf.data(), static_cast<int>(buf.size()));
        }
    }
    h264_context_free(h);
}

// The smallest CPU time is kept, as the run least disturbed by cold caches and first-time buffer
// growth.
double best_of(int runs, const std::function<void()>& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const double t0 = cpu_seconds();
        f();
        best = std::min(best, cpu_seconds() - t0);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? atoi(argv[1]) : 30;
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a string literal.
    char dir_template[] = "/tmp/h264bs_bench.XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string file = dir + "/1080p.h264";
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t " +
                             std::to_string(seconds) +
                             " -pix_fmt yuv420p -c:v libx264 -preset veryfast -b:v 8M -maxrate 8M -bufsize 16M "
                             "-g 60 -bf 2 -f h264 '" + file + "'";
    if (system(make.c_str()) != 0) return 1;
    std::ifstream f(file, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::vector<unit> units = split(data);
    const double mb = data.size() / 1e6;
    printf("stream: %.1f MB, %zu units, %d s of 1080p30\n", mb, units.size(), seconds);

    std::vector<uint8_t> buf;
    FILE* null = fopen("/dev/null", "w");
    const double parse = best_of(5, [&] { run_pass(units, pass::parse, buf); });
    const double emit = best_of(5, [&] { run_pass(units, pass::parse_emit, buf); });
    h264_debug_stream = null;
    // Text already buffered must leave before descriptor 1 is redirected, or the stream line could
    // end up in /dev/null.
    fflush(stdout);
    const int saved = dup(1);
    dup2(fileno(null), 1);
    const double dump = best_of(5, [&] { run_pass(units, pass::dump, buf); });
    // Flushed while descriptor 1 still points to /dev/null, so leftover dump text does not appear
    // once the real output is restored.
    fflush(stdout);
    dup2(saved, 1);
    h264_debug_stream = nullptr;

    const std::string in = "ffmpeg -nostdin -loglevel error -f h264 -i '" + file + "' -c:v copy ";
    double plain = 1e30, metadata = 1e30, trace = 1e30;
    for (int i = 0; i < 3; ++i) {
        plain = std::min(plain, child_cpu(in + "-f null - 2>/dev/null"));
        metadata = std::min(metadata, child_cpu(in + "-bsf:v h264_metadata -f null - 2>/dev/null"));
        // trace_headers prints through the log at info level, so this run needs the higher log
        // level; the shell throws the text away.
        trace = std::min(trace, child_cpu("ffmpeg -nostdin -loglevel info -f h264 -i '" + file +
                                          "' -c:v copy -bsf:v trace_headers -f null - >/dev/null 2>&1"));
    }
    printf("(a) parse:        %7.1f MB/s  (%.3f s CPU)\n", mb / parse, parse);
    printf("(b) parse + emit: %7.1f MB/s  (%.3f s CPU)\n", mb / emit, emit);
    printf("(c) dump:         %7.1f MB/s  (%.3f s CPU)\n", mb / dump, dump);
    printf("ffmpeg copy only: %.3f s CPU; h264_metadata %.3f s (filter share %.3f s); trace_headers %.3f s "
           "(share %.3f s)\n",
           plain, metadata, metadata - plain, trace, trace - plain);
    printf("ratios: parse vs h264_metadata run %.2fx, vs its share %.2fx; parse+emit vs run %.2fx, vs share %.2fx; "
           "dump vs trace_headers run %.2fx, vs share %.2fx\n",
           metadata / parse, (metadata - plain) / parse, metadata / emit, (metadata - plain) / emit, trace / dump,
           (trace - plain) / dump);

    // Pictures as h264tool stamp cuts them.
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<bool> keys;
    bool has_slice = false;
    for (const unit& u : units) {
        const int type = u.p[0] & 31;
        const bool slice = type == 1 || type == 5;
        const bool separator = type == 9 || type == 7 || type == 8 || type == 6;
        // A picture ends at the first delimiter, parameter set or SEI after a slice, or at a slice
        // whose first_mb_in_slice is 0. That field is an Exp-Golomb code, where 0 is a single 1
        // bit, hence the test of the top bit after the header byte. Units 9, 7, 8, 6, 5, 5 stay
        // one picture if the second slice does not start at macroblock 0; a following 9 opens the
        // next.
        if (pictures.empty() || (has_slice && (separator || (slice && (u.p[1] & 0x80))))) {
            pictures.emplace_back();
            keys.push_back(false);
            has_slice = false;
        }
        pictures.back().insert(pictures.back().end(), {0, 0, 0, 1});
        pictures.back().insert(pictures.back().end(), u.p, u.p + u.n);
        has_slice = has_slice || slice;
        if (type == 5) keys.back() = true;
    }
    tuft::buffer out;
    // Reserved up front so that growth of the output does not show up in the allocations per
    // picture.
    out.reserve(4 << 20);
    std::vector<uint8_t> copy;
    copy.reserve(4 << 20);
    double key_time = 0, other_time = 0;
    uint64_t key_allocs = 0, other_allocs = 0;
    size_t key_count = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        // The call gets a writable copy, made before the counter and the clock are read so that
        // copying is not charged to it.
        copy.assign(pictures[i].begin(), pictures[i].end());
        const uint64_t a0 = g_allocations.load();
        const double t0 = cpu_seconds();
        insert_timecode_sei(0, 96, keys[i] ? 1 : 0, copy.data(), static_cast<int32_t>(copy.size()), &out);
        const double t = cpu_seconds() - t0;
        const uint64_t a = g_allocations.load() - a0;
        if (keys[i]) {
            key_time += t;
            key_allocs += a;
            ++key_count;
        } else {
            other_time += t;
            other_allocs += a;
        }
    }
    const size_t others = pictures.size() - key_count;
    // rewrite_sps alone on the key pictures' SPS.
    double sps_time = 0;
    int sps_runs = 0;
    for (const unit& u : units)
        if ((u.p[0] & 31) == 7) {
            // rewrite_sps works on a private copy with a start code put in front, built outside
            // the timed part.
            std::vector<uint8_t> s = {0, 0, 0, 1};
            s.insert(s.end(), u.p, u.p + u.n);
            const double t0 = cpu_seconds();
            rewrite_sps(s.data(), static_cast<int32_t>(s.size()));
            sps_time += cpu_seconds() - t0;
            ++sps_runs;
        }
    printf("insert_timecode_sei: %zu pictures, %.1f us each on average (%.2f allocations); other pictures %.1f us "
           "(%.2f allocations); key pictures %.1f us (%.2f allocations); rewrite_sps %.1f us\n",
           pictures.size(), 1e6 * (key_time + other_time) / pictures.size(),
           double(key_allocs + other_allocs) / pictures.size(), others ? 1e6 * other_time / others : 0.0,
           others ? double(other_allocs) / others : 0.0, key_count ? 1e6 * key_time / key_count : 0.0,
           key_count ? double(key_allocs) / key_count : 0.0, sps_runs ? 1e6 * sps_time / sps_runs : 0.0);
    // The file goes first because rmdir removes only an empty directory.
    unlink(file.c_str());
    rmdir(dir.c_str());
    return 0;
}
