/*
 * Checks the text form of a MAC address, reading one by interface name, and the value
 * tty_startup_hook returns.
 */
#include <gtest/gtest.h>

#include "device/ethernet.h"
#include "device/serial_ports.h"

TEST(MacText, UpperCaseHexJoinedByColons) {
    const unsigned char mac[6] = {0x00, 0x1a, 0xff, 0x0b, 0xc0, 0x01};
    EXPECT_EQ(mac_to_string(mac), "00:1A:FF:0B:C0:01");
}

TEST(MacText, LoopbackReadsAndMissingInterfaceLeavesTextUnchanged) {
    std::string out = "kept";
    EXPECT_EQ(get_interface_mac_text("lo", out), 1);
    EXPECT_EQ(out, "00:00:00:00:00:00");
    // The text is set again so that a failed read can be told from one that clears or overwrites
    // it.
    out = "kept";
    testing::internal::CaptureStdout();
    EXPECT_EQ(get_interface_mac_text("nosuchif0", out), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "nosuchif0: Get Local MAC Fail!(ioctl)\r\n");
    EXPECT_EQ(out, "kept");
}

TEST(StartupHook, PassesItsArgumentThrough) {
    EXPECT_EQ(tty_startup_hook(-3), -3);
    EXPECT_EQ(tty_startup_hook(1), 1);
}
