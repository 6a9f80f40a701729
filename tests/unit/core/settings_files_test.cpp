/*
 * Checks how settings files are read into the store, how the store is written back, and that text
 * values cannot add lines of their own. Tests put files in place, parse or load them, and compare
 * the text that stored() gives for a key. duv_persistent.ini is read before duv.ini, so the second
 * overrides the first. config_load also normalizes and saves; a save writes 405 lines to the
 * settings file and download copies without the mac line. The store is shared by the whole
 * program, so a config_test_env comes before the first use of it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/config_keys.h"
#include "core/config_records.h"
#include "core/file_utils.h"
#include "core/settings_files.h"
#include "unit/core/config_test_env.h"

namespace {

std::string fixture(const std::string& name) {
    return std::string(ENCODERD_TESTS_DIR) + "/fixtures/config/" + name;
}

// Counts line ends, not lines: a last line without '\n' is left out. The comparison adds 0 or 1
// for each character.
size_t line_count(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// True for a directory too, which the appliance path check relies on.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// What the reader makes of the two files. An empty optional text means "no
// such file"; "<empty>" an existing empty file.
struct read_case {
    const char* name;
    const char* persistent;  // nullptr: missing
    const char* duv;         // nullptr: missing
    const char* key;
    // The stored value as text after both files were parsed; the key's default where the line was
    // refused.
    const char* expected;
};

// A refused value leaves the default, so udp_ttl:x gives 64, while udp_ttl 0 and 300 are numbers
// and clamp to 1 and 128. The first line of a key within a file decides even if it is bad:
// udp_ttl:x followed by udp_ttl:32 still gives 64. -1 wraps to 4294967295 in srt_max_bandwidth,
// but is out of range for rtsp_port, which stays 8554. Byte list entries keep their low eight
// bits: 300 becomes 44 and -1 becomes 255, while abc becomes 0 and empty entries vanish.
const read_case read_cases[] = {
    {"neither file", nullptr, nullptr, "ip", "192.168.1.168"},
    {"both empty", "", "", "ip", "192.168.1.168"},
    {"duv.ini wins", "ip:10.0.0.9\n", "ip:10.0.0.5\n", "ip", "10.0.0.5"},
    {"persistent alone", "ip:10.0.0.9\n", nullptr, "ip", "10.0.0.9"},
    {"empty duv.ini keeps persistent", "ip:10.0.0.9\n", "", "ip", "10.0.0.9"},
    {"comment skipped", nullptr, "#ip:10.0.0.7\nip:10.0.0.8\n", "ip", "10.0.0.8"},
    {"all comment marks", nullptr, "!ip:1.1.1.1\n;ip:2.2.2.2\n#ip:3.3.3.3\nip:10.0.0.8", "ip", "10.0.0.8"},
    {"leading space is no match", nullptr, " ip:10.0.0.7\n", "ip", "192.168.1.168"},
    {"first match counts even empty", nullptr, "udp_ttl:\nudp_ttl:32\n", "udp_ttl", "64"},
    {"first match counts even bad", nullptr, "udp_ttl:x\nudp_ttl:32\n", "udp_ttl", "64"},
    {"crlf", nullptr, "udp_ttl:32\r\nip:10.0.0.8\r\n", "udp_ttl", "32"},
    {"crlf text", nullptr, "udp_ttl:32\r\nip:10.0.0.8\r\n", "ip", "10.0.0.8"},
    {"space after colon", nullptr, "udp_ttl: 32\n", "udp_ttl", "64"},
    {"trailing space", nullptr, "udp_ttl:32 \n", "udp_ttl", "64"},
    {"hex", nullptr, "udp_ttl:0x20\n", "udp_ttl", "64"},
    {"plus sign", nullptr, "udp_ttl:+32\n", "udp_ttl", "32"},
    {"last line without end", nullptr, "ip:10.0.0.1\nudp_ttl:33", "udp_ttl", "33"},
    {"empty first line", nullptr, "\nip:10.0.0.8\n", "ip", "10.0.0.8"},
    {"unknown keys ignored", nullptr, "ipx:1\nfoo:2\nip\nip:10.0.0.8\n", "ip", "10.0.0.8"},
    {"negative signed", nullptr, "time_zone:-5\n", "time_zone", "-5"},
    {"signed out of range", nullptr, "time_zone:-13\n", "time_zone", "8"},
    {"signed overflow", nullptr, "g0_gb28181_local_port:2147483648\n", "g0_gb28181_local_port", "5060"},
    {"unsigned max", nullptr, "srt_max_bandwidth:4294967295\n", "srt_max_bandwidth", "4294967295"},
    {"unsigned minus one wraps", nullptr, "srt_max_bandwidth:-1\n", "srt_max_bandwidth", "4294967295"},
    {"unsigned overflow", nullptr, "srt_max_bandwidth:4294967296\n", "srt_max_bandwidth", "0"},
    {"port minus one out of range", nullptr, "rtsp_port:-1\n", "rtsp_port", "8554"},
    {"port none", nullptr, "rtsp_port:0\n", "rtsp_port", "0"},
    {"web clamp ttl low", nullptr, "udp_ttl:0\n", "udp_ttl", "1"},
    {"web clamp ttl high", nullptr, "udp_ttl:300\n", "udp_ttl", "128"},
    {"text with colon and spaces", nullptr, "ts_service_name:my encoder: 2\n", "ts_service_name", "my encoder: 2"},
    {"hostname characters", nullptr, "hostname:my encoder: 2\n", "hostname", "Encoder_6460"},
    {"bad ipv4", nullptr, "ip:10.0.0.256\n", "ip", "192.168.1.168"},
    {"cr inside a value", nullptr, "ts_service_name:a\rb\n", "ts_service_name", "Live"},
    {"uri gets its slash", nullptr, "g0_s1_http_ts_uri:live\n", "g0_s1_http_ts_uri", "/live"},
    {"uri slash alone", nullptr, "g0_s1_http_ts_uri:/\n", "g0_s1_http_ts_uri", "/1.ts"},
    {"rtmp publish file url", nullptr, "g0_s0_rtmp_publish_uri:file:///etc/passwd\n", "g0_s0_rtmp_publish_uri",
     "rtmp://192.168.1.169/live/0"},
    {"rtmp publish rtmps", nullptr, "g0_s0_rtmp_publish_uri:rtmps://a/b\n", "g0_s0_rtmp_publish_uri", "rtmps://a/b"},
    {"srt publish pipe", nullptr, "g0_s1_srt_publish_uri:pipe:cat\n", "g0_s1_srt_publish_uri",
     "srt://192.168.1.169:9001"},
    {"hls publish tee", nullptr, "g0_s0_hls_publish_uri:tee:[f=mpegts]x\n", "g0_s0_hls_publish_uri",
     "https://a.upload.youtube.com/http_upload_hls?cid=2468-3579-5802-7913-6047&copy=0&file="},
    {"osd colour key moved", nullptr, "g0_s0_osd1_color:15856113\n", "g0_s0_osd1_color", "15921906"},
    {"osd bmp path", nullptr, "g0_s0_osd1_bmp:../etc/shadow\n", "g0_s0_osd1_bmp", "logo1.bmp"},
    {"byte list", nullptr, "tty_cmd3:1,2,,255,256,\n", "tty_cmd3", "1,2,255,0,"},
    {"byte list wraps and signs", nullptr, "tty_cmd3:300,-1,abc, 7\n", "tty_cmd3", "44,255,0,7,"},
    {"byte list of commas", "tty_cmd3:5,\n", "tty_cmd3:,,,\n", "tty_cmd3", ""},
    {"byte list not joined", "tty_cmd3:9,9,\n", "tty_cmd3:1,\n", "tty_cmd3", "1,"},
    {"mac from persistent", "mac:AA:BB:CC:DD:EE:0F\n", "ip:10.0.0.1\n", "mac", "AA:BB:CC:DD:EE:0F"},
    {"mac default", nullptr, "ip:10.0.0.1\n", "mac", "26:FA:8F:8C:19:3C"},
};

TEST(SettingsFiles, ReaderCases) {
    for (const read_case& c : read_cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, since many rows expect a default that an earlier row's value
        // would hide.
        config_test_env env;
        // Null leaves the file out, while an empty string creates an empty file; the reader must
        // cope with both.
        if (c.persistent) config_test_env::put(env.settings("duv_persistent.ini"), c.persistent);
        if (c.duv) config_test_env::put(env.settings("duv.ini"), c.duv);
        // The order matters: the file parsed last wins for keys found in both, and keys found only
        // here survive the second parse.
        config_parse_file(env.settings("duv_persistent.ini"));
        config_parse_file(env.settings("duv.ini"));
        EXPECT_EQ(stored(c.key), c.expected);
    }
}

TEST(SettingsFiles, NulInsideAValueIsRefused) {
    // A C string literal cannot carry the NUL through the table above.
    config_test_env env;
    // The explicit length keeps the NUL from ending the string. 29 bytes reach up to the 9 and
    // drop the final line end, which the reader does not need.
    config_test_env::put(env.settings("duv.ini"), std::string("ts_service_name:a\0b\nudp_ttl:9\n", 29));
    config_parse_file(env.settings("duv.ini"));
    EXPECT_EQ(stored("ts_service_name"), "Live");
    // The line after the refused one is still read, so a NUL spoils its own line and not the rest
    // of the file.
    EXPECT_EQ(stored("udp_ttl"), "9");
}

TEST(SettingsFiles, OversizedFileIsRefused) {
    config_test_env env;
    std::string big = "ip:10.0.0.5\n";
    // The first line has 12 bytes, so the file ends up 12 over the limit. The padding is one long
    // comment, so only the size can cause the refusal.
    big.append(settings_file_limit, '#');
    config_test_env::put(env.settings("duv.ini"), big);
    testing::internal::CaptureStdout();
    config_parse_file(env.settings("duv.ini"));
    std::string out = testing::internal::GetCapturedStdout();
    // The good ip line stands well within the limit, yet has no effect: the file is refused as a
    // whole, not cut short.
    EXPECT_EQ(stored("ip"), "192.168.1.168");
    EXPECT_NE(out.find("too large"), std::string::npos);

    // Exactly at the limit is still read.
    std::string fits = "ip:10.0.0.5\n";
    // limit - 12 marks plus the 12 bytes of the ip line make exactly settings_file_limit.
    fits.append(settings_file_limit - fits.size(), '#');
    config_test_env::put(env.settings("duv.ini"), fits);
    config_parse_file(env.settings("duv.ini"));
    EXPECT_EQ(stored("ip"), "10.0.0.5");
}

TEST(SettingsFiles, FactoryFileMatchesGolden) {
    config_test_env env;
    testing::internal::CaptureStdout();
    // No settings file has been put in place, so the load starts from defaults and its save
    // creates the files compared below.
    EXPECT_EQ(config_load(), 0);
    testing::internal::GetCapturedStdout();

    std::string golden = read_file(fixture("factory_duv.ini"));
    // Without this stop an empty golden text would equal an empty saved file.
    ASSERT_FALSE(golden.empty());
    std::string duv = read_file(env.settings("duv.ini"));
    EXPECT_EQ(duv, golden);
    EXPECT_EQ(line_count(duv), 405u);

    // Cuts from the last "mac:" to the end, which removes just one line because mac is the last
    // key written: 405 lines become 404.
    std::string copy = golden.substr(0, golden.rfind("mac:"));
    EXPECT_EQ(read_file(env.download("duv.ini")), copy);
    EXPECT_EQ(read_file(env.download("duv_persistent.ini")), copy);
    EXPECT_EQ(line_count(copy), 404u);
    EXPECT_EQ(copy.find("\nmac:"), std::string::npos);

    for (const std::string& path : {env.settings("duv.ini"), env.download("duv.ini"), env.download("duv_persistent.ini")}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also holds; 0600 is read and write for
        // the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
        EXPECT_FALSE(exists(path + ".tmp")) << path;
    }
}

TEST(SettingsFiles, ExistingFileBecomesOwnerOnly) {
    config_test_env env;
    config_test_env::put(env.settings("duv.ini"), "ip:10.0.0.5\n");
    // Set explicitly, so the starting mode does not depend on the umask of whoever runs the tests.
    chmod(env.settings("duv.ini").c_str(), 0644);
    EXPECT_EQ(config_save(), 0);
    struct stat st;
    ASSERT_EQ(stat(env.settings("duv.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsFiles, SavedStoreReadsBackUnchanged) {
    config_test_env env;
    // Values of every kind, including ones normalization produces.
    config_set_value("hostname", "studio-3");
    config_set_value("ts_service_name", "News: live & loud");
    config_set_value("time_zone", "-7");
    config_set_value("tty_cmd19", "1,2,3,");
    config_set_value("g0_s1_osd2_txt", "Camera 2: stage");
    config_set_value("ap2_essid", "guest net");
    config_set_value("g0_s1_srt_publish_uri", "srt://10.1.1.1:7000");
    config_set_value("rtsp_port", "8086");  // clashes with http_port: becomes 0
    config_set_value("g0_s0_venc_ts_muxrate", "12000");
    testing::internal::CaptureStdout();
    // Must precede the first save: normalizing changes values such as rtsp_port, and only a
    // settled store can be expected to come back byte for byte.
    config_normalize();
    ASSERT_EQ(config_save(), 0);
    std::string first = read_file(env.settings("duv.ini"));

    // Load already normalizes and saves; the further round shows that repeating both changes
    // nothing more.
    config_load();
    config_normalize();
    config_save();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(env.settings("duv.ini")), first);
    // The two files would also match if a set had been refused both times, so three values are
    // checked directly.
    EXPECT_EQ(stored("rtsp_port"), "0");
    EXPECT_EQ(stored("g0_s1_osd2_txt"), "Camera 2: stage");
    EXPECT_EQ(stored("tty_cmd19"), "1,2,3,");
}

TEST(SettingsFiles, SaveFailureIsReportedAndCopiesStillWritten) {
    config_test_env env;
    // A directory where /duv/duv.ini belongs: even root cannot replace it.
    ASSERT_EQ(mkdir(env.settings("duv.ini").c_str(), 0700), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(config_save(), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "save config failed\n");
    // The failed settings file does not stop the save early: the download copy has its full 404
    // lines.
    EXPECT_EQ(line_count(read_file(env.download("duv.ini"))), 404u);
    EXPECT_FALSE(exists(env.settings("duv.ini.tmp")));
    // The store is untouched; the next save succeeds once the path is free.
    rmdir(env.settings("duv.ini").c_str());
    EXPECT_EQ(config_save(), 0);
    EXPECT_EQ(line_count(read_file(env.settings("duv.ini"))), 405u);
}

TEST(SettingsFiles, TextCannotForgeALine) {
    config_test_env env;
    // Refused by every setter...
    EXPECT_FALSE(config_system().ts_service_name.set("Live\nhttp_no_auth:1"));
    EXPECT_FALSE(config_system().ts_service_name.set("Live\rmac:00:11:22:33:44:55"));
    EXPECT_FALSE(config_set_value("g0_s0_osd0_txt", "x\nhttp_no_auth:1"));
    EXPECT_FALSE(config_system().wifi_mac.set("x\nmac:00:11:22:33:44:55"));  // no key: still line safe
    EXPECT_EQ(stored("ts_service_name"), "Live");

    // ...and dropped by the writer when trusted code stored one anyway.
    config_system().ts_service_name.assign("Live\nhttp_no_auth:1\nmac:00:11:22:33:44:55\r");
    ASSERT_EQ(config_save(), 0);
    std::string text = read_file(env.settings("duv.ini"));
    EXPECT_EQ(line_count(text), 405u);
    // The writer removes '\n' and '\r' and joins what is left, so the three pieces stay on the
    // ts_service_name line and the count stays at 405.
    EXPECT_NE(text.find("\nts_service_name:Livehttp_no_auth:1mac:00:11:22:33:44:55\n"), std::string::npos);
    // The leading '\n' ties the search to the start of a line; the same text does occur inside the
    // service name.
    EXPECT_EQ(text.find("\nhttp_no_auth:1"), std::string::npos);

    testing::internal::CaptureStdout();
    // Reading the file back shows the effect that counts: neither http_no_auth nor mac has taken
    // the value hidden in the name.
    config_load();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(config_system().http_no_auth, 0u);
    EXPECT_EQ(stored("mac"), "26:FA:8F:8C:19:3C");
}

TEST(SettingsFiles, LoadReadsBothFilesThenNormalizesAndSaves) {
    config_test_env env;
    // ip stands in both files and must come from duv.ini; udp_ttl stands only here and must
    // survive. ts_once is 1 in the file, but normalizing turns it into 3.
    config_test_env::put(env.settings("duv_persistent.ini"), "ip:10.0.0.9\nudp_ttl:20\nts_once:1\n");
    config_test_env::put(env.settings("duv.ini"), "ip:10.0.0.5\r\ng0_s0_venc_prefer_height:1082\r\n"
                                                  "g0_s0_venc_width_height_same_as_input:0\r\n");
    testing::internal::CaptureStdout();
    config_load();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(stored("ip"), "10.0.0.5");
    EXPECT_EQ(stored("udp_ttl"), "20");
    EXPECT_EQ(stored("ts_once"), "3");
    // The preferred height 1082 is raised to 1088 by the normalizing step inside config_load.
    EXPECT_EQ(config_stream(0).venc_height, 1088u);
    std::string saved = read_file(env.settings("duv.ini"));
    EXPECT_EQ(saved.compare(0, 12, "ip:10.0.0.5\n"), 0);
    EXPECT_NE(saved.find("\nts_once:3\n"), std::string::npos);
}

// Two threads save to the same path while one changes settings and another normalizes. The final
// file must still have its 405 lines and no temporary file may remain.
TEST(SettingsFiles, ConcurrentWritersNormalizeAndSaves) {
    config_test_env env;
    // Capturing redirects stdout for the whole process, so it starts before the threads and ends
    // after they have joined.
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 20; ++i) config_save();
        });
    threads.emplace_back([] {
        for (int i = 0; i < 200; ++i) {
            config_system().ts_service_name.set(i % 2 ? "News: one" : "Sport: two");
            config_stream(1).venc_bitrate = static_cast<uint32_t>(1000 + i);
            config_group().vi_hdmi_cap_framerate = i % 2 ? 50u : 60u;
        }
    });
    threads.emplace_back([] {
        for (int i = 0; i < 20; ++i) config_normalize();
    });
    // The file is read only after the joins, when no save can still be replacing it.
    for (std::thread& t : threads) t.join();
    testing::internal::GetCapturedStdout();

    std::string text = read_file(env.settings("duv.ini"));
    EXPECT_EQ(line_count(text), 405u);
    EXPECT_TRUE(text.find("\nts_service_name:News: one\n") != std::string::npos ||
                text.find("\nts_service_name:Sport: two\n") != std::string::npos);
    EXPECT_FALSE(exists(env.settings("duv.ini.tmp")));
}

TEST(SettingsFiles, SaveAndLoadInSandbox) {
    // The real files; only inside the appliance sandbox, which owns /duv and
    // /tmpbox.
    if (!exists("/duv") || !exists("/tmpbox/web")) GTEST_SKIP() << "no appliance paths";
    config_test_env env;
    // Replaces the paths used by env with default ones, which the next check confirms to be /duv/.
    // Declared after env, so it is destroyed before env.
    scoped_settings_paths real{settings_paths()};
    EXPECT_EQ(config_directory(), "/duv/");
    testing::internal::CaptureStdout();
    config_load();
    std::string out = testing::internal::GetCapturedStdout();
    // config_load's result is not used here; a failed save would show only in this printed
    // message.
    EXPECT_EQ(out.find("save config failed"), std::string::npos);
    EXPECT_EQ(line_count(read_file("/duv/duv.ini")), 405u);
    EXPECT_EQ(line_count(read_file("/tmpbox/web/duv.ini")), 404u);
    EXPECT_EQ(read_file("/tmpbox/web/duv_persistent.ini"), read_file("/tmpbox/web/duv.ini"));
}

}  // namespace
