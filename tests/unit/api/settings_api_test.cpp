/*
 * Sends parameters to the web_manager handlers and checks what reaches the configuration in
 * memory, the saved settings file and the list of recorded commands. Table tests go back to
 * factory settings before each row, while the password, Wi-Fi and time server tests build on the
 * state left by earlier requests and depend on their order. A refused value mostly leaves the
 * reply at "succeed", so the stored value is what shows the refusal. Further tests cover pipeline
 * restarts, recorder requests, what is printed about refused secrets, the XML views and the
 * loading of a settings file.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/config_records.h"
#include "core/file_utils.h"
#include "core/pipeline.h"
#include "media/osd_overlay.h"
#include "api/web_api_output.h"
#include "outputs/record_control.h"
#include "outputs/record_disk.h"
#include "api/web_manager.h"
#include "platform/command_runner.h"
#include "unit/core/config_test_env.h"
#include "unit/device/wifi_test_env.h"
#include "unit/test_tools.h"

namespace {

using handler = bool (web_manager::*)(const std::string&, request_params, http_reply&, const std::string&,
                                      const std::string&, uint64_t, int, uint32_t);

// Describes a board by the two devices that decide whether the modem and Wi-Fi parameters are
// taken; the other facts keep their defaults.
board_facts facts(bool modem, bool wifi) {
    board_facts f;
    f.modem_present = modem;
    f.wlan0_present = wifi;
    return f;
}

// Factory settings in a temporary directory, every command recorded.
class SettingsApi : public ::testing::Test {
protected:
    explicit SettingsApi(const board_facts& f = facts(true, true)) : env(f), wifi(false) {}

    // Calls a handler through a member pointer, so one helper serves the set and the get handlers.
    // A handler that declines the path returns false and fails the test here.
    http_reply call(handler h, const char* path, const request_params& params) {
        http_reply reply;
        EXPECT_TRUE((server.*h)(path, params, reply, "", "", 1, 80, 0x7f000001));
        return reply;
    }
    // The set handlers answer with a plain word, "succeed", "failed" or a state, under the type
    // text/html. The word is returned for the caller to compare.
    std::string set(handler h, const char* path, const request_params& params) {
        http_reply r = call(h, path, params);
        EXPECT_EQ("text/html", r.first);
        return r.second;
    }
    // The daemons were stopped and, with Wi-Fi on, started again.
    bool wifi_restarted() {
        // A start line counts only after "killall hostapd" was seen, so one recorded earlier is
        // not taken for a restart.
        bool stopped = false;
        for (const std::string& l : runner->lines()) {
            if (l == "killall hostapd") stopped = true;
            if (stopped && (l == "ifconfig wlan0 up" || l == "./hostapd -B hostapd.conf")) return true;
        }
        // With Wi-Fi switched off or no device there is nothing to start again, so stopping alone
        // is the complete restart. The "access point off" row ends here; if Wi-Fi is on and no
        // start line followed, the result is false.
        return stopped && !(config_system().wifi_enable != 0u && config_system().wifi_dev_exist != 0u);
    }
    // The key's value in the saved settings file.
    std::string saved(const std::string& key) {
        // The line feed in the search keeps "ip" from matching inside "ap0_ip" or "additional_ip".
        std::string text = read_file(env.settings("duv.ini")), prefix = key + ":";
        size_t at = text.find("\n" + prefix);
        // The first line has no line feed before it and is compared separately. For the others the
        // position is moved from the line feed to the key, so both cases measure the value from
        // the same point.
        if (text.compare(0, prefix.size(), prefix) == 0) at = 0;
        else if (at != std::string::npos) ++at;
        // A missing line gives a marker of its own, so it is not confused with a key saved with an
        // empty value.
        if (at == std::string::npos) return "<absent>";
        size_t end = text.find('\n', at);
        return text.substr(at + prefix.size(), end - at - prefix.size());
    }

    // Members are built in this order and destroyed in reverse. The server comes last, so the
    // temporary settings and the recording runner are there before it and outlive it.
    config_test_env env;
    scoped_recording_runner runner;
    wifi_test_env wifi;
    web_manager server{false};
};

// The names in params are request parameters and those in expect are settings keys. They often
// differ: "txt" is stored as "g0_s0_osd0_txt" when no stream or area is chosen.
struct row {
    const char* what;
    request_params params;
    std::vector<std::pair<std::string, std::string>> expect;  // key, stored and saved value
};

// Adds the loop for tables in which each row is a request of its own.
class SettingsRows : public SettingsApi {
public:
    void rows(handler h, const char* path, const std::vector<row>& table) {
        for (const row& r : table) {
            SCOPED_TRACE(std::string(path) + ": " + r.what);
            // Going back to the defaults makes a refused value visible, because the key then shows
            // its factory value and not the result of an earlier row.
            config_set_defaults();
            EXPECT_EQ("succeed", set(h, path, r.params));
            for (const auto& e : r.expect) {
                // Memory and file are checked separately: a setting that is stored but not saved
                // would be lost at the next start, and this would show it.
                EXPECT_EQ(e.second, stored(e.first)) << e.first;
                EXPECT_EQ(e.second, saved(e.first)) << e.first << " in duv.ini";
            }
        }
    }
};

// The longest text that the host name, password and service name accept, and one character more.
const std::string h127(127, 'h'), h128(128, 'h');

// Values out of range are not treated alike, so the rules cannot be merged into one clamp. A ttl
// of 0 becomes 1, but 256 becomes 128 and not 255; a buffer of 30000000 is cut to 20971520; port 0
// leaves 8086. Each parameter is judged alone, so a bad dns1 does not undo a good dns0. A mac with
// dashes is stored with colons.
TEST_F(SettingsRows, SystemSettings) {
    rows(&web_manager::set_sys, "/set_sys",
         {
             {"ttl 0", {{"udp_ttl", "0"}}, {{"udp_ttl", "1"}}},
             {"ttl 256", {{"udp_ttl", "256"}}, {{"udp_ttl", "128"}}},
             {"ttl 255", {{"udp_ttl", "255"}}, {{"udp_ttl", "255"}}},
             {"buffer 0", {{"udp_sock_buf_size", "0"}}, {{"udp_sock_buf_size", "1048576"}}},
             {"buffer too big", {{"rtsp_udp_sock_buf_size", "30000000"}}, {{"rtsp_udp_sock_buf_size", "20971520"}}},
             {"srt latency", {{"srt_latency", "20000"}}, {{"srt_latency", "10000"}}},
             {"ports", {{"http_port", "0"}, {"rtsp_port", "65500"}}, {{"http_port", "8086"}, {"rtsp_port", "65500"}}},
             {"ts over rtsp bool", {{"ts_over_rtsp", "7"}}, {{"ts_over_rtsp", "1"}}},
             {"dns", {{"dns0", "8.8.8.8"}, {"dns1", "8.8.8"}}, {{"dns0", "8.8.8.8"}, {"dns1", "192.168.1.1"}}},
             {"language french", {{"language", "French"}}, {{"language", "chinese"}}},
             {"language english", {{"language", "english"}}, {{"language", "english"}}},
             {"hostname 127", {{"hostname", h127}}, {{"hostname", h127}}},
             {"hostname 128", {{"hostname", h128}}, {{"hostname", "Encoder_6460"}}},
             {"hostname option", {{"hostname", "-unit"}}, {{"hostname", "Encoder_6460"}}},
             {"hostname line break", {{"hostname", "a\nip:1.2.3.4"}}, {{"hostname", "Encoder_6460"}}},
             {"mac dashes", {{"mac", "aa-bb-cc-dd-ee-ff"}}, {{"mac", "aa:bb:cc:dd:ee:ff"}}},
             {"mac five pairs", {{"mac", "aa:bb:cc:dd:ee"}}, {{"mac", "26:FA:8F:8C:19:3C"}}},
             {"address", {{"ip", "10.0.0.9"}, {"netmask", "255.0.0.0"}, {"gateway", "10.0.0.256"}},
              {{"ip", "10.0.0.9"}, {"netmask", "255.0.0.0"}, {"gateway", "192.168.1.1"}}},
             {"dhcp and alias", {{"dhcp_enable", "3"}, {"additional_enable", "2"}, {"additional_ip", "x"}},
              {{"dhcp_enable", "1"}, {"additional_enable", "1"}, {"additional_ip", "0.0.0.0"}}},
         });
}

// The steps form a chain, as each one needs the password that the step before it left behind.
TEST_F(SettingsApi, PasswordChange) {
    // The right old password without a new one is a success that changes nothing.
    EXPECT_EQ("succeed", set(&web_manager::set_sys, "/set_sys", {{"old_password", "daviv"}}));
    EXPECT_EQ("daviv", stored("html_password"));
    // A wrong old password: "failed", the rest of the request still stored.
    EXPECT_EQ("failed", set(&web_manager::set_sys, "/set_sys",
                            {{"old_password", "nope"}, {"html_password", "x"}, {"language", "english"}}));
    EXPECT_EQ("daviv", stored("html_password"));
    EXPECT_EQ("english", saved("language"));
    // A new password the store refuses is a change not made.
    EXPECT_EQ("failed", set(&web_manager::set_sys, "/set_sys", {{"old_password", "daviv"}, {"html_password", "a\x01"}}));
    EXPECT_EQ("failed", set(&web_manager::set_sys, "/set_sys", {{"old_password", "daviv"}, {"html_password", h128}}));
    EXPECT_EQ("daviv", stored("html_password"));
    // From here on the old password is the one of 127 characters, the longest that is accepted.
    EXPECT_EQ("succeed", set(&web_manager::set_sys, "/set_sys", {{"old_password", "daviv"}, {"html_password", h127}}));
    EXPECT_EQ(h127, saved("html_password"));
    // The empty password (the request parser never passes one; the handler takes it).
    EXPECT_EQ("succeed", set(&web_manager::set_sys, "/set_sys", {{"old_password", h127}, {"html_password", ""}}));
    EXPECT_EQ("", stored("html_password"));
}

// The requests follow one another without a reset, so the later checks start from the values set
// before.
TEST_F(SettingsApi, ModemGroup) {
    set(&web_manager::set_sys, "/set_sys", {{"g4_apn", "internet"}, {"g4_username", "u"}, {"g4_password", "p"}});
    EXPECT_EQ("internet", saved("g4_apn"));
    EXPECT_EQ("p", saved("g4_password"));
    set(&web_manager::set_sys, "/set_sys", {{"g4_username", "0"}, {"g4_password", "q"}, {"g4_apn", "0"}});
    // A "0" stands for an empty value. Clearing the user name clears the password as well,
    // although the same request sends "q" for it.
    EXPECT_EQ("", saved("g4_username"));
    EXPECT_EQ("", saved("g4_password"));
    EXPECT_EQ("", saved("g4_apn"));
    set(&web_manager::set_sys, "/set_sys", {{"g4_apn", "a\"b"}, {"g4_username", "u\x7f"}});
    // A quote and the character 0x7f are refused. Both keys were emptied by the request before, so
    // they stay empty.
    EXPECT_EQ("", stored("g4_apn"));
    EXPECT_EQ("", stored("g4_username"));
}

// The same fixture for a board with neither modem nor Wi-Fi.
class SettingsWithoutDevices : public SettingsApi {
public:
    SettingsWithoutDevices() : SettingsApi(facts(false, false)) {}
};

// Parameters for a device the board lacks are passed over without an error, and the rest of the
// request is still carried out: udp_ttl is saved as 9.
TEST_F(SettingsWithoutDevices, ModemAndWifiGroupsIgnored) {
    EXPECT_EQ("succeed", set(&web_manager::set_sys, "/set_sys",
                             {{"g4_apn", "internet"}, {"wifi_enable", "1"}, {"wifi_essid", "x"}, {"udp_ttl", "9"}}));
    EXPECT_EQ("", saved("g4_apn"));
    EXPECT_EQ("0", saved("wifi_enable"));
    EXPECT_EQ("", saved("ap0_essid"));
    EXPECT_EQ("9", saved("udp_ttl"));
    // Ignored Wi-Fi parameters must not touch the daemons either.
    EXPECT_TRUE(runner->lines().empty());
}

// Like row, with the expected restart added. An empty expect list means that the restart alone is
// checked.
struct wifi_row {
    const char* what;
    request_params params;
    bool restart;
    std::vector<std::pair<std::string, std::string>> expect;
};

// The rows run in sequence without a reset, so their order matters. "Same bssid again" is
// unchanged because the row before stored it, and the refused station key leaves "secret12" from
// the "index 5" row until the last row empties it. A restart belongs to a change that affects the
// running network: a new address in profile 0 causes one, in profile 1 it does not.
TEST_F(SettingsApi, WifiProfilesAndRestarts) {
    // A WPA key is a passphrase of 8 to 63 characters or exactly 64 hex digits. Both strings have
    // 64 characters, but only the one made of "a" is hex.
    const std::string hex64(64, 'a'), text64(64, 'z');
    const wifi_row rows[] = {
        {"nothing changed", {{"wifi_index", "0"}, {"udp_ttl", "5"}}, false, {{"udp_ttl", "5"}}},
        {"access point off", {{"wifi_enable", "0"}}, true, {{"wifi_enable", "0"}}},
        {"access point on", {{"wifi_enable", "1"}}, true, {{"wifi_enable", "1"}}},
        {"psk of 7 refused", {{"wifi_hostap_psk", "1234567"}}, false, {{"wifi_hostap_psk", "40719263"}}},
        {"psk of 64 non-hex refused", {{"wifi_hostap_psk", text64}}, false, {{"wifi_hostap_psk", "40719263"}}},
        {"psk of 64 hex", {{"wifi_hostap_psk", hex64}}, true, {{"wifi_hostap_psk", hex64}}},
        {"channel 162 refused", {{"wifi_hostap_channel", "162"}}, false, {}},
        {"index 5 writes profile 0", {{"wifi_index", "5"}, {"wifi_essid", "Home"}, {"wifi_psk", "secret12"}}, true,
         {{"ap0_essid", "Home"}, {"ap0_psk", "secret12"}}},
        {"profile 1 address: no restart", {{"wifi_index", "1"}, {"wifi_ip", "10.1.1.2"}, {"wifi_essid", "Work"}}, false,
         {{"ap1_ip", "10.1.1.2"}, {"ap1_essid", "Work"}, {"ap1_psk", ""}}},
        {"profile 0 address: restart", {{"wifi_ip", "10.1.1.3"}}, true, {{"ap0_ip", "10.1.1.3"}}},
        {"profile 2 without a name is removed", {{"wifi_index", "2"}}, false, {{"ap2_essid", ""}, {"ap2_psk", ""}}},
        {"bssid with dashes", {{"wifi_bssid", "00-11-22-33-44-55"}}, true, {{"ap0_bssid", "00:11:22:33:44:55"}}},
        {"same bssid again", {{"wifi_bssid", "00:11:22:33:44:55"}}, false, {}},
        {"station psk of 64 non-hex refused", {{"wifi_essid", "Home"}, {"wifi_psk", text64}}, false,
         {{"ap0_psk", "secret12"}}},
        {"essid without psk empties the key", {{"wifi_essid", "Home"}}, false, {{"ap0_psk", ""}}},
    };
    // Gives profile 2 a name first, so that the removal row has something to remove.
    config_system().profiles[2].essid.assign("Old");
    for (const wifi_row& r : rows) {
        SCOPED_TRACE(r.what);
        runner->clear();
        EXPECT_EQ("succeed", set(&web_manager::set_sys, "/set_sys", r.params));
        EXPECT_EQ(r.restart, wifi_restarted());
        // No restart means no command at all; stopping the daemons without starting them again
        // would fail here.
        if (!r.restart) {
            EXPECT_TRUE(runner->lines().empty());
        }
        for (const auto& e : r.expect) EXPECT_EQ(e.second, saved(e.first)) << e.first;
    }
}

// Compares the complete sequence for access point mode. The old daemons are stopped and the old
// lease file removed before hostapd starts, and the interface has its address before the DHCP
// server is started on it.
TEST_F(SettingsApi, WifiRestartOrder) {
    set(&web_manager::set_sys, "/set_sys", {{"wifi_ap_mode", "1"}});
    std::vector<std::string> want = {"killall udhcpd", "killall hostapd", "killall wpa_supplicant",
                                     "rm /tmpbox/wlan0_dhcp_ip"};
    want.insert(want.end(), {"./hostapd -B hostapd.conf", "ifconfig wlan0 192.168.8.8", "udhcpd -fS /tmpbox/udhcpd.conf &"});
    EXPECT_EQ(want, runner->lines());
}

// Several settings depend on each other. An interlaced_only_bottom of 2 is stored as 1 with
// field_to_frame 1, while 0 and 1 force field_to_frame to 0 and 5 leaves both as sent. Asking for
// audio only and video only together turns both off. Some limits clamp, as ts_once 1 becomes 3 and
// 200 becomes 128, while others keep the old value, as a file split of 59 leaves 1800.
TEST_F(SettingsRows, AdvancedSettings) {
    // The quantiser window starts at 5 to 42, and max_qp is settled before min_qp is compared with
    // it. With 35 and 30, the 30 is stored and 35 is then refused, so 5 stays. With 35 and 60, the
    // 60 is refused and 35 is accepted because it lies below the stored 42. Sent alone, 36 is
    // refused although it is below 42, so min_qp has a limit of its own.
    rows(&web_manager::set_adv, "/set_adv",
         {
             {"field 2", {{"interlaced_only_bottom", "2"}, {"field_to_frame", "0"}},
              {{"interlaced_only_bottom", "1"}, {"field_to_frame", "1"}}},
             {"field 0", {{"interlaced_only_bottom", "0"}, {"field_to_frame", "1"}},
              {{"interlaced_only_bottom", "0"}, {"field_to_frame", "0"}}},
             {"field 1", {{"interlaced_only_bottom", "1"}, {"field_to_frame", "1"}},
              {{"interlaced_only_bottom", "1"}, {"field_to_frame", "0"}}},
             {"field 5 keeps both", {{"interlaced_only_bottom", "5"}, {"field_to_frame", "1"}},
              {{"interlaced_only_bottom", "5"}, {"field_to_frame", "1"}}},
             {"only rule", {{"audio_only", "1"}, {"video_only", "1"}}, {{"audio_only", "0"}, {"video_only", "0"}}},
             {"audio only", {{"audio_only", "3"}}, {{"audio_only", "1"}, {"video_only", "0"}}},
             {"ts_once 1", {{"ts_once", "1"}}, {{"ts_once", "3"}}},
             {"ts_once 200", {{"ts_once", "200"}}, {{"ts_once", "128"}}},
             {"pmt pid", {{"ts_pmt_start_pid", "15"}, {"ts_start_pid", "3840"}},
              {{"ts_pmt_start_pid", "480"}, {"ts_start_pid", "3840"}}},
             {"pmt pid 7936", {{"ts_pmt_start_pid", "7936"}}, {{"ts_pmt_start_pid", "7936"}}},
             {"hls limits", {{"hls_splitter_time", "2"}, {"hls_buffer_number", "20"}},
              {{"hls_buffer_number", "20"}}},
             {"service texts", {{"ts_service_name", "News & <more>"}, {"ts_service_provider", "a\nb"}},
              {{"ts_service_name", "News & <more>"}}},
             {"service name too long", {{"ts_service_name", h128}}, {{"ts_service_name", "Live"}}},
             {"sap 2", {{"sap_enable", "2"}}, {{"sap_enable", "0"}}},
             {"file split 59", {{"file_split_time", "59"}}, {{"file_split_time", "1800"}}},
             {"file split 60", {{"file_split_time", "60"}}, {{"file_split_time", "60"}}},
             {"max_qp equal to min", {{"max_qp", "5"}}, {{"max_qp", "42"}}},
             {"max_qp alone above min", {{"max_qp", "6"}}, {{"max_qp", "6"}}},
             {"min_qp above the stored max", {{"min_qp", "35"}, {"max_qp", "30"}}, {{"min_qp", "5"}, {"max_qp", "30"}}},
             {"window moved together", {{"min_qp", "30"}, {"max_qp", "45"}}, {{"min_qp", "30"}, {"max_qp", "45"}}},
             {"min_qp not below a refused max", {{"min_qp", "35"}, {"max_qp", "60"}}, {{"min_qp", "35"}, {"max_qp", "42"}}},
             {"min_qp 36", {{"min_qp", "36"}}, {{"min_qp", "5"}}},
             {"restart time 1440", {{"schedule_restart_time", "1440"}}, {{"schedule_restart_time", "180"}}},
             {"drop threshold 49", {{"net_packet_drop_threshold", "49"}}, {{"net_packet_drop_threshold", "5000"}}},
             {"private chunk 0", {{"udp_private_package_size", "0"}}, {{"udp_private_package_size", "1400"}}},
             {"private chunk 65484", {{"udp_private_package_size", "65484"}}, {{"udp_private_package_size", "1400"}}},
             {"private chunk 65483", {{"udp_private_package_size", "65483"}}, {{"udp_private_package_size", "65483"}}},
             {"hosts", {{"remserial_remote_server", "-x"}, {"frp_server_addr", "frp.example.com"}},
              {{"remserial_remote_server", "192.168.1.169"}, {"frp_server_addr", "frp.example.com"}}},
             {"switches", {{"http_no_auth", "9"}, {"onvif_enable", "0"}, {"vo_intf_sync", "-3"}},
              {{"http_no_auth", "1"}, {"onvif_enable", "0"}, {"vo_intf_sync", "-3"}}},
         });
}

// The pair is corrected on each call of the handler, not just when its parameters are sent. The
// values are put in place directly and an empty request turns 2 and 0 into 1 and 1.
TEST_F(SettingsApi, FieldRuleAppliesWithoutItsParameters) {
    raw_store("interlaced_only_bottom", "2");
    raw_store("field_to_frame", "0");
    set(&web_manager::set_adv, "/set_adv", {});
    EXPECT_EQ("1", saved("interlaced_only_bottom"));
    EXPECT_EQ("1", saved("field_to_frame"));
}

// A POSIX TZ string counts hours west of UTC, so the sign is turned round: zone 8 gives "UTC-8:00"
// and zone -12 gives "UTC+12:00". The refused -13 leaves both the setting and the environment at
// 8.
TEST_F(SettingsApi, TimeZoneAndNtp) {
    set(&web_manager::set_adv, "/set_adv", {{"time_zone", "8"}});
    EXPECT_STREQ("UTC-8:00", getenv("TZ"));
    set(&web_manager::set_adv, "/set_adv", {{"time_zone", "-13"}});
    EXPECT_EQ("8", saved("time_zone"));
    EXPECT_STREQ("UTC-8:00", getenv("TZ"));
    set(&web_manager::set_adv, "/set_adv", {{"time_zone", "-12"}});
    EXPECT_STREQ("UTC+12:00", getenv("TZ"));
    // The environment belongs to the whole process, so the variable is removed before it can shift
    // local times in later tests.
    unsetenv("TZ");

    // ntpd starts only with a usable server; "/set_adv" restarts it whenever
    // ntp_enable is stored.
    auto started = [&] {
        std::vector<std::string> out;
        // With position 0, rfind() can match at the start of the line only, so a command that
        // merely contains the name, such as one that stops ntpd, is not counted.
        for (const std::string& l : runner->lines())
            if (l.rfind("ntpd ", 0) == 0) out.push_back(l);
        return out;
    };
    runner->clear();
    set(&web_manager::set_adv, "/set_adv", {{"ntp_server", "0"}, {"ntp_enable", "1"}});
    // A server of "0" empties the name, and without a server the ntp_enable of 1 from the same
    // request is saved as 0.
    EXPECT_EQ("", saved("ntp_server"));
    EXPECT_EQ("0", saved("ntp_enable"));
    EXPECT_TRUE(started().empty());
    set(&web_manager::set_adv, "/set_adv", {{"ntp_server", "-p.example"}, {"ntp_enable", "1"}});
    // A name that begins with a dash would be read as an option by ntpd. It is refused, so the
    // name stays empty as the request before left it.
    EXPECT_EQ("", saved("ntp_server"));
    EXPECT_TRUE(started().empty());
    set(&web_manager::set_adv, "/set_adv", {{"ntp_server", "ntp.example.org"}, {"ntp_enable", "1"}});
    EXPECT_EQ("ntp.example.org", saved("ntp_server"));
    EXPECT_EQ("1", saved("ntp_enable"));
    // The runner was last cleared before the first of these three requests, so the single line
    // also proves that the two unusable servers started nothing.
    EXPECT_EQ(started(), std::vector<std::string>{"ntpd -p ntp.example.org &"});
    runner->clear();
    set(&web_manager::set_adv, "/set_adv", {{"ntp_enable", "2"}});
    // A value of 2 is stored as 0 and runs no command.
    EXPECT_EQ("0", saved("ntp_enable"));
    EXPECT_TRUE(runner->lines().empty());
}

TEST_F(SettingsApi, VgaAutoAdjustCallsTheHookOnly) {
    std::string before = read_file(env.settings("duv.ini"));
    // Saves once so that the comparison starts from a complete file. Both requests must then leave
    // it the same byte for byte.
    config_save();
    before = read_file(env.settings("duv.ini"));
    set(&web_manager::set_adv, "/set_adv", {{"vga_auto_adjust", "1"}});
    EXPECT_EQ(before, read_file(env.settings("duv.ini")));
    set(&web_manager::set_adv, "/set_adv", {{"vga_auto_adjust", "2"}});
    EXPECT_EQ(before, read_file(env.settings("duv.ini")));
}

// The request names carry no source; venc_input 1 selects the sdi record, and without it the hdmi
// record is written. The first two rows also check that the other record keeps its width of 3840.
// A frame rate of 0 gives 60, and crop_x is accepted up to 4096, while 4097 gives 0.
TEST_F(SettingsRows, InputSettings) {
    rows(&web_manager::set_input, "/set_input",
         {
             {"sdi record", {{"venc_input", "1"}, {"vi_cap_width", "1280"}},
              {{"g0_vi_sdi_cap_width", "1280"}, {"g0_vi_hdmi_cap_width", "3840"}}},
             {"hdmi record", {{"vi_cap_width", "1280"}},
              {{"g0_vi_hdmi_cap_width", "1280"}, {"g0_vi_sdi_cap_width", "3840"}}},
             {"limits", {{"vi_cap_width", "3840"}, {"vi_cap_framerate", "0"}, {"rotate", "4"}, {"crop_x", "4097"}},
              {{"g0_vi_hdmi_cap_width", "3840"}, {"g0_vi_hdmi_cap_framerate", "60"}, {"g0_vi_hdmi_rotate", "0"},
               {"g0_vi_hdmi_crop_x", "0"}}},
             {"accepted", {{"vi_cap_height", "1200"}, {"crop_x", "4096"}, {"monochrome", "1"}, {"flip_mirror", "3"}},
              {{"g0_vi_hdmi_cap_height", "1200"}, {"g0_vi_hdmi_crop_x", "4096"}, {"g0_vi_hdmi_monochrome", "1"},
               {"g0_vi_hdmi_flip_mirror", "3"}}},
             {"sample rate 7999", {{"ai_samplerate", "7999"}}, {{"g0_ai_samplerate", "48000"}}},
             {"sample rate 8000", {{"ai_samplerate", "8000"}}, {{"g0_ai_samplerate", "8000"}}},
         });
}

// Separates the settings that need a restart from those taken over while the pipeline runs.
TEST_F(SettingsApi, InputRestartsThePipelineOsdDoesNot) {
    // The flag is set by hand to stand for a running pipeline. A restart request shows as the flag
    // going back to false.
    pipeline_running() = true;
    set(&web_manager::set_osd, "/set_osd", {{"txt", "x"}});
    EXPECT_TRUE(pipeline_running());
    EXPECT_TRUE(osd_overlay::instance().rebuild_pending());  // areas rebuilt at the next frame
    set(&web_manager::set_adv, "/set_adv", {{"udp_private_package_size", "1000"}});
    EXPECT_TRUE(pipeline_running());
    set(&web_manager::set_input, "/set_input", {});
    // Input settings stop the pipeline even when the request carries no parameter.
    EXPECT_FALSE(pipeline_running());
}

// Channel numbers are clamped: area 7 becomes 2, stream -1 becomes 0 and stream 3 becomes 1. Font
// sizes are clamped to 8 and 72, but an alpha of 300 or of -1 gives 200. The colour 15856113 is
// 0xF1F1F1; as a text colour it is stored as 0xF2F2F2, one step up in each channel, while the
// background keeps it. The line break row looks at "ip" because such a text would otherwise add an
// "ip:" line to the settings file.
TEST_F(SettingsRows, OsdSettings) {
    rows(&web_manager::set_osd, "/set_osd",
         {
             {"area 7 is area 2", {{"osd_chn", "7"}, {"enc_chn", "-1"}, {"x", "-5"}}, {{"g0_s0_osd2_x", "0"}}},
             {"alpha 300", {{"enc_chn", "3"}, {"alpha", "300"}}, {{"g0_s1_osd0_alpha", "200"}}},
             {"alpha -1", {{"alpha", "-1"}, {"font_size", "100"}}, {{"g0_s0_osd0_alpha", "200"}, {"g0_s0_osd0_font_size", "72"}}},
             {"font 4", {{"font_size", "4"}}, {{"g0_s0_osd0_font_size", "8"}}},
             {"key colour", {{"color", "15856113"}, {"bcolor", "15856113"}},
              {{"g0_s0_osd0_color", "15921906"}, {"g0_s0_osd0_bcolor", "15856113"}}},
             {"logo path refused", {{"bmp", "../duv.ini"}}, {{"g0_s0_osd0_bmp", "logo1.bmp"}}},
             {"logo name", {{"bmp", "logo7.bmp"}}, {{"g0_s0_osd0_bmp", "logo7.bmp"}}},
             {"text with a line break", {{"txt", "a\nip:1.1.1.1"}}, {{"ip", "192.168.1.168"}}},
             {"text 255", {{"txt", std::string(255, 't')}}, {{"g0_s0_osd0_txt", std::string(255, 't')}}},
         });
    // The last row left a text of 255 characters. The defaults are restored so that the refused
    // text of 256 is compared with the factory text.
    config_set_defaults();
    std::string before = stored("g0_s0_osd0_txt");
    set(&web_manager::set_osd, "/set_osd", {{"txt", std::string(256, 't')}});
    EXPECT_EQ(before, stored("g0_s0_osd0_txt"));
}

// "/set_time" and "/set_misc" are one handler: the clock through the command
// runner, the recorder's requests, the deletion of recordings, the serial
// command lists.
TEST_F(SettingsApi, TimeAndMiscRequests) {
    char dir[] = "/tmp/settings_api_disk_XXXXXX";
    // An assertion that ends the test, because the steps below create and delete files in this
    // directory.
    ASSERT_NE(mkdtemp(dir), nullptr);
    // File names are appended directly to the directory, so it has to end with a slash.
    const std::string disk = std::string(dir) + "/";
    set_record_disk_dir(disk);
    const std::string recording = disk + "20240102_030405.ts";
    // The recorder control is shared by the process, so its values persist from the first path to
    // the second; the request loop therefore clears the pending marks itself.
    record_control& rc = record_control::instance();
    for (const char* path : {"/set_time", "/set_misc"}) {
        SCOPED_TRACE(path);
        // The clock: nothing up to 1200000000; 2008 is too early for "date
        // -s" but reaches the hardware clock; 2023 sets both.
        runner->clear();
        EXPECT_EQ("succeed", set(&web_manager::set_misc, path, {{"sync_time", "1200000000"}}));
        EXPECT_TRUE(runner->lines().empty());
        EXPECT_EQ("succeed", set(&web_manager::set_misc, path, {{"sync_time", "1200000001"}}));
        EXPECT_EQ(runner->lines(), std::vector<std::string>{"hwclock -w --utc"});
        runner->clear();
        EXPECT_EQ("succeed",
                  set(&web_manager::set_misc, path, {{"sync_time", "1700000000"}, {"file_record", "1"}, {"tty_cmd", "3"}}));
        // Ends the test if the count is wrong, since the next checks index both lines.
        ASSERT_EQ(runner->lines().size(), 2u);
        // 1700000000 is 14 November 2023, 22:13:20 UTC, which is already the 15th in zones further
        // east. The comparison stops before the last digit of the day and so holds in either case.
        EXPECT_EQ(runner->lines()[0].rfind("date -s 2023.11.1", 0), 0u) << runner->lines()[0];
        EXPECT_EQ(runner->lines()[1], "hwclock -w --utc");
        EXPECT_EQ(rc.record_value.load(), 1);

        // Recorder requests, taken by its thread later.
        struct {
            // Each entry refers to the field its request must set. A value that is not 0 counts as
            // 1, and every 0 follows a 1 for the same field, so the second request has a change to
            // make.
            const char* name;
            const char* value;
            std::atomic<int32_t>& field;
            int32_t want;
        } requests[] = {{"file_record", "5", rc.record_value, 1},
                        {"file_record", "0", rc.record_value, 0},
                        {"mount_disk", "2", rc.mount_value, 1},
                        {"mount_disk", "0", rc.mount_value, 0}};
        for (auto& r : requests) {
            // Both marks are cleared so that their sum must be exactly 1 afterwards: the request
            // was registered once, and not also for the other field.
            rc.record_pending = 0;
            rc.mount_pending = 0;
            EXPECT_EQ("succeed", set(&web_manager::set_misc, path, {{r.name, r.value}}));
            EXPECT_EQ(r.field.load(), r.want) << r.name << "=" << r.value;
            EXPECT_EQ(rc.record_pending.load() + rc.mount_pending.load(), 1) << r.name;
        }

        // Deleting recordings: only on 1, and only the recorder's own names.
        write_file(recording, "ts");
        // A file that does not follow the recorder's naming by date and time. It has to survive
        // the deletion.
        write_file(disk + "notes.txt", "keep");
        EXPECT_EQ("succeed", set(&web_manager::set_misc, path, {{"rm_record_file", "0"}}));
        EXPECT_EQ(access(recording.c_str(), F_OK), 0);
        EXPECT_EQ("succeed", set(&web_manager::set_misc, path, {{"rm_record_file", "1"}}));
        EXPECT_NE(access(recording.c_str(), F_OK), 0);
        EXPECT_EQ(access((disk + "notes.txt").c_str(), F_OK), 0);

        // Serial command lists: learning, state and the slot rules.
        const struct {
            // The order counts: type 2 asks about index 3 right after type 1 was sent for it and
            // is told "is studying". Index 20 is treated differently by the two types, as it fails
            // for type 2 and succeeds for type 1.
            const char* type;
            const char* index;
            const char* reply;
        } tty[] = {{"1", "3", "succeed"}, {"2", "3", "is studying"}, {"2", "20", "failed"},
                   {"2", "25", "failed"}, {"1", "20", "succeed"}};
        for (const auto& t : tty)
            EXPECT_EQ(t.reply, set(&web_manager::set_misc, path, {{"tty_cmd", t.type}, {"index", t.index}}))
                << t.type << " " << t.index;
    }
    // The directory is a setting for the whole process, so it is put back for the tests that
    // follow.
    set_record_disk_dir("/tmpbox/disk/");
    // rmdir() needs an empty directory. The handler has already deleted the recording, so the note
    // is the last file in it.
    unlink((disk + "notes.txt").c_str());
    rmdir(dir);
}

// Sends secrets that will be refused and captures what is printed about them. The shared beginning
// "Secret-" lets one search find any of them, even if cut short after it.
TEST_F(SettingsApi, RefusedValuesAreNamedNeverPrinted) {
    const std::string secret = "Secret-" + std::string(60, 'q');  // 67 characters: too long for a WPA key
    // Text still buffered from earlier output would otherwise land in the capture. The second
    // flush, before the capture is read, brings in what the handlers have printed.
    fflush(stdout);
    testing::internal::CaptureStdout();
    set(&web_manager::set_sys, "/set_sys",
        {{"wifi_hostap_psk", secret}, {"old_password", "daviv"}, {"html_password", secret + "\x01"},
         {"g4_password", secret + "\""}, {"g4_username", "user"}, {"udp_ttl", "9"}});
    http_reply reply;
    web_set_output("/set_output", {{"srt_key", secret}, {"restart", "0"}}, reply, "", "", 1, 80, 0);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string::npos, out.find("Secret-")) << out;
    for (const char* line : {"wifi_hostap_psk: value refused\n", "html_password: value refused\n",
                             "g4_password: value refused\n", "srt_key: value refused\n"}) {
        // Each refusal must be reported by name exactly once, so the search is repeated from
        // behind the first match.
        size_t at = out.find(line);
        EXPECT_NE(std::string::npos, at) << line << out;
        EXPECT_EQ(std::string::npos, out.find(line, at + 1)) << "twice: " << line;
    }
    // The refused secrets do not stop the rest of the request.
    EXPECT_EQ("9", stored("udp_ttl"));
}

TEST_F(SettingsApi, GetViewsAreWellFormed) {
    if (system("command -v xmllint > /dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";
    // A name with markup characters makes the Wi-Fi view fail the parser if it is printed without
    // escaping.
    config_system().wifi_hostap_essid.assign("a<b&c");
    char name[] = "/tmp/settings_view_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; each view is written to the file by name.
    close(fd);
    const std::pair<handler, const char*> views[] = {
        {&web_manager::get_sys, "<sys>\r\n"},   {&web_manager::get_adv, "<adv>\r\n"},
        {&web_manager::get_input, "<input>\r\n"}, {&web_manager::get_osd, "<osd>\r\n"},
        {&web_manager::get_wifi, "<wifi>\r\n"},
    };
    for (const auto& v : views) {
        // The area number 9 is out of range and must still give a complete document. Views that
        // have no channels get the same parameters.
        http_reply r = call(v.first, "/get", {{"enc_chn", "1"}, {"osd_chn", "9"}});
        EXPECT_EQ("text/xml", r.first);
        const std::string head = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") + v.second;
        EXPECT_EQ(head, r.second.substr(0, head.size()));
        write_file(name, r.second);
        int status = 0;
        // xmllint returns a status other than 0 for a document that is not well formed. Its
        // messages are joined to the output so that a failure shows the reason.
        std::string messages = test_command_output(std::string("xmllint --noout ") + name + " 2>&1", &status);
        EXPECT_EQ(0, status) << v.second << messages;
    }
    remove(name);
}

// Values from an edited file go through the same rules as those from a request. Refused ones give
// the factory value, and addresses with dashes or blanks are rewritten with colons.
TEST_F(SettingsApi, SettingsFileValuesGetTheSameChecks) {
    config_test_env::put(env.settings("duv.ini"),
                         "hostname:-evil\nmac:aa-bb-cc-dd-ee-ff\nap0_bssid:00 11 22 33 44 55\n"
                         "udp_private_package_size:0\nntp_server:-p\nwifi_hostap_psk:" + std::string(64, 'z') + "\n");
    ASSERT_EQ(0, config_load());
    EXPECT_EQ("Encoder_6460", stored("hostname"));
    EXPECT_EQ("aa:bb:cc:dd:ee:ff", stored("mac"));
    EXPECT_EQ("00:11:22:33:44:55", stored("ap0_bssid"));
    EXPECT_EQ("1400", stored("udp_private_package_size"));
    EXPECT_EQ("pool.ntp.org", stored("ntp_server"));
    EXPECT_EQ("40719263", stored("wifi_hostap_psk"));
    // Loading a second time must leave the file unchanged, so the corrected values have to be ones
    // that the checks accept as they are.
    std::string first = read_file(env.settings("duv.ini"));
    ASSERT_EQ(0, config_load());
    EXPECT_EQ(first, read_file(env.settings("duv.ini")));
}

}  // namespace
