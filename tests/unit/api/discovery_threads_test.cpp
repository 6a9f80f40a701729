// The "discover" and "broadcast" threads on real sockets: inside the sandbox
// only (port 3702 and the group would answer the host's own network).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/broadcast.h"
#include "api/discover.h"
#include "core/config_records.h"
#include "unit/core/config_test_env.h"

namespace {

const char* probe =
    "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Header><a:MessageID>"
    "urn:uuid:11111111-2222-3333-4444-555555555555</a:MessageID></e:Header>"
    "<e:Body><d:Probe xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"/></e:Body></e:Envelope>";

// Sends `payload` to 127.0.0.1:port and collects what comes back within
// `wait_ms` of the last datagram (a limit against hangs, not a timing check).
std::vector<std::string> exchange(uint16_t port, const std::string& payload, int wait_ms = 1500) {
    std::vector<std::string> got;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[8192];
    pollfd p{s, POLLIN, 0};
    while (poll(&p, 1, wait_ms) > 0) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n < 0) break;
        got.emplace_back(buf, static_cast<size_t>(n));
    }
    close(s);
    return got;
}

// Polls until the responder answers (it opens its socket a second after
// start or restart); at most `tries` probes.
std::vector<std::string> answered(uint16_t port, const std::string& payload, int tries = 20) {
    for (int i = 0; i < tries; ++i) {
        auto got = exchange(port, payload, 500);
        if (!got.empty()) return got;
    }
    return {};
}

}  // namespace

TEST(DiscoveryThreads, ResponderAnswersAgainAfterRestartInSandbox) {
    config_test_env env;
    config_system().ip.set("192.168.1.100");
    start_discover();
    auto got = answered(3702, probe);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("http://192.168.1.100/onvif/device_service"), std::string::npos);
    // An empty datagram neither gets an answer nor makes the responder deaf.
    EXPECT_TRUE(exchange(3702, "", 300).empty());
    EXPECT_EQ(exchange(3702, probe).size(), 3u);
    restart_discover();
    EXPECT_EQ(answered(3702, probe).size(), 3u);
    discover::instance().stop();
}

TEST(DiscoveryThreads, SearchIsAnsweredInSandbox) {
    config_test_env env;
    config_system().ip.set("192.168.1.100");
    start_broadcast();
    std::string search(184, '\0');
    search[0] = 100;
    auto got = answered(34462, search);
    // The broadcast copy goes to 255.255.255.255, which this socket on
    // loopback does not see: the unicast reply only.
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0].size(), 184u);
    EXPECT_EQ(static_cast<uint8_t>(got[0][0]), 101);
    EXPECT_EQ(static_cast<uint8_t>(got[0][12]), 100);  // 192.168.1.100, low byte first
    broadcast::instance().stop();
}
