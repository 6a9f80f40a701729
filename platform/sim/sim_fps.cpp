/*
 * Turns reads and writes of two devices into gets and sets on the shared sim_inputs. Each accepted
 * write is also logged under the device's own lock, which is released before sim_inputs is called;
 * writes() returns a copy of that log. The descriptors are eventfds whose counter is not used.
 */
#include "platform/sim/sim_fps.h"

#include <errno.h>
#include <sys/eventfd.h>

#include <cstring>

int sim_fps_converter::open(int) { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

// No offset is kept: each read starts at the input rate again, and a short count cuts the answer,
// so 8 bytes give the two rates.
ssize_t sim_fps_converter::read(int, void* buf, size_t count) {
    sim_fps_setting s = sim_inputs::instance().fps(chain_);
    int32_t words[3] = {s.input_rate, s.output_rate, s.lines};
    size_t n = count < sizeof words ? count : sizeof words;
    memcpy(buf, words, n);
    return static_cast<ssize_t>(n);
}

ssize_t sim_fps_converter::write(int, const void* buf, size_t count) {
    // Three 32-bit words are needed; bytes beyond the first 12 are ignored, yet count is returned
    // in full.
    if (count < 12) {
        errno = EINVAL;
        return -1;
    }
    int32_t words[3];
    memcpy(words, buf, sizeof words);
    sim_fps_setting s{words[0], words[1], words[2]};
    {
        std::lock_guard<std::mutex> g(lock_);
        writes_.push_back(s);
    }
    sim_inputs::instance().set_fps(chain_, s);
    return static_cast<ssize_t>(count);
}

std::vector<sim_fps_setting> sim_fps_converter::writes() const {
    std::lock_guard<std::mutex> g(lock_);
    return writes_;
}

int sim_input_switch::open(int) { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

ssize_t sim_input_switch::read(int, void* buf, size_t count) {
    uint32_t v = sim_inputs::instance().switch_value();
    size_t n = count < sizeof v ? count : sizeof v;
    memcpy(buf, &v, n);
    return static_cast<ssize_t>(n);
}

ssize_t sim_input_switch::write(int, const void* buf, size_t count) {
    if (count < 4) {
        errno = EINVAL;
        return -1;
    }
    uint32_t v;
    memcpy(&v, buf, sizeof v);
    {
        std::lock_guard<std::mutex> g(lock_);
        writes_.push_back(v);
    }
    sim_inputs::instance().set_switch(v);
    return static_cast<ssize_t>(count);
}

std::vector<uint32_t> sim_input_switch::writes() const {
    std::lock_guard<std::mutex> g(lock_);
    return writes_;
}
