/*
 * Checks the table that ties configuration key names to fields, and the rules each key applies to
 * new values. A key pattern with indexes expands to several concrete names, and config_find_key
 * leads from such a name back to the key and its indexes. Values arrive as text through
 * config_set_value or through the typed set of a field, and both must apply the same check. A
 * refused value leaves the field as it was; an accepted one may be adjusted before it is stored.
 * The last test reads a text field from several threads while it is being changed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/config_keys.h"
#include "core/config_records.h"
#include "unit/core/config_test_env.h"

namespace {

TEST(ConfigKeys, EveryKeyOnceAndFindable) {
    config_test_env env;
    std::set<std::string> patterns;
    for (const config_key& k : config_keys()) EXPECT_TRUE(patterns.insert(config_key_pattern(k)).second) << k.name;
    // A pattern counts once however many indexes it covers, while the 405 below counts each
    // concrete name. Adding a key changes both numbers.
    EXPECT_EQ(patterns.size(), 239u);

    std::set<std::string> texts;
    // Collects field addresses, so two names that lead to the same storage are caught.
    std::set<const void*> fields;
    size_t instances = 0;
    config_for_each_key([&](const config_key& k, const config_index& i, const std::string& text) {
        ++instances;
        EXPECT_TRUE(texts.insert(text).second) << text;
        EXPECT_TRUE(fields.insert(k.field(i)).second) << text;  // no two keys share a field
        const config_key* found = nullptr;
        config_index at;
        ASSERT_TRUE(config_find_key(text, &found, &at)) << text;
        EXPECT_EQ(found, &k);
        // Equal addresses prove that the indexes were parsed back correctly, not just the key.
        EXPECT_EQ(found->field(at), k.field(i));
        EXPECT_EQ(config_key_text(k, i), text);
        // Every default passes its own key's check: a saved store reads back.
        EXPECT_TRUE(config_store_value(k, i, config_value_text(k, i)) || config_value_text(k, i).empty()) << text;
    });
    EXPECT_EQ(instances, 405u);
    // High indexes of several arrays must exist, while a third stream or a stream key without its
    // prefix must not.
    EXPECT_TRUE(texts.count("g0_s1_osd2_bmp"));
    EXPECT_TRUE(texts.count("tty_cmd19"));
    EXPECT_TRUE(texts.count("ap2_dhcp_enable"));
    EXPECT_FALSE(config_find_key("g0_s2_venc_bitrate", nullptr, nullptr));
    EXPECT_FALSE(config_find_key("venc_bitrate", nullptr, nullptr));
    // Names belong to a scope, so a stream key is not found among the system keys.
    EXPECT_EQ(config_find_name(config_scope::stream, "srt_key")->type, config_type::text);
    EXPECT_EQ(config_find_name(config_scope::system, "srt_key"), nullptr);
}

struct check_case {
    // The full name with its indexes, as a saved configuration would use it.
    std::string key;
    std::string value;
    // True does not mean stored unchanged, since a value can be accepted and then clamped or
    // rewritten.
    bool accepted;
    std::string stored;  // value after the call
};

// Refused rows show the default as stored value. Accepted rows may differ from the input: 30000000
// for the socket buffer is clamped to 20971520, MAC separators become colons, and live.flv gains a
// leading slash. Many pairs sit on either side of a limit, such as 127 and 128 characters for a
// host name. A passphrase of 64 characters must be all hex digits, so 64 times p fails while 64
// times A passes; up to 63, other characters are allowed.
const check_case check_cases[] = {
    {"ip", "10.0.0.1", true, "10.0.0.1"},
    {"ip", "010.000.0.99", true, "010.000.0.99"},
    {"ip", "10.0.0.256", false, "192.168.1.168"},
    {"ip", "10.0.0.1 ", false, "192.168.1.168"},
    {"ip", "10.0.0", false, "192.168.1.168"},
    {"mac", "aa-bb-cc-dd-ee-ff", true, "aa:bb:cc:dd:ee:ff"},
    {"mac", "AA/BB CC:DD-EE:ff", true, "AA:BB:CC:DD:EE:ff"},
    {"mac", "AA:BB:CC:DD:EE", false, "26:FA:8F:8C:19:3C"},
    {"mac", "AA:BB:CC:DD:EE:FF\n", false, "26:FA:8F:8C:19:3C"},
    {"ap1_bssid", "00/11 22:33-44:55", true, "00:11:22:33:44:55"},
    {"hostname", "unit-1.studio_a", true, "unit-1.studio_a"},
    {"hostname", "bad name", false, "Encoder_6460"},
    {"hostname", std::string(128, 'h'), false, "Encoder_6460"},
    {"hostname", std::string(127, 'h'), true, std::string(127, 'h')},
    {"hostname", "-unit", false, "Encoder_6460"},
    {"hostname", "_unit", false, "Encoder_6460"},
    {"ntp_server", "-p.example", false, "pool.ntp.org"},
    {"ntp_server", std::string(253, 'n'), true, std::string(253, 'n')},
    {"ntp_server", std::string(254, 'n'), false, "pool.ntp.org"},
    {"remserial_remote_server", "-x", false, "192.168.1.169"},
    {"frp_server_addr", ".frp", false, "192.168.1.100"},
    {"language", "english", true, "english"},
    {"language", "French", false, "chinese"},
    {"ntp_server", "", true, ""},
    {"ntp_server", "pool.ntp.org;reboot", false, "pool.ntp.org"},
    {"g4_apn", "internet\"", false, ""},
    {"wifi_hostap_psk", "1234567", false, "40719263"},
    {"wifi_hostap_psk", "12345678", true, "12345678"},
    {"wifi_hostap_psk", std::string(63, 'p'), true, std::string(63, 'p')},
    {"wifi_hostap_psk", std::string(64, 'p'), false, "40719263"},
    {"wifi_hostap_psk", std::string(64, 'A'), true, std::string(64, 'A')},
    {"wifi_hostap_psk", std::string(65, 'a'), false, "40719263"},
    {"ap0_psk", "short", true, "short"},
    {"ap0_psk", std::string(63, 'p'), true, std::string(63, 'p')},
    {"ap0_psk", std::string(64, 'p'), false, ""},
    {"ap0_psk", std::string(64, 'f'), true, std::string(64, 'f')},
    {"udp_private_package_size", "0", false, "1400"},
    {"udp_private_package_size", "65483", true, "65483"},
    {"udp_private_package_size", "65484", false, "1400"},
    {"udp_private_package_size", "1", true, "1"},
    {"ts_service_name", "a\x01b", false, "Live"},
    {"html_password", "pa\x7fss", false, "daviv"},
    {"ap0_essid", "caf\x01", false, ""},
    {"g0_s0_srt_key", std::string(33, 'k'), false, "5820374196"},
    {"g0_s0_srt_key", std::string(32, 'k'), true, std::string(32, 'k')},
    {"g0_s0_rtmp_publish_uri", "RTMP://a/b", false, "rtmp://192.168.1.169/live/0"},
    {"g0_s0_rtmp_publish_uri", "rtsp://a/b", true, "rtsp://a/b"},
    {"g0_s0_rtmp_publish_uri", "rtmpt://a/b", true, "rtmpt://a/b"},
    {"g0_s1_srt_publish_uri", "file:/tmp/x", false, "srt://192.168.1.169:9001"},
    {"g0_s0_hls_publish_uri", "http://a/b", false,
     "https://a.upload.youtube.com/http_upload_hls?cid=2468-3579-5802-7913-6047&copy=0&file="},
    {"g0_s0_unicast_ip", "256.1.1.1", false, ""},
    {"g0_s0_multicast_ip", "anything at all", true, "anything at all"},
    {"g0_s0_osd0_bmp", "..", false, "logo1.bmp"},
    {"g0_s0_osd0_bmp", "a/b.bmp", false, "logo1.bmp"},
    {"g0_s0_osd0_bmp", "logo2.bmp", true, "logo2.bmp"},
    {"g0_s0_http_flv_uri", "/", false, "/0.flv"},
    {"g0_s0_http_flv_uri", "", false, "/0.flv"},
    {"g0_s0_http_flv_uri", "live.flv", true, "/live.flv"},
    {"html_password", "any thing: at all", true, "any thing: at all"},
    {"udp_sock_buf_size", "0", true, "1048576"},
    {"udp_sock_buf_size", "30000000", true, "20971520"},
    {"srt_latency", "20000", true, "10000"},
    {"sap_enable", "2", true, "0"},
    {"file_split_time", "59", false, "1800"},
    {"ts_pmt_start_pid", "15", false, "480"},
    {"ts_pmt_start_pid", "7936", true, "7936"},
    {"schedule_restart_time", "1440", false, "180"},
    {"net_packet_drop_threshold", "49", false, "5000"},
    {"dhcp_enable", "7", true, "1"},
    {"g0_s0_venc_codec", "97", false, "265"},
    {"g0_s0_venc_codec", "1002", true, "1002"},
    {"g0_s0_venc_prefer_width", "4097", false, "3840"},
    {"g0_s0_venc_prefer_height", "2160", true, "2160"},
    {"g0_s0_rtsp_enable", "2", true, "2"},
    {"g0_s0_rtsp_enable", "3", false, "1"},
    {"g0_s0_http_ts_enable", "2", false, "1"},
    {"g0_s0_osd0_alpha", "300", true, "200"},
    {"g0_s0_osd0_font_size", "100", true, "72"},
    {"g0_s0_osd0_x", "-5", true, "0"},
    {"g0_ai_samplerate", "7999", false, "48000"},
    {"g0_ai_samplerate", "0", true, "0"},
    {"g0_ai_samplerate", "192000", true, "192000"},
    {"g0_ai_samplerate", "192001", false, "48000"},
    {"g0_vi_sdi_rotate", "4", false, "0"},
    {"g0_s1_aenc_samplerate", "32000", true, "48000"},
    {"g0_s1_aenc_codec", "3", false, "0"},
};

TEST(ConfigKeys, ChecksOfTheSetters) {
    for (const check_case& c : check_cases) {
        SCOPED_TRACE(c.key + " = " + c.value);
        // A new environment per row brings the defaults back, so no row depends on an earlier one.
        // The default board explains names such as Encoder_6460.
        config_test_env env;
        EXPECT_EQ(config_set_value(c.key, c.value), c.accepted);
        EXPECT_EQ(stored(c.key), c.stored);
    }
}

// The typed setters must follow the rules of the text path: 0 for the TTL is accepted but raised
// to 1, whereas a time zone of -13 is refused outright.
TEST(ConfigKeys, TypedSettersUseTheKeyChecks) {
    config_test_env env;
    system_config& sys = config_system();
    EXPECT_TRUE(sys.udp_ttl.set(0));
    EXPECT_EQ(sys.udp_ttl, 1u);
    EXPECT_FALSE(sys.time_zone.set(-13));
    EXPECT_TRUE(sys.time_zone.set(-12));
    EXPECT_EQ(sys.time_zone, -12);
    EXPECT_FALSE(config_stream(1).venc_gop.set(301));
    // The refused 301 leaves the default of 60 in place.
    EXPECT_EQ(config_stream(1).venc_gop, 60u);
    // The check has to see the sign; converted to unsigned first, -1 would turn into a large
    // positive number.
    EXPECT_FALSE(sys.http_port.set(-1));
    // 2 to the power of 32 would become 0 if cut to 32 bits before the check, so the setter must
    // take a wider type.
    EXPECT_FALSE(sys.srt_max_bandwidth.set(int64_t{1} << 32));
    EXPECT_TRUE(sys.net_packet_sent.set(123));  // no key: any value of its type
    EXPECT_EQ(sys.net_packet_sent, 123u);

    EXPECT_TRUE(config_stream(0).http_ts_uri.set("cam"));
    EXPECT_EQ(config_stream(0).http_ts_uri.get(), "/cam");
    EXPECT_FALSE(config_stream(0).unicast_ip.set("1.2.3"));
    EXPECT_TRUE(config_stream(0).unicast_ip.empty());
    EXPECT_TRUE(sys.wifi_mac.set("02:00:00:00:00:09"));
    // The explicit length keeps the zero byte in the string. Treated as a C string, the text would
    // end after the a and might pass.
    EXPECT_FALSE(sys.wifi_mac.set(std::string("a\0b", 3)));
    EXPECT_TRUE(sys.hostname == "Encoder_6460");
    EXPECT_TRUE(sys.hostname != std::string("Encoder"));
}

TEST(ConfigKeys, NumbersBehaveLikePlainNumbers) {
    config_test_env env;
    stream_config& s = config_stream(3);  // stream index 3 is stream 1 of the group
    EXPECT_EQ(&s, &config_group(0).streams[1]);
    // Indexes outside the group fold back onto its two streams: 3 gives stream 1 and -4 gives
    // stream 0, so a negative index must not yield a negative remainder.
    EXPECT_EQ(&config_stream(-4), &config_group(0).streams[0]);
    s.venc_bitrate = 6000;
    // The field converts to a plain integer without a cast, so the arithmetic below is ordinary
    // unsigned arithmetic.
    uint32_t kbit = s.venc_bitrate;
    EXPECT_EQ(kbit * 1000, 6000000u);
    s.venc_width = s.venc_prefer_width;
    EXPECT_EQ(s.venc_width, 1920u);
    ++config_system().net_packet_dropped;
    config_system().net_packet_dropped += 2;
    EXPECT_EQ(config_system().net_packet_dropped, 3u);
    if (!s.rtmp_publish_enable) SUCCEED();
    group_config& g = config_group();
    // The numbered access and the named member must be one object; the next check shows the same
    // for the flat and the nested name of a field.
    EXPECT_EQ(&g.capture(1), &g.vi_sdi);
    EXPECT_EQ(&g.vi_sdi_cap_width, &g.vi_sdi.cap_width);
    EXPECT_EQ(g.vi_hdmi_cap_fourcc, 0x30325658u);
}

TEST(ConfigKeys, TextReadsAreNeverTorn) {
    config_test_env env;
    // The two texts differ in both letter and length, so a mix of them, or one with the other's
    // length, equals neither.
    const std::string a(200, 'a'), b(300, 'b');
    cfg_text& field = config_system().ts_service_name;
    // Set before the readers start; otherwise they would see the default text and count it as
    // torn.
    field.set(a);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                std::string v = field.get();
                if (v != a && v != b) ++torn;
                // Keeps comparison and the empty test running against the writer too; their
                // results are not checked.
                if (field == a || field.empty()) continue;
            }
        });
    for (int i = 0; i < 20000; ++i) field.set(i % 2 ? a : b);
    // Set only after the last write, so the readers overlap with the writing. They must be joined
    // before the locals they refer to go out of scope.
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
