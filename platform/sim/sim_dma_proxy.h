// Simulated audio DMA proxy /dev/dma_proxy_rx.
//
// An open gives a memfd of 0x300008 bytes: transfer data from byte 0, the
// status of the last transfer at byte 0x300000 (0 success), the bytes per
// transfer at 0x300004. ioctl request 0 runs one transfer in real time: it
// fills the data with {sample word, source} pairs of every source present,
// interleaved in time order, and returns when the last sample's time has
// come on the media clock. Sources 1 and 2 (the board's codecs) always run at
// 48000 words a second; 0 (SDI) at 48000 while SDI is plugged; 3 (HDMI) at
// the HDMI audio rate while HDMI is plugged. Each source plays its own tone
// (tone_frequency) and, in the first 100 ms of every media second, a beep of
// 2000 Hz instead. A sample word holds the left (low half) and right channel
// as signed 16-bit values.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/sim/sim_board.h"

class sim_dma_proxy : public sim_device {
public:
    static constexpr size_t k_map_size = 0x300008;
    static constexpr int k_beep_frequency = 2000;
    // Frequency of the tone of a source 0..4.
    static int tone_frequency(int source);
    // The sample word of a source at sample index k of a rate.
    static uint32_t sample_word(int source, int64_t k, int rate);

    int open(int flags) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    ssize_t read(int fd, void* buf, size_t count) override;
    ssize_t write(int fd, const void* buf, size_t count) override;
    void on_close(int fd) override;

    uint64_t transfers() const;

private:
    struct stream {
        uint8_t* map = nullptr;
        bool started = false;
        int64_t next[5] = {0, 0, 0, 0, 0};  // next sample index per source
        int rate[5] = {0, 0, 0, 0, 0};      // 0: absent
    };
    int transfer(stream& s);

    mutable std::mutex lock_;
    std::map<int, stream> streams_;
    uint64_t transfers_ = 0;
};
