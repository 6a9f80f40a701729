// The UDP sender's pacing arithmetic on a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "outputs/udp_pacer.h"

namespace {

TEST(udp_pacer, interval_from_the_flow_rate) {
    struct {
        int32_t kbps;
        uint32_t ts_once;
        uint32_t interval;
    } cases[] = {
        {8000, 7, 1216},   // 7 x 1504000 / 8000 - 100
        {20000, 7, 426},
        {14000, 1, 7},     // 107 - 100
        {15040, 1, 0},     // exactly 100: nothing left
        {1000000, 7, 0},   // below 100: no unsigned wrap
        {0, 7, 0},
    };
    for (const auto& c : cases) {
        udp_pacer p;
        p.start(c.kbps, c.ts_once);
        EXPECT_EQ(p.interval_us(), c.interval) << c.kbps << " kbit/s, " << c.ts_once;
    }
}

// A window limits only after more sends than its capacity: the short one
// from the 5th datagram, the middle one from the 22nd, the long one from
// the 302nd.
TEST(udp_pacer, windows_start_limiting_after_overflowing) {
    udp_pacer p;
    p.start(8000, 7);
    uint64_t t = 1000000000;  // us
    for (int n = 1; n <= 301; ++n) {
        t += 2000;
        p.sent(1316, t);
        SCOPED_TRACE(n);
        EXPECT_EQ(p.window(0).start != 0, n >= 4);
        EXPECT_EQ(p.window(1).start != 0, n >= 21);
        EXPECT_EQ(p.window(2).start != 0, n >= 301);
    }
}

// Sending as early as the pacer allows: every computed wait is enough (no
// rechecking in a loop), and no 20 or 300 consecutive datagrams exceed the
// flow rate, a burst of queued datagrams included.
TEST(udp_pacer, earliest_sends_keep_the_flow_rate) {
    for (int32_t kbps : {8000, 20000, 3500}) {
        SCOPED_TRACE(kbps);
        udp_pacer p;
        p.start(kbps, 7);
        uint64_t t = 5000000000;
        std::vector<uint64_t> sends;
        for (int n = 0; n < 1000; ++n) {
            if (!p.may_send(t)) {
                t += p.wait_us(t);
                ASSERT_TRUE(p.may_send(t)) << "send " << n;
            }
            p.sent(1316, t);
            sends.push_back(t);
        }
        // The windows measure whole milliseconds and whole bytes per
        // millisecond, each send is judged by the datagrams before it, and
        // until the long window first overflows only the shorter ones and
        // the interval (100 us short of a datagram's time) hold the rate:
        // a few percent over 300 datagrams, up to 10 % over 20.
        for (auto [span, limit] : {std::pair<size_t, double>{20, 1.10}, {300, 1.05}}) {
            double worst = 0;
            for (size_t i = span; i < sends.size(); ++i) {
                // bits of `span` datagrams over the time since the one before
                const double kbit_per_s = span * 1316 * 8.0 / double(sends[i] - sends[i - span]) * 1000.0;
                worst = std::max(worst, kbit_per_s / kbps);
            }
            EXPECT_LE(worst, limit) << span << " datagrams";
        }
        EXPECT_GE(sends.back() - sends.front(), 999u * p.interval_us());
    }
}

TEST(udp_pacer, clock_set_back_empties_the_windows) {
    udp_pacer p;
    p.start(8000, 7);
    uint64_t t = 2000000000;
    for (int n = 0; n < 400; ++n) p.sent(1316, t += 1300);
    EXPECT_NE(p.window(2).rate, 0u);
    EXPECT_TRUE(p.may_send(t - 5000000));  // five seconds back
    for (int w = 0; w < 3; ++w) {
        EXPECT_TRUE(p.window(w).entries.empty());
        EXPECT_EQ(p.window(w).rate, 0u);
        EXPECT_EQ(p.window(w).start, 0u);
        EXPECT_EQ(p.window(w).sum, 0u);
    }
}

// Updates without bytes let the measured rate fall as time passes.
TEST(udp_pacer, rate_falls_while_nothing_is_sent) {
    rate_window w;
    w.capacity = 3;
    for (uint64_t ms = 1000; ms <= 1004; ++ms) w.update(1000, ms);
    EXPECT_EQ(w.start, 1001u);
    EXPECT_EQ(w.rate, 1000u);  // 3000 bytes over 3 ms
    w.update(0, 1031);
    EXPECT_EQ(w.rate, 100u);
    EXPECT_EQ(w.entries.size(), 3u);
    w.update(0, 1001);  // earlier: the clock went back
    EXPECT_EQ(w.entries.size(), 0u);
}

}  // namespace
