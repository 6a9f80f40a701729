#include "outputs/udp_pacer.h"

#include <algorithm>

void rate_window::clear() {
    entries.clear();
    sum = 0;
    rate = 0;
    start = 0;
}

void rate_window::update(uint64_t bytes, uint64_t time_ms) {
    if (time_ms < last) clear();
    last = time_ms;
    if (bytes != 0) entries.emplace_back(time_ms, bytes);
    sum += static_cast<uint32_t>(bytes);
    while (entries.size() > capacity) {
        start = entries.front().first;
        sum -= static_cast<uint32_t>(entries.front().second);
        entries.pop_front();
    }
    if (start != 0) rate = time_ms == start ? 0 : static_cast<uint32_t>(sum / (time_ms - start));
}

void udp_pacer::start(int32_t flow_kbps, uint32_t ts_once) {
    windows_[0].capacity = 3;
    windows_[1].capacity = 20;
    windows_[2].capacity = 300;
    flow_kbps_ = flow_kbps;
    // One datagram of ts_once packets (1504 bits each) at the flow rate, less
    // 100 us; none when that leaves nothing (no unsigned wrap).
    const uint32_t quotient = flow_kbps > 0 ? ts_once * 1504000u / static_cast<uint32_t>(flow_kbps) : 0;
    interval_us_ = quotient > 100 ? quotient - 100 : 0;
    last_send_us_ = 0;
}

bool udp_pacer::windows_allow() const {
    const uint64_t f = static_cast<uint32_t>(flow_kbps_);
    for (const auto& w : windows_)
        if (f < 8ull * w.rate) return false;
    return true;
}

bool udp_pacer::may_send(uint64_t now_us) {
    for (auto& w : windows_) w.update(0, now_us / 1000);
    return windows_allow() && now_us - last_send_us_ >= interval_us_;
}

uint64_t udp_pacer::wait_us(uint64_t now_us) const {
    uint64_t until = last_send_us_ + interval_us_;
    // A window allows a send once sum / (t - start) <= F / 8 (whole bytes per
    // millisecond): from t = start + sum / (F / 8 + 1) + 1 ms on.
    const uint64_t per_ms = static_cast<uint32_t>(flow_kbps_) / 8 + 1;
    for (const auto& w : windows_)
        if (w.start != 0) until = std::max(until, (w.start + w.sum / per_ms + 1) * 1000);
    return until > now_us ? until - now_us : 0;
}

void udp_pacer::sent(uint64_t bytes, uint64_t now_us) {
    last_send_us_ = now_us;
    for (auto& w : windows_) w.update(bytes, now_us / 1000);
}
