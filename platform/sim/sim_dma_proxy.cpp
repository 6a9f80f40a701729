/*
 * Produces the audio stream of the simulated DMA device. Each open descriptor has a shared memory
 * map and its own position per source. ioctl() looks the stream up; transfer() merges the present
 * sources by sample time into the map, sleeps until the last sample is due, then writes the
 * status. A bad length or an injected fault shows in the status word, while ioctl still returns 0.
 */
#include "platform/sim/sim_dma_proxy.h"

#include <errno.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "platform/sim/sim_inputs.h"

namespace {

constexpr size_t k_status = 0x300000;
constexpr size_t k_length = 0x300004;
constexpr size_t k_data_max = 0x300000;

// First sample index at or after a time: at 48000 a second, 1000000 ns gives 48 and 1000001 ns
// gives 49. A 64-bit product would overflow after about 53 hours.
int64_t ceil_index(int64_t t_ns, int rate) {
    return static_cast<int64_t>((static_cast<__int128>(t_ns) * rate + 999999999) / 1000000000);
}

int64_t sample_time(int64_t k, int rate) { return static_cast<int64_t>(static_cast<__int128>(k) * 1000000000 / rate); }

}  // namespace

int sim_dma_proxy::tone_frequency(int source) {
    static const int f[5] = {400, 1000, 1500, 700, 250};
    return source >= 0 && source < 5 ? f[source] : 250;
}

uint32_t sim_dma_proxy::sample_word(int source, int64_t k, int rate) {
    int64_t in_second = k % rate;
    bool beep = in_second < rate / 10;
    int f = beep ? k_beep_frequency : tone_frequency(source);
    double amp = beep ? 16000.0 : 8000.0;
    // Phase from the position in the second: exact for whole frequencies.
    double phase = static_cast<double>((static_cast<int64_t>(f) * in_second) % rate) / rate;
    // Source 0 at k = 4830 and rate 48000: 400 * 4830 % 48000 = 12000, phase 0.25, sample 8000,
    // word 0x1f401f40. The uint16_t step keeps a negative sample's sign bits out of the right
    // channel.
    int16_t v = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * phase)));
    uint16_t u = static_cast<uint16_t>(v);
    return static_cast<uint32_t>(u) | (static_cast<uint32_t>(u) << 16);
}

int sim_dma_proxy::open(int) {
    int fd = memfd_create("dma_proxy_rx", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(k_map_size)) != 0) {
        close(fd);
        return -1;
    }
    // MAP_SHARED lets the program's own mapping of the descriptor see the same bytes. The length
    // there starts as 0, so a transfer before it is set ends with status 2.
    void* p = ::mmap(nullptr, k_map_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return -1;
    }
    std::lock_guard<std::mutex> g(lock_);
    stream s;
    s.map = static_cast<uint8_t*>(p);
    streams_[fd] = s;
    return fd;
}

void sim_dma_proxy::on_close(int fd) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = streams_.find(fd);
    if (it == streams_.end()) return;
    munmap(it->second.map, k_map_size);
    streams_.erase(it);
}

ssize_t sim_dma_proxy::read(int, void*, size_t) {
    errno = EINVAL;
    return -1;
}

ssize_t sim_dma_proxy::write(int, const void*, size_t) {
    errno = EINVAL;
    return -1;
}

uint64_t sim_dma_proxy::transfers() const {
    std::lock_guard<std::mutex> g(lock_);
    return transfers_;
}

int sim_dma_proxy::ioctl(int fd, unsigned long request, void*) {
    if (request != 0) {
        errno = ENOTTY;
        return -1;
    }
    stream* s;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto it = streams_.find(fd);
        if (it == streams_.end()) {
            errno = EBADF;
            return -1;
        }
        s = &it->second;  // std::map nodes stay put; one transfer at a time per descriptor
    }
    return transfer(*s);
}

int sim_dma_proxy::transfer(stream& s) {
    sim_inputs& in = sim_inputs::instance();
    uint32_t status = 0;
    uint32_t bytes;
    memcpy(&bytes, s.map + k_length, sizeof bytes);
    // Whole 8-byte pairs only: 100 becomes 96, or 12 pairs, and 7 becomes 0, which is rejected
    // without waiting.
    bytes = bytes / 8 * 8;
    if (bytes == 0 || bytes > k_data_max) {
        status = 2;
        memcpy(s.map + k_status, &status, sizeof status);
        return 0;
    }
    // Sources present now, with their rates.
    int rate[5] = {0, 48000, 48000, 0, 0};
    sim_video_format sdi = in.format(sim_input::sdi), hdmi = in.format(sim_input::hdmi);
    if (sdi.plugged) rate[0] = 48000;
    if (hdmi.plugged) rate[3] = hdmi.audio_rate > 0 ? hdmi.audio_rate : 48000;

    const int64_t epoch = sim_media_epoch_ns();
    int64_t now = sim_monotonic_ns() - epoch;
    // Stream position: the time of the next sample of source 1.
    int64_t pos = s.started ? sample_time(s.next[1], s.rate[1] ? s.rate[1] : 48000) : now;
    // A reader that fell behind by more than half a second loses the gap,
    // as the hardware's FIFO would overflow.
    if (now - pos > 500000000) pos = now;
    for (int src = 0; src < 5; ++src) {
        if (!rate[src]) {
            s.rate[src] = 0;
            continue;
        }
        // A source restarts at pos when it has just appeared, changed rate or lags by over 1 ms,
        // which is how the indices skip the gap dropped above.
        if (!s.started || s.rate[src] != rate[src] || sample_time(s.next[src], rate[src]) < pos - 1000000)
            s.next[src] = ceil_index(pos, rate[src]);
        s.rate[src] = rate[src];
    }
    s.started = true;

    uint32_t* words = reinterpret_cast<uint32_t*>(s.map);
    uint32_t pairs = bytes / 8;
    int64_t last = pos;
    for (uint32_t i = 0; i < pairs; ++i) {
        // The earliest next sample wins. Cross-multiplying avoids rounding: index 441 at 44100 and
        // 480 at 48000 are both 10 ms, and the tie goes to the lower source. Sources 1 and 2 have
        // a rate, so best gets set.
        int best = -1;
        for (int src = 0; src < 5; ++src) {
            if (!s.rate[src]) continue;
            if (best < 0 || static_cast<__int128>(s.next[src]) * s.rate[best] <
                                static_cast<__int128>(s.next[best]) * s.rate[src])
                best = src;
        }
        words[2 * i] = sample_word(best, s.next[best], s.rate[best]);
        words[2 * i + 1] = static_cast<uint32_t>(best);
        last = sample_time(s.next[best], s.rate[best]);
        ++s.next[best];
    }
    if (in.take_dma_fault()) status = 1;
    // The transfer ends when its last sample has been captured.
    int64_t due = epoch + last;
    struct timespec ts = {static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    // An absolute deadline keeps filling time and signal restarts from adding delay; one already
    // past returns at once.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    memcpy(s.map + k_status, &status, sizeof status);
    std::lock_guard<std::mutex> g(lock_);
    // Rejected lengths are not counted, injected faults are.
    ++transfers_;
    return 0;
}
