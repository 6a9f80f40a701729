// Datagrams gathered per socket leave with sendmmsg, more than one call's
// worth in order, and a batch for no socket is dropped.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "net/udp_batch.h"
#include "unit/net/rtsp_test_client.h"

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    return a;
}

TEST(UdpBatch, MoreThanOneCallsWorthLeavesInOrderToEveryReceiver) {
    // 11 receivers of 100 datagrams each: 1100 in one batch, more than one
    // sendmmsg call takes; 100 small datagrams fit any receive buffer.
    std::vector<std::unique_ptr<rtsptest::udp_rx>> rx;
    for (int i = 0; i < 11; ++i) rx.emplace_back(new rtsptest::udp_rx());
    const int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    std::vector<std::string> payloads;
    for (int n = 0; n < 100; ++n) payloads.push_back("datagram " + std::to_string(n));
    udp_batch batch;
    for (int n = 0; n < 100; ++n)
        for (auto& r : rx)
            batch.add(reinterpret_cast<const uint8_t*>(payloads[size_t(n)].data()), payloads[size_t(n)].size(),
                      loopback(r->port()));
    EXPECT_EQ(batch.size(), 1100u);
    EXPECT_EQ(batch.send(sender), 1100u);
    EXPECT_EQ(batch.size(), 0u);
    for (auto& r : rx) {
        std::vector<std::string> got;
        for (const auto& d : r->queued()) got.push_back(d.second);
        EXPECT_EQ(got, payloads);
    }
    // Nothing gathered: nothing sent.
    EXPECT_EQ(batch.send(sender), 0u);
    ::close(sender);
}

TEST(UdpBatch, WithoutASocketNothingIsSentAndTheBatchIsEmptied) {
    rtsptest::udp_rx r;
    const std::string p = "x";
    udp_batch batch;
    batch.add(reinterpret_cast<const uint8_t*>(p.data()), p.size(), loopback(r.port()));
    EXPECT_EQ(batch.send(-1), 0u);
    EXPECT_EQ(batch.size(), 0u);
    EXPECT_TRUE(r.queued().empty());
}

}  // namespace
