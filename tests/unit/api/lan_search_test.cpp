/*
 * Checks how a LAN search packet is judged, with no socket involved: a unit state and raw bytes go
 * in, and the decision that comes back holds a reply, an apply flag or a refusal text. Packets of
 * 184 bytes starting with 100 are searches and get a reply; those starting with 102, built by
 * set_request, ask for new addresses. The last test carries an accepted decision on into
 * apply_lan_set_request and looks at the settings, the saved file and the recorded commands.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/broadcast.h"
#include "api/lan_search.h"
#include "core/config_records.h"
#include "core/file_utils.h"
#include "device/ethernet.h"
#include "platform/command_runner.h"
#include "unit/core/config_test_env.h"

namespace {

lan_search_state unit() {
    lan_search_state s;
    s.unit_index = 0x1234;
    s.ip = "192.168.1.168";
    s.netmask = "255.255.255.0";
    s.gateway = "192.168.1.1";
    s.mac = "26:99:63:1F:9C:33";
    s.http_port = 8086;
    s.rtsp_port = 8554;
    return s;
}

void put(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A set request aimed at `s` with new values.
std::vector<uint8_t> set_request(const lan_search_state& s, const char* ip, const char* mask, const char* gw) {
    std::vector<uint8_t> p(184, 0);
    put(p, 0, 102);
    put(p, 4, s.unit_index);
    // Offsets 4, 12, 16 and 44 must match the unit for the request to count as its own; offsets
    // 24, 28 and 32 carry the wanted values.
    put(p, 12, ipv4_from_string(s.ip).value);
    put(p, 16, ipv4_from_string(s.netmask).value);
    put(p, 24, ipv4_from_string(ip).value);
    put(p, 28, ipv4_from_string(mask).value);
    put(p, 32, ipv4_from_string(gw).value);
    // Fixed rather than read from `s`, so a state passed in needs this same MAC for its request to
    // be accepted.
    const uint8_t mac[6] = {0x26, 0x99, 0x63, 0x1f, 0x9c, 0x33};
    std::memcpy(&p[44], mac, 6);
    return p;
}

lan_search_decision decide(const std::vector<uint8_t>& p, const lan_search_state& s = unit()) {
    return lan_search_decide(p.data(), p.size(), s);
}

}  // namespace

TEST(LanSearch, SearchReplyIsTheGoldenPacket) {
    std::vector<uint8_t> search(184, 0);
    search[0] = 100;
    search[100] = 0x55;  // nothing else of a search is read
    lan_search_decision d = decide(search);
    ASSERT_EQ(d.reply.size(), 184u);
    std::vector<uint8_t> golden(184, 0);
    // Index 0x1234 is at 4, then address, netmask and gateway at 12, 16 and 20. The ports follow
    // at 36 and 40: 8086 is 0x1f96, sent as 96 1f.
    const uint8_t head[] = {101, 0, 0, 0,           0x34, 0x12, 0, 0,          0x88, 0x13, 0, 0,
                            0xa8, 0x01, 0xa8, 0xc0, 0x00, 0xff, 0xff, 0xff, 0x01, 0x01, 0xa8, 0xc0};
    std::memcpy(golden.data(), head, sizeof head);
    const uint8_t ports[] = {0x96, 0x1f, 0, 0, 0x6a, 0x21, 0, 0, 0x26, 0x99, 0x63, 0x1f, 0x9c, 0x33};
    std::memcpy(&golden[36], ports, sizeof ports);
    EXPECT_EQ(d.reply, golden);
    EXPECT_FALSE(d.apply);

    lan_search_state bad_mac = unit();
    bad_mac.mac = "unreadable";
    d = decide(search, bad_mac);
    EXPECT_EQ(std::vector<uint8_t>(d.reply.begin() + 44, d.reply.begin() + 50), std::vector<uint8_t>(6, 0));
}

TEST(LanSearch, OtherSizesAndCommandsAreIgnored) {
    // 183 and 185 sit on either side of the accepted length. Size 0 has no first byte, hence the
    // test before p[0] is written.
    for (size_t size : {0u, 183u, 185u, 4096u}) {
        std::vector<uint8_t> p(size, 0);
        if (size) p[0] = 100;
        lan_search_decision d = decide(p);
        EXPECT_TRUE(d.reply.empty()) << size;
        EXPECT_FALSE(d.apply) << size;
    }
    std::vector<uint8_t> other(184, 0);
    other[0] = 103;
    EXPECT_TRUE(decide(other).reply.empty());
}

TEST(LanSearch, SetRequests) {
    const lan_search_state s = unit();
    struct row {
        const char* what;
        std::vector<uint8_t> packet;
        bool apply;
        bool refused;
    };
    auto req = [&](const char* ip, const char* mask, const char* gw) { return set_request(s, ip, mask, gw); };
    std::vector<row> rows = {
        {"new gateway only", req("192.168.1.168", "255.255.255.0", "192.168.1.254"), true, false},
        {"new subnet", req("10.0.5.7", "255.255.0.0", "10.0.0.1"), true, false},
        {"gateway 0 (guessed later)", req("10.0.5.7", "255.0.0.0", "0.0.0.0"), true, false},
        {"current values", req("192.168.1.168", "255.255.255.0", "192.168.1.1"), false, false},
        {"address in 0/8", req("0.1.2.3", "255.0.0.0", "0.0.0.0"), false, true},
        {"loopback", req("127.0.0.2", "255.0.0.0", "0.0.0.0"), false, true},
        {"multicast", req("224.0.0.5", "255.255.255.0", "0.0.0.0"), false, true},
        {"broadcast", req("255.255.255.255", "255.255.255.0", "0.0.0.0"), false, true},
        {"holes in the mask", req("10.0.5.7", "255.0.255.0", "0.0.0.0"), false, true},
        {"prefix /7", req("10.0.5.7", "254.0.0.0", "0.0.0.0"), false, true},
        {"prefix /31", req("10.0.5.7", "255.255.255.254", "0.0.0.0"), false, true},
        {"prefix /30", req("10.0.5.5", "255.255.255.252", "10.0.5.6"), true, false},
        {"network address", req("10.0.5.0", "255.255.255.0", "0.0.0.0"), false, true},
        {"broadcast address", req("10.0.5.255", "255.255.255.0", "0.0.0.0"), false, true},
        {"gateway outside", req("10.0.5.7", "255.255.255.0", "10.0.6.1"), false, true},
        {"gateway is the address", req("10.0.5.7", "255.255.255.0", "10.0.5.7"), false, true},
        {"gateway is the broadcast", req("10.0.5.7", "255.255.255.0", "10.0.5.255"), false, true},
    };
    auto wrong = req("10.0.5.7", "255.255.255.0", "10.0.5.1");
    // Starts from an acceptable request and flips bits in one byte of a copy, so a single identity
    // field is off: with(12, 1) turns 168 into 169. Such packets are meant for another unit and
    // give no refusal text.
    auto with = [&](size_t at, uint8_t v) {
        auto p = wrong;
        p[at] ^= v;
        return p;
    };
    rows.push_back({"wrong unit index", with(4, 1), false, false});
    rows.push_back({"wrong address", with(12, 1), false, false});
    rows.push_back({"wrong netmask", with(16, 0x80), false, false});
    rows.push_back({"wrong MAC", with(49, 1), false, false});
    for (const row& r : rows) {
        lan_search_decision d = decide(r.packet);
        EXPECT_EQ(d.apply, r.apply) << r.what;
        EXPECT_EQ(!d.refused.empty(), r.refused) << r.what << ": " << d.refused;
        EXPECT_TRUE(d.reply.empty()) << r.what;
    }
    lan_search_state unreadable = s;
    unreadable.mac = "zz:99:63:1F:9C:33";
    EXPECT_FALSE(decide(req("10.0.5.7", "255.255.255.0", "10.0.5.1"), unreadable).apply);
}

// The state is read back from the configuration, so the four values set first must equal those in
// the request. The runner records the reboot command, which has to come last, after the settings
// are saved.
TEST(LanSearch, AppliedSetRequestSavesAllThreeAndReboots) {
    config_test_env env;
    scoped_recording_runner runner;
    config_system().ip.set("192.168.1.168");
    config_system().netmask.set("255.255.255.0");
    config_system().gateway.set("192.168.1.1");
    config_system().mac.set("26:99:63:1F:9C:33");
    lan_search_state s = lan_search_current_state();
    lan_search_decision d = decide(set_request(s, "192.168.1.168", "255.255.255.0", "192.168.1.254"), s);
    ASSERT_TRUE(d.apply);
    testing::internal::CaptureStdout();
    apply_lan_set_request(d);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("new ip:192.168.1.168 mask:255.255.255.0 gw:192.168.1.254\n"), std::string::npos);
    EXPECT_EQ(config_system().gateway.get(), "192.168.1.254");
    std::string saved = read_file(env.settings("duv.ini"));
    EXPECT_NE(saved.find("gateway:192.168.1.254"), std::string::npos);
    EXPECT_NE(saved.find("ip:192.168.1.168"), std::string::npos);
    auto lines = runner->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "reboot&");
}
