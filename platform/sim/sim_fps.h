// Frame-rate converters /dev/fps0 and /dev/fps1 and the input switch
// /dev/switch of the simulated board. Each write is recorded; the values
// steer the capture nodes (rate of the chain, input feeding each chain).
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/sim/sim_board.h"
#include "platform/sim/sim_inputs.h"

// Takes 12-byte writes: input rate, output rate, lines (native 32-bit words).
class sim_fps_converter : public sim_device {
public:
    explicit sim_fps_converter(int chain) : chain_(chain) {}
    int open(int flags) override;
    ssize_t read(int fd, void* buf, size_t count) override;
    ssize_t write(int fd, const void* buf, size_t count) override;
    std::vector<sim_fps_setting> writes() const;

private:
    const int chain_;
    mutable std::mutex lock_;
    std::vector<sim_fps_setting> writes_;
};

// Takes 4-byte writes: 0 both chains HDMI, 1 both SDI, 3 chain 0 HDMI and
// chain 1 SDI.
class sim_input_switch : public sim_device {
public:
    int open(int flags) override;
    ssize_t read(int fd, void* buf, size_t count) override;
    ssize_t write(int fd, const void* buf, size_t count) override;
    std::vector<uint32_t> writes() const;

private:
    mutable std::mutex lock_;
    std::vector<uint32_t> writes_;
};
