// The real interface queries against the sandbox's own eth0 (inside the
// sandbox only: on the host they would read the machine's interfaces).
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "device/ethernet.h"

namespace {

// Collects what the command writes to standard output until it ends; if popen fails the result is
// an empty string.
std::string output_of(const char* command) {
    std::string out;
    if (FILE* p = popen(command, "re")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

}  // namespace

TEST(InterfaceQueries, AgreeWithIpInSandbox) {
    // "2: eth0    inet 192.168.1.100/24 brd 192.168.1.255 scope global eth0"
    std::string line = output_of("ip -4 -o addr show dev eth0 | head -n 1");
    // Stops the test here, since npos + 5 would wrap round to 4 and the parsing below would cut
    // the line at a meaningless place.
    ASSERT_NE(line.find("inet "), std::string::npos) << line;
    std::string cidr = line.substr(line.find("inet ") + 5);
    std::string address = cidr.substr(0, cidr.find('/'));
    std::string brd = "0.0.0.0";  // an address added without "brd"
    if (line.find(" brd ") != std::string::npos) {
        brd = line.substr(line.find(" brd ") + 5);
        brd = brd.substr(0, brd.find(' '));
    }

    ipv4_socket a, mask, b;
    ASSERT_TRUE(get_interface_ipv4("eth0", a));
    EXPECT_EQ(in_addr_to_string(a), address);
    ASSERT_TRUE(get_interface_netmask("eth0", mask));
    EXPECT_EQ(in_addr_to_string(mask), "255.255.255.0");
    ASSERT_TRUE(get_interface_broadcast("eth0", b));
    EXPECT_EQ(in_addr_to_string(b), brd);
    EXPECT_EQ(interface_gateway_guess("eth0"), address.substr(0, address.rfind('.')) + ".1");

    unsigned char mac[6];
    ASSERT_TRUE(get_interface_mac("eth0", mac));
    std::string link = output_of("ip -o link show dev eth0");
    std::string text = mac_to_string(mac);
    // mac_to_string writes upper-case hex, while ip prints lower case.
    for (char& c : text) c = static_cast<char>(tolower(c));
    EXPECT_NE(link.find("link/ether " + text), std::string::npos) << link;

    testing::internal::CaptureStdout();
    EXPECT_EQ(ethtool_link_detected("eth0"), 1);  // the far end is up
    // A name that does not exist makes both calls fail; the second one's message is looked for
    // below.
    EXPECT_FALSE(get_interface_ipv4("nosuch0", a));
    EXPECT_FALSE(get_interface_netmask("nosuch0", a));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Link(eth0) detected: 1\n"), std::string::npos);
    EXPECT_NE(printed.find("Error: Get Local NETMASK Fail!(ioctl)\r\n"), std::string::npos);
    EXPECT_TRUE(read_default_gateway("eth0", a));
}
