/*
 * Checks how a device answers WS-Discovery probes and how it derives its identities from a MAC
 * address. A test builds a datagram, by hand or with with_id, and passes it to discovery_replies
 * together with a discovery_state and a source of message ids. The state decides which addresses
 * are announced, and the id source is injected so that the reply text can be predicted. Each
 * announced address yields three identical copies of one answer, which is why the expected counts
 * are 0, 3 or 6.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "api/mac_bytes.h"
#include "api/ws_discovery_reply.h"
#include "core/file_utils.h"

namespace {

// The probe as ONVIF clients (e.g. the npm onvif module) send it.
const std::string plain_probe =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<Envelope xmlns=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
    "<Header><wsa:MessageID xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">"
    "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8</wsa:MessageID>"
    "<wsa:To xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">"
    "urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To></Header>"
    "<Body><Probe xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><Types>dn:NetworkVideoTransmitter</Types>"
    "<Scopes /></Probe></Body></Envelope>";

// Joins the parts without escaping, so a row can put raw markup or a quote into the id. Only the s
// prefix is declared; a and most body prefixes are not, yet such probes still have to be answered.
std::string with_id(const std::string& body_tag, const std::string& id) {
    return "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header><a:MessageID>" + id +
           "</a:MessageID></s:Header><s:Body>" + body_tag + "</s:Body></s:Envelope>";
}

discovery_state wired_only() {
    discovery_state s;
    s.wired_identity = discover_uuid_wired("26:99:63:1f:9c:33");
    s.wifi_identity = discover_uuid_wifi("26:99:63:1f:9c:33");
    s.wired_address = "192.168.1.168";
    s.wifi_address = "0.0.0.0";
    return s;
}

// The counter sits behind a shared_ptr because std::function may be copied, and the copies must go
// on counting together. Each call to counter_ids starts again at id-1.
std::function<std::string()> counter_ids() {
    auto n = std::make_shared<int>(0);
    return [n] { return "uuid:id-" + std::to_string(++*n); };
}

}  // namespace

// The twelve MAC digits become the last group of the UUID in lower case, whatever case and
// separator came in. Wired and Wi-Fi differ only in the fourth group, b8ea against b89a.
TEST(WsDiscovery, IdentitiesFromTheMacInLowerCase) {
    EXPECT_EQ(discover_uuid_wired("26:99:63:1f:9c:33"), "urn:uuid:99e68065-39b6-cd88-b8ea-2699631f9c33");
    EXPECT_EQ(discover_uuid_wifi("26:99:63:1F:9C:33"), "urn:uuid:99e68065-39b6-cd88-b89a-2699631f9c33");
    EXPECT_EQ(discover_uuid_wired("AA-BB-CC-DD-EE-0F"), "urn:uuid:99e68065-39b6-cd88-b8ea-aabbccddee0f");
    // A text that is no MAC gives twelve zeros here instead of an error, while parse_mac_bytes
    // reports the failure through its return value.
    EXPECT_EQ(mac_hex_digits("not a mac"), "000000000000");
    uint8_t b[6];
    EXPECT_TRUE(parse_mac_bytes("01/02/03/04/05/FF", b));
    EXPECT_EQ(b[5], 0xff);
    EXPECT_FALSE(parse_mac_bytes("01:02:03:04:05:F", b));
    EXPECT_FALSE(parse_mac_bytes("01:02:03:04:05:FG", b));
    EXPECT_FALSE(parse_mac_bytes("01:02:03:04:05.FF", b));
}

TEST(WsDiscovery, WhichDatagramsAreAnswered) {
    const std::string id = "urn:uuid:0f1e2d3c-aaaa-bbbb-cccc-000000000001";
    // Built by the real reply builder. Its element name begins with Probe, so matching on a mere
    // prefix would make devices answer each other's replies.
    const std::string self_reply = probe_matches_message("uuid:x", "abc", "urn:uuid:y", "10.0.0.1");
    struct row {
        const char* what;
        std::string datagram;
        bool answered;
    } rows[] = {
        {"npm client probe", plain_probe, true},
        {"prefixed probe", with_id("<wsdd:Probe xmlns:wsdd=\"x\"><wsdd:Types/></wsdd:Probe>", id), true},
        {"self-closing probe", with_id("<d:Probe/>", id), true},
        {"our own ProbeMatches", self_reply, false},
        {"Hello", with_id("<d:Hello><d:Types/></d:Hello>", id), false},
        {"Bye", with_id("<d:Bye/>", id), false},
        {"Resolve", with_id("<d:Resolve/>", id), false},
        {"ProbeX", with_id("<d:ProbeX/>", id), false},
        {"no uuid", with_id("<d:Probe/>", "urn:other:1"), false},
        {"empty id", with_id("<d:Probe/>", "urn:uuid:"), false},
        {"markup in the id", with_id("<d:Probe/>", "urn:uuid:a<b>c"), false},
        {"quote in the id", with_id("<d:Probe/>", "urn:uuid:a\"b"), false},
        {"id of 64", with_id("<d:Probe/>", "urn:uuid:" + std::string(64, 'a')), true},
        {"id of 65", with_id("<d:Probe/>", "urn:uuid:" + std::string(65, 'a')), false},
        {"empty datagram", "", false},
    };
    // Each row gets a new id counter and the same wired-only state, so an answered datagram gives
    // exactly three replies. The length rows fix the limit at 64 characters after urn:uuid:.
    for (const row& r : rows) {
        auto replies = discovery_replies(r.datagram, wired_only(), counter_ids());
        EXPECT_EQ(replies.size(), r.answered ? 3u : 0u) << r.what;
    }
}

TEST(WsDiscovery, RepliesCarryTheProbeIdAndOneMessageIdPerAnswer) {
    auto replies = discovery_replies(plain_probe, wired_only(), counter_ids());
    ASSERT_EQ(replies.size(), 3u);
    // The copies must be equal byte for byte, so the message id is drawn once per answer and not
    // once per copy.
    EXPECT_EQ(replies[0], replies[1]);
    EXPECT_EQ(replies[1], replies[2]);
    const std::string& r = replies[0];
    EXPECT_EQ(r.find('\n'), std::string::npos);
    // rfind with position 0 can match only at the start, which makes it a starts-with test.
    EXPECT_EQ(r.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><SOAP-ENV:Envelope", 0), 0u);
    // The probe carried urn:uuid:6ba7..., and the reply relates to it without the leading urn:
    // part.
    EXPECT_NE(r.find("<wsa:RelatesTo>uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8</wsa:RelatesTo>"), std::string::npos);
    EXPECT_NE(r.find("<wsa:MessageID>uuid:id-1</wsa:MessageID>"), std::string::npos);
    EXPECT_NE(r.find("<wsa:Address>urn:uuid:99e68065-39b6-cd88-b8ea-2699631f9c33</wsa:Address>"), std::string::npos);
    EXPECT_NE(r.find("<wsdd:XAddrs>http://192.168.1.168/onvif/device_service</wsdd:XAddrs>"), std::string::npos);
    EXPECT_NE(r.find("onvif://www.onvif.org/location/city/Hometown onvif://www.onvif.org/hardware/VuskEncoder "
                     "onvif://www.onvif.org/name/VuskEncoder</wsdd:Scopes>"),
              std::string::npos);

    discovery_state s = wired_only();
    // The Wi-Fi replies follow the wired ones at indexes 3 to 5. They draw a second id from the
    // same counter, hence id-2.
    s.wifi_address = "10.1.2.3";
    replies = discovery_replies(plain_probe, s, counter_ids());
    ASSERT_EQ(replies.size(), 6u);
    EXPECT_EQ(replies[3], replies[5]);
    EXPECT_NE(replies[3].find("<wsa:MessageID>uuid:id-2</wsa:MessageID>"), std::string::npos);
    EXPECT_NE(replies[3].find("cd88-b89a-2699631f9c33"), std::string::npos);
    EXPECT_NE(replies[3].find("http://10.1.2.3/onvif/device_service"), std::string::npos);

    // Both addresses are still set, so the empty result comes from the switch alone.
    s.onvif_enable = false;
    EXPECT_TRUE(discovery_replies(plain_probe, s, counter_ids()).empty());
}

TEST(WsDiscovery, RandomMessageIdsAreUuidsAndDiffer) {
    std::string a = random_message_id(), b = random_message_id();
    EXPECT_NE(a, b);
    // Five characters of "uuid:" plus the 36 of a UUID. Index 14 within the UUID is its version
    // digit, 4 for a random one.
    ASSERT_EQ(a.size(), 41u);
    EXPECT_EQ(a.rfind("uuid:", 0), 0u);
    EXPECT_EQ(a[5 + 14], '4');
}

TEST(WsDiscovery, RepliesAreWellFormedXml) {
    discovery_state s = wired_only();
    s.wifi_address = "10.1.2.3";
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array.
    char dir[] = "/tmp/wsd_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    int n = 0;
    for (const std::string& r : discovery_replies(plain_probe, s, random_message_id)) {
        std::string path = std::string(dir) + "/r" + std::to_string(n++) + ".xml";
        ASSERT_TRUE(write_file(path, r));
        // The exit status decides the result, so xmllint must be installed where the tests run.
        EXPECT_EQ(system(("xmllint --noout " + path + " 2>&1").c_str()), 0) << r;
        remove(path.c_str());
    }
    // rmdir removes only an empty directory, so each reply file is deleted inside the loop first.
    rmdir(dir);
}
