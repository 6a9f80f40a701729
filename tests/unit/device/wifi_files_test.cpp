/*
 * Checks the configuration files written for wpa_supplicant and hostapd, first as exact text and
 * file modes, then by feeding them to the real daemons. One table of profiles with the expected
 * station file serves both kinds of test, so a new row is checked in both ways. The fixture
 * supplies a test configuration, a recorder for commands and a private directory. The hostapd
 * tests also follow the template through repeated starts, where the files on disk are the only
 * memory.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/config_records.h"
#include "core/file_utils.h"
#include "platform/command_runner.h"
#include "unit/core/config_test_env.h"
#include "unit/device/wifi_test_env.h"
#include "unit/test_tools.h"

namespace {

board_facts with_wlan0() {
    board_facts f;
    f.wlan0_present = true;
    return f;
}

const std::string head = "ctrl_interface=/var/run/wpa_supplicant\n";
// Expected once, in the place of the first empty profile; further empty profiles add nothing.
const std::string placeholder_block = "network={\nssid=\"88888888\"\nkey_mgmt=NONE\n}\n";
// The first argument is a whole line because a bssid line can stand in for the ssid line; the
// second brings its own quotes, since a raw key has none.
std::string wpa_block(const std::string& ssid_line, const std::string& psk_line) {
    return "network={\n" + ssid_line +
           "\nkey_mgmt=WPA-PSK\nproto=WPA RSN\npairwise=CCMP TKIP\ngroup=CCMP TKIP WEP104 WEP40\n" + psk_line +
           "\n}\n";
}
std::string open_block(const std::string& ssid) { return "network={\nssid=\"" + ssid + "\"\nkey_mgmt=NONE\n}\n"; }

// Both have 64 characters, but text64 ends in g and so is no hexadecimal key. Upper and lower case
// digits are mixed on purpose, as both are valid.
const std::string hex64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";
const std::string text64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdeg";
const std::string phrase63(63, 'p');

struct profile {
    std::string essid, psk, bssid;
};
struct station_row {
    const char* what;
    profile p[3];
    std::string want;
    // Counts profiles dropped for a bad value. An empty profile is not one of them and prints no
    // such line.
    int left_out;  // printed "left out" lines
};

// The golden station files; every one of them is also read by the real
// wpa_supplicant inside the sandbox.
const std::vector<station_row>& station_rows() {
    // Length decides the form of the key: under 8 characters the network is open, 8 to 63 make a
    // quoted phrase, and 64 must be hexadecimal digits and are written bare. An SSID may have 32
    // bytes at most, and quotes or line breaks in it would end the value early. A profile that
    // breaks a rule is dropped alone, without a placeholder, and the others keep their order: in
    // the row with text64, A is missing, B follows the head and the empty third profile gives the
    // placeholder.
    static const std::vector<station_row> rows = {
        {"profiles 0 and 2 empty, profile 1 with a 12-character phrase",
         {{"", "", ""}, {"Office", "secret123456", ""}, {"", "", ""}},
         head + placeholder_block + wpa_block("ssid=\"Office\"", "psk=\"secret123456\""),
         0},
        {"a 7-character phrase gives an open network",
         {{"Cafe", "1234567", ""}, {"", "", ""}, {"", "", ""}},
         head + open_block("Cafe") + placeholder_block,
         0},
        {"an SSID that is not UTF-8 with a bssid set",
         {{"Caf\xe9", "secret123", "a0:b1:c2:d3:e4:f5"}, {"", "", ""}, {"", "", ""}},
         head + wpa_block("bssid=a0:b1:c2:d3:e4:f5", "psk=\"secret123\"") + placeholder_block,
         0},
        {"\\x marks removed from the SSID line",
         {{"Home\\x", "secret123", ""}, {"", "", ""}, {"", "", ""}},
         head + wpa_block("ssid=\"Home\"", "psk=\"secret123\"") + placeholder_block,
         0},
        {"63 characters quoted, 64 hexadecimal digits raw",
         {{"A", phrase63, ""}, {"B", hex64, ""}, {"", "", ""}},
         head + wpa_block("ssid=\"A\"", "psk=\"" + phrase63 + "\"") + wpa_block("ssid=\"B\"", "psk=" + hex64) +
             placeholder_block,
         0},
        {"64 characters not all hexadecimal left out",
         {{"A", text64, ""}, {"B", "secret123", ""}, {"", "", ""}},
         head + wpa_block("ssid=\"B\"", "psk=\"secret123\"") + placeholder_block,
         1},
        {"a 33-byte SSID left out, 32 bytes kept",
         {{std::string(33, 's'), "secret123", ""}, {std::string(32, 's'), "secret123", ""}, {std::string(33, 'o'), "", ""}},
         head + wpa_block("ssid=\"" + std::string(32, 's') + "\"", "psk=\"secret123\""),
         2},
        {"a double quote or a line break left out",
         {{"A\"B", "secret123", ""}, {"Home", "sec\nret123", ""}, {"C\rD", "", ""}},
         head,
         3},
    };
    return rows;
}

class WifiFiles : public testing::Test {
protected:
    WifiFiles() : env(with_wlan0()) {}
    // The array reference fixes the size at three at compile time. All three slots are
    // overwritten, so nothing remains from the row before.
    void put_profiles(const profile (&p)[3]) {
        for (int i = 0; i < 3; ++i) {
            config_system().profiles[i].essid.assign(p[i].essid);
            config_system().profiles[i].psk.assign(p[i].psk);
            config_system().profiles[i].bssid.assign(p[i].bssid);
        }
    }
    // A missing file gives 0, which cannot be mistaken for the expected 0600.
    static mode_t mode_of(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    config_test_env env;
    // Takes the commands that start_wifi_station() issues, so no daemon starts from them; the real
    // daemons further down are run through test_command_output() instead.
    scoped_recording_runner runner;
    wifi_test_env wifi;
};

TEST_F(WifiFiles, StationFiles) {
    for (const station_row& r : station_rows()) {
        SCOPED_TRACE(r.what);
        put_profiles(r.p);
        testing::internal::CaptureStdout();
        EXPECT_EQ(r.want, wifi_station_file_text(config_system()));
        const std::string printed = testing::internal::GetCapturedStdout();
        int lines = 0;
        for (size_t at = 0; (at = printed.find("left out of the station file", at)) != std::string::npos; ++at)
            ++lines;
        EXPECT_EQ(r.left_out, lines) << printed;
        // Short keys are skipped because an empty string is found at position 0 of any text, so
        // the check would fail for each profile without a key.
        for (const profile& p : r.p)
            if (p.psk.size() > 7) {
                EXPECT_EQ(std::string::npos, printed.find(p.psk)) << "pass phrase shown";
            }
    }
}

TEST_F(WifiFiles, StationFileIsPrivate) {
    const std::string path = wifi.dir() + "wpa_supplicant.conf";
    // The file exists beforehand with mode 0644, because the mode given at creation has no effect
    // on an existing file; the writer has to tighten it in another way.
    write_file(path, "old");
    chmod(path.c_str(), 0644);
    testing::internal::CaptureStdout();
    start_wifi_station();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0600u, mode_of(path));
    EXPECT_EQ(wifi_station_file_text(config_system()), read_file(path));
}

const char* const hostapd_template =
    "interface=wlan0\ndriver=nl80211\nssid=%%ssid%%\nhw_mode=%%hw_mode%%\nchannel=%%channel%%\n"
    "wpa=2\nwpa_passphrase=%%password%%\n";

TEST_F(WifiFiles, HostapdFilledFromAPristineTemplate) {
    const std::string path = wifi.dir() + "hostapd.conf", kept = path + ".template";
    write_file(path, hostapd_template);
    chmod(path.c_str(), 0644);
    system_config& s = config_system();
    s.wifi_hostap_essid.assign("First");
    write_hostapd_conf();
    // Mode, channel and pass phrase are not set by this test and come from the test configuration.
    EXPECT_EQ("interface=wlan0\ndriver=nl80211\nssid=First\nhw_mode=g\nchannel=6\nwpa=2\nwpa_passphrase=40719263\n",
              read_file(path));
    EXPECT_EQ(hostapd_template, read_file(kept));
    // The filled file holds the pass phrase, so the 0644 of the template must not carry over to it
    // or to the kept copy.
    EXPECT_EQ(0600u, mode_of(path));
    EXPECT_EQ(0600u, mode_of(kept));

    // A changed setting reaches the file at the next start, and after a new
    // start of the program (the state is only the files).
    s.wifi_hostap_essid.assign("Second");
    s.wifi_hostap_channel = 11;
    // The file itself has no placeholders left after the first call, so this one has to fill the
    // kept copy again; otherwise ssid=First would stay.
    write_hostapd_conf();
    EXPECT_NE(std::string::npos, read_file(path).find("ssid=Second\n"));
    EXPECT_NE(std::string::npos, read_file(path).find("channel=11\n"));

    // A new template replaces the kept copy.
    write_file(path, "ssid=%%ssid%%\nextra=1\n");
    write_hostapd_conf();
    EXPECT_EQ("ssid=Second\nextra=1\n", read_file(path));
    EXPECT_EQ("ssid=%%ssid%%\nextra=1\n", read_file(kept));
}

TEST_F(WifiFiles, HostapdValuesCutAtLineBreaks) {
    system_config& s = config_system();
    // Uncut, the rest of this value would become a line of its own, and wpa=0 would be read as a
    // setting. The key is cut at the carriage return and still has the 8 characters a phrase
    // needs.
    s.wifi_hostap_essid.assign("Net\nwpa=0");
    s.wifi_hostap_psk.assign("secret12\rx");
    s.wifi_hostap_hw_mode.assign("a\n");
    EXPECT_EQ("interface=wlan0\ndriver=nl80211\nssid=Net\nhw_mode=a\nchannel=6\nwpa=2\nwpa_passphrase=secret12\n",
              fill_hostapd_template(hostapd_template, s));
}

TEST_F(WifiFiles, HostapdTakesAHexKeyAsRawKey) {
    config_system().wifi_hostap_essid.assign("Net");
    config_system().wifi_hostap_psk.assign(hex64);
    // The whole last line changes its name from wpa_passphrase to wpa_psk, because a phrase may
    // have 63 characters at most and the 64 digits are the key itself.
    EXPECT_EQ("interface=wlan0\ndriver=nl80211\nssid=Net\nhw_mode=g\nchannel=6\nwpa=2\nwpa_psk=" + hex64 + "\n",
              fill_hostapd_template(hostapd_template, config_system()));
}

TEST_F(WifiFiles, MissingTemplateLeavesAnEmptyFile) {
    write_hostapd_conf();
    const std::string path = wifi.dir() + "hostapd.conf";
    EXPECT_EQ(0, access(path.c_str(), F_OK));
    EXPECT_EQ("", read_file(path));
}

// The real daemons read what the program writes (inside the sandbox, where
// the real programs are kept under /sandbox/real and wlan0 is a veth).
class RealDaemons : public WifiFiles {
protected:
    void SetUp() override {
        // if_nametoindex() returns 0 when there is no such interface. A skip in SetUp() also keeps
        // the test body from running.
        if (access("/sandbox/real/wpa_supplicant", X_OK) != 0 || if_nametoindex("wlan0") == 0)
            GTEST_SKIP() << "needs the sandbox with --wlan and the real wpa_supplicant";
    }
    // wpa_supplicant's verdict on a station file: it parses, sets up the
    // wired driver on wlan0 and goes to the background (stopped here), or
    // refuses the file.
    std::string wpa_supplicant_reads(const std::string& file) {
        const std::string pid = wifi.dir() + "wpa.pid";
        // A pid left by the row before would end the wait below too early and could send the
        // signal to the wrong process.
        unlink(pid.c_str());
        int status = 0;
        std::string out = test_command_output("/sandbox/real/wpa_supplicant -D wired -i wlan0 -c " + file +
                                                  " -B -P " + pid + " 2>&1",
                                              &status);
        // Waits up to 2 s for the daemon to write its pid. A refused file leaves none, so the wait
        // then runs its full length.
        for (int i = 0; i < 200 && read_file(pid).empty(); ++i) usleep(10000);
        const int p = atoi(read_file(pid).c_str());
        // atoi() gives 0 for an empty file, and kill() with 0 would signal the test's own process
        // group; 1 is init.
        if (p > 1) {
            kill(p, SIGTERM);
            // Signal 0 only asks whether the process exists. The wait lets the old daemon leave
            // wlan0 before the next row starts another.
            for (int i = 0; i < 200 && kill(p, 0) == 0; ++i) usleep(10000);
        }
        // Output and status travel in one string, so the callers can search it for both the error
        // text and "status 0".
        return out + "status " + std::to_string(status);
    }
};

TEST_F(RealDaemons, WpaSupplicantReadsEveryStationFileInSandbox) {
    const std::string path = wifi.dir() + "wpa_supplicant.conf";
    for (const station_row& r : station_rows()) {
        SCOPED_TRACE(r.what);
        put_profiles(r.p);
        testing::internal::CaptureStdout();
        start_wifi_station();
        testing::internal::GetCapturedStdout();
        const std::string verdict = wpa_supplicant_reads(path);
        EXPECT_EQ(std::string::npos, verdict.find("Failed to read or parse configuration")) << verdict;
        EXPECT_NE(std::string::npos, verdict.find("status 0")) << verdict;
    }
    // The same 64 characters quoted, as written without the check: refused.
    write_file(path, head + wpa_block("ssid=\"A\"", "psk=\"" + hex64 + "\""));
    const std::string verdict = wpa_supplicant_reads(path);
    EXPECT_NE(std::string::npos, verdict.find("Failed to read or parse configuration")) << verdict;
}

TEST_F(RealDaemons, HostapdReadsTheFilledTemplateInSandbox) {
    const std::string path = wifi.dir() + "hostapd.conf";
    const std::string appliance_template = read_file("/tmpbox/hostapd.conf");
    // Without a placeholder nothing would be filled in, and the daemon would be reading the
    // appliance's file unchanged.
    ASSERT_TRUE(has_hostapd_placeholder(appliance_template));
    const std::pair<const char*, const char*> settings[] = {{"AP_Encoder", "40719263"}, {"Net\nwpa=0", hex64.c_str()}};
    for (const auto& v : settings) {
        // Put back for each round, since the round before has replaced the template with filled
        // text.
        write_file(path, appliance_template);
        config_system().wifi_hostap_essid.assign(v.first);
        config_system().wifi_hostap_psk.assign(v.second);
        write_hostapd_conf();
        // The status is collected but not compared: reaching the radio driver, and not a
        // successful start, shows that the whole file was parsed.
        int status = 0;
        const std::string out = test_command_output("/sandbox/real/hostapd " + path + " 2>&1", &status);
        EXPECT_EQ(std::string::npos, out.find("errors found in configuration file")) << out;
        EXPECT_EQ(std::string::npos, out.find("Line ")) << out;
        EXPECT_NE(std::string::npos, out.find("nl80211")) << "stops at the radio driver: " << out;
    }
}

TEST(Utf8, WellFormed) {
    // Only the form is judged: a lead byte announces how many continuation bytes follow, and
    // exactly that many must be there. Code point range and shortest form are not checked, so the
    // old five- and six-byte sequences pass.
    const std::pair<std::string, bool> rows[] = {
        {"", true},
        {"plain", true},
        {"\xe4\xb8\xad", true},
        {"\xc3\xa9t\xc3\xa9", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf8\x88\x80\x80\x80", true},       // five bytes: lead byte announces four
        {"\xfc\x84\x80\x80\x80\x80", true},   // six bytes
        {"\xc0\x80", true},                   // overlong forms are not refused
        {"Caf\xe9", false},                   // a Latin-1 byte
        {"\x80", false},                      // continuation where a lead byte belongs
        {"\xe4\xb8", false},                  // ends inside a sequence
        {"\xe4\x41\xad", false},              // announced byte of another form
        {"\xfe", false},
        {"\xff", false},
    };
    for (const auto& r : rows) EXPECT_EQ(r.second, is_valid_utf8(r.first.data(), r.first.size())) << r.first;
}

}  // namespace
