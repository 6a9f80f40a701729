// The UDP sender's pacing: three rate windows over the last 3, 20 and 300
// datagrams and a fixed interval derived from the flow rate. Works on the
// times it is given (wall clock in the sender, a virtual one in tests).
#pragma once
#include <cstdint>
#include <deque>
#include <utility>

// The send rate over the newest `capacity` datagrams.
struct rate_window {
    std::deque<std::pair<uint64_t, uint64_t>> entries;  // (time ms, bytes), oldest first
    uint32_t sum = 0;        // bytes of all entries
    uint32_t rate = 0;       // bytes per millisecond; 0 until the window overflowed once
    uint32_t capacity = 10;
    uint64_t start = 0;      // time of the newest entry pushed out; 0 = none yet
    uint64_t last = 0;       // time of the last update

    // Adds a send (bytes 0: only lets time pass); a time earlier than the
    // last empties the window (the clock was set back).
    void update(uint64_t bytes, uint64_t time_ms);
    void clear();
};

class udp_pacer {
public:
    // At the start of the sending thread: capacities 3, 20 and 300 and the
    // interval for `flow_kbps` with datagrams of `ts_once` transport packets.
    void start(int32_t flow_kbps, uint32_t ts_once);
    uint32_t interval_us() const { return interval_us_; }
    int32_t flow_kbps() const { return flow_kbps_; }

    // Lets time pass in the windows; true when a datagram may leave now.
    bool may_send(uint64_t now_us);
    // Microseconds from `now_us` until a datagram may leave, as far as the
    // windows and interval say (0: now); call after may_send gave false.
    uint64_t wait_us(uint64_t now_us) const;
    // A datagram of `bytes` left at `now_us`.
    void sent(uint64_t bytes, uint64_t now_us);

    const rate_window& window(int i) const { return windows_[i]; }

private:
    bool windows_allow() const;

    rate_window windows_[3];
    int32_t flow_kbps_ = 0;
    uint32_t interval_us_ = 0;
    uint64_t last_send_us_ = 0;
};
