// The hot-plug monitor: the classification of event headers, and the receive
// loop on the simulated board's uevent sockets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "device/usb_monitor.h"
#include "platform/sim/sim_board.h"
#include "platform/sim/sim_uevents.h"

namespace {

TEST(HotPlug, Classification) {
    const std::string usb = "/devices/platform/axi/ff9d0000.usb0/fe200000.dwc3/xhci-hcd.0.auto/usb1/1-1/1-1:1.0/"
                            "host0/target0:0:0/0:0:0:0/block/sda";
    const std::string sd = "/devices/platform/axi/ff170000.mmc/mmc_host/mmc1/mmc1:aaaa/block/";
    // Action is 1 for add and 0 for remove; kind is 1 for the USB disk and 0 for an SD card. Only
    // whole disks count, so sda1 and mmcblk1p1 are no events, and neither is a disk outside
    // /devices/platform.
    struct {
        std::string header;
        bool event;
        int action, kind;
    } cases[] = {
        {"add@" + usb, true, 1, 1},
        {"remove@" + usb, true, 0, 1},
        {"add@" + usb + "/sda1", false, 0, 0},
        {"add@" + sd + "mmcblk1", true, 1, 0},
        {"remove@" + sd + "mmcblk0", true, 0, 0},
        {"add@" + sd + "mmcblk1/mmcblk1p1", false, 0, 0},
        {"change@" + usb, false, 0, 0},
        {"add@/devices/virtual/block/sda", false, 0, 0},
        {"add@/devices/platform/x/block/sda/y/block/sda", false, 0, 0},  // first "/block/sda" not at the end
        {"add@/devices/platform/x/block/sdb", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto& c : cases) {
        disk_event e;
        EXPECT_EQ(classify_uevent(c.header.c_str(), e), c.event) << c.header;
        // The fields of a refused header are not compared, so nothing may rely on them after a
        // false result.
        if (c.event) {
            EXPECT_EQ(e.action, c.action) << c.header;
            EXPECT_EQ(e.kind, c.kind) << c.header;
        }
    }
}

std::mutex g_lock;
// Filled by the monitor's callback while the test thread polls, so both sides take g_lock.
// events() returns a copy, which stays valid after the lock is released.
std::vector<std::pair<int, int>> g_events;
void record_event(int action, int kind) {
    std::lock_guard<std::mutex> g(g_lock);
    g_events.emplace_back(action, kind);
}
std::vector<std::pair<int, int>> events() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_events;
}

// Polls for up to 20 s (a loaded machine); true as soon as `ok` holds.
template <typename F>
bool eventually(F ok) {
    for (int i = 0; i < 2000; ++i) {
        if (ok()) return true;
        usleep(10000);
    }
    // One last look after the final sleep, so that a condition met during it still counts.
    return ok();
}

class HotPlugMonitor : public testing::Test {
protected:
    HotPlugMonitor() {
        board();
        // The list is global and would otherwise still hold the events of the test before.
        std::lock_guard<std::mutex> g(g_lock);
        g_events.clear();
    }
    ~HotPlugMonitor() override {
        // These switches sit in a single shared instance and outlive the test, so they are turned
        // off even when an assertion ended it early.
        sim_uevents::instance().set_socket_fail(false);
        sim_uevents::instance().set_rcvbufforce_refused(false);
    }
};

TEST_F(HotPlugMonitor, OnlyTheKernelsMessagesCount) {
    usb_monitor m(record_event);
    m.start();
    // start() does not wait for the socket, and a message sent before it is bound would be missed.
    ASSERT_TRUE(eventually([] { return sim_uevents::instance().bound_sockets() == 1; }));
    const std::string header = "add@/devices/platform/u/block/sda";
    // A netlink message from the kernel has port id 0, so 4242 marks another sender. The two
    // messages to be ignored go out before the good one: had either counted, it would stand in the
    // list ahead of it, and no extra sleep is needed to rule that out.
    sim_uevents::instance().send(4242, header, {"ACTION=add"});  // forged
    sim_uevents::instance().send(0, header + "/sda1", {"ACTION=add"});
    sim_uevents::instance().send(0, header, {"ACTION=add"});
    ASSERT_TRUE(eventually([] { return !events().empty(); }));
    // A datagram of 4096 bytes without a zero byte is cut at 4095 and matches nothing.
    sim_uevents::instance().send(0, std::string(5000, 'a'), {});
    // This remove event also shows that the receive loop goes on after the oversized message.
    ASSERT_TRUE(sim_uevents::instance().apply({"usb", "remove"}, nullptr));
    ASSERT_TRUE(eventually([] { return events().size() >= 2; }));
    m.stop();
    EXPECT_EQ(events(), (std::vector<std::pair<int, int>>{{1, 1}, {0, 1}}));
    // stop() has to close the socket before it returns, for the count is read at once.
    EXPECT_EQ(sim_uevents::instance().bound_sockets(), 0u);
}

TEST_F(HotPlugMonitor, SocketFailureIsRetriedAboutOnceASecond) {
    // Set before start(), so that the very first attempt fails.
    sim_uevents::instance().set_socket_fail(true);
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    usb_monitor m(record_event);
    m.start();
    // Three attempts; the retry pause (1 s) is a lower bound on the spacing,
    // whatever the machine's load.
    std::string out;
    // Steps of 0.1 s. The failure is lifted after the 26th sleep, at about 2.6 s: the attempts
    // near 0, 1 and 2 s fail and the one near 3 s succeeds, which ends the loop.
    for (int i = 0; i < 200; ++i) {
        usleep(100000);
        if (sim_uevents::instance().bound_sockets() > 0) break;
        if (i == 25) sim_uevents::instance().set_socket_fail(false);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(eventually([] { return sim_uevents::instance().bound_sockets() == 1; }));
    m.stop();
    out = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    for (size_t at = out.find("create netlink socket error\n"); at != std::string::npos;
         at = out.find("create netlink socket error\n", at + 1))
        ++lines;
    EXPECT_GE(lines, 2u) << out;
    // n failed attempts have n - 1 pauses of at least 1 s between them, so n cannot exceed the
    // elapsed seconds plus one. Three failures need at least 2 s; a loop without the pause would
    // print far more lines.
    EXPECT_LE(static_cast<double>(lines), seconds + 1.0) << out;
}

TEST_F(HotPlugMonitor, RefusedBufferForceStillRuns) {
    // SO_RCVBUFFORCE needs a privilege that the process may lack. A refusal must cost only the
    // larger buffer, so the monitor still has to bind and deliver the card's event.
    sim_uevents::instance().set_rcvbufforce_refused(true);
    usb_monitor m(record_event);
    m.start();
    ASSERT_TRUE(eventually([] { return sim_uevents::instance().bound_sockets() == 1; }));
    ASSERT_TRUE(sim_uevents::instance().apply({"sd", "add", "mmcblk1"}, nullptr));
    ASSERT_TRUE(eventually([] { return !events().empty(); }));
    m.stop();
    EXPECT_EQ(events(), (std::vector<std::pair<int, int>>{{1, 0}}));
}

}  // namespace
