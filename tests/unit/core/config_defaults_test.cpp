/*
 * Checks the values the configuration holds after its defaults are set. A config_test_env is built
 * from board_facts, and the tests then read the global records through config_system and
 * config_stream. Identity values such as MAC, host name and access point name follow from the
 * device identifier, and the Wi-Fi and modem switches from what the board reports. The stream
 * values are fixed or derived from the stream number. One test calls config_set_defaults directly
 * to see what it leaves alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/config_records.h"
#include "platform/sim/board_facts.h"
#include "unit/core/config_test_env.h"

namespace {

// The MAC is filled in even when wlan0 is absent, so a test can show that it is then ignored.
board_facts facts(const std::string& id, bool wlan0, bool modem) {
    board_facts f;
    f.device_id = id;
    f.wlan0_present = wlan0;
    f.wlan0_mac = "02:11:22:33:44:55";
    f.modem_present = modem;
    return f;
}

struct unit_case {
    const char* name;
    board_facts facts;
    const char* mac;
    uint32_t unit_index;
    const char* hostname;
    const char* essid;
};

// With an identifier, the last two MAC bytes hold the unit index: 19:3C is 0x193C, or 6460, and
// 00:07 is 7. Without one, a fixed MAC is used and the index is 0 whatever that MAC ends in. Index
// 0 adds no suffix to the names.
TEST(ConfigDefaults, UnitIdentity) {
    const unit_case cases[] = {
        {"no identifier", facts("", false, false), "26:99:63:1f:9c:33", 0, "Encoder", "AP_Encoder"},
        {"unit 7", facts("unit-1508000", false, false), "26:0A:E8:92:00:07", 7, "Encoder_7", "AP_Encoder_7"},
        {"unit 0 has no suffix", facts("unit-1598100", false, false), "26:CA:DD:19:00:00", 0, "Encoder",
         "AP_Encoder"},
        {"simulated board", board_facts(), "26:FA:8F:8C:19:3C", 6460, "Encoder_6460", "AP_Encoder_6460"},
    };
    for (const unit_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so the records reflect this row's board while the checks run.
        config_test_env env(c.facts);
        const system_config& s = config_system();
        EXPECT_EQ(s.mac.get(), c.mac);
        EXPECT_EQ(s.unit_index, c.unit_index);
        EXPECT_EQ(s.hostname.get(), c.hostname);
        EXPECT_EQ(s.wifi_hostap_essid.get(), c.essid);
    }
}

// The two blocks keep the environments apart: the first is destroyed before the second is built.
TEST(ConfigDefaults, DevicesFoundAtStart) {
    {
        config_test_env env(facts("x", false, false));
        const system_config& s = config_system();
        EXPECT_EQ(s.wifi_dev_exist, 0u);
        EXPECT_EQ(s.wifi_enable, 0u);
        // The facts did carry a MAC, but without the interface it must not be taken over.
        EXPECT_TRUE(s.wifi_mac.empty());
        EXPECT_EQ(s.g4_dev_exist, 0u);
        EXPECT_EQ(s.g4_enable, 0u);
        // The interface names are set even when no device is there.
        EXPECT_EQ(s.wifi_interface.get(), "wlan0");
        EXPECT_EQ(s.g4_interface.get(), "usb0");
    }
    {
        config_test_env env(facts("x", true, true));
        const system_config& s = config_system();
        EXPECT_EQ(s.wifi_dev_exist, 1u);
        EXPECT_EQ(s.wifi_enable, 1u);
        EXPECT_EQ(s.wifi_mac.get(), "02:11:22:33:44:55");
        EXPECT_EQ(s.g4_dev_exist, 1u);
        EXPECT_EQ(s.g4_enable, 1u);
    }
}

TEST(ConfigDefaults, StreamsAndAreas) {
    config_test_env env;
    const stream_config& s0 = config_stream(0);
    const stream_config& s1 = config_stream(1);
    EXPECT_EQ(s0.venc_width_height_same_as_input, 1u);
    EXPECT_EQ(s0.venc_prefer_width, 3840u);
    EXPECT_EQ(s0.venc_prefer_height, 2160u);
    EXPECT_EQ(s1.venc_width_height_same_as_input, 0u);
    EXPECT_EQ(s1.venc_prefer_width, 1920u);
    EXPECT_EQ(s1.venc_prefer_height, 1080u);
    EXPECT_EQ(s1.venc_prefer_framerate, 3000000u);
    EXPECT_EQ(s1.venc_fourcc, 0x3231564Eu);
    EXPECT_EQ(s1.venc_profile, 16777217u);

    const struct {
        // Holds a reference to the live field, not a copy, so the table has to be built while the
        // environment exists.
        const cfg_text& field;
        const char* value;
    } texts[] = {
        {s1.http_ts_uri, "/1.ts"},         {s1.http_jpg_uri, "/1.jpg"},
        {s1.http_mjpg_uri, "/1.mjpg"},     {s1.http_hls_uri, "/1.m3u8"},
        {s1.http_flv_uri, "/1.flv"},       {s1.http_private_uri, "/1.pte"},
        {s1.rtsp_uri, "/1"},               {s1.rtmp_uri, "/1"},
        {s1.http_hls_fmp4_uri, "/1_mp4.m3u8"}, {s1.http_fmp4_uri, "/1.mp4"},
        {s1.srt_publish_uri, "srt://192.168.1.169:9001"},
        {s1.rtmp_publish_uri, "rtmp://192.168.1.169/live/1"},
        {s1.sap_name, "GROUP0_STREAM1"},   {s0.sap_name, "GROUP0_STREAM0"},
        {s0.http_ts_uri, "/0.ts"},
    };
    for (const auto& t : texts) EXPECT_EQ(t.field.get(), t.value);
    EXPECT_EQ(s1.rtsp_multicast_port, 1238u);
    EXPECT_EQ(s1.multicast_port, 1235u);
    // The same port appears in the default SRT publish address of this stream, so the two have to
    // change together.
    EXPECT_EQ(s1.srt_port, 9001u);

    for (const stream_config* s : {&s0, &s1})
        for (int o = 0; o < 3; ++o) {
            // Each overlay sits 52 lines below the one before, giving 10, 62 and 114, so the three
            // do not start at the same height.
            EXPECT_EQ(s->osd[o].y, 10 + 52 * o);
            EXPECT_EQ(s->osd[o].x, 10);
            EXPECT_EQ(s->osd[o].enable, 0);
            EXPECT_EQ(s->osd[o].type, 0);
            EXPECT_EQ(s->osd[o].bmp.get(), "logo1.bmp");
        }
}

// Resetting to defaults spares the option port and the watchdog switch but clears the rest,
// including entries deep inside arrays. The values set first are non-default, so a field that the
// reset skips would show.
TEST(ConfigDefaults, LeavesOptionsAndClearsEarlierValues) {
    config_test_env env;
    config_system().option_http_port = 8080;
    config_system().watchdog_enable = 0;
    config_system().profiles[1].essid.set("office");
    // A middle or last element is picked on purpose: clearing only the first entry of each array
    // would not pass.
    config_system().tty_cmd[4].set({1, 2});
    config_stream(1).osd[2].txt.set("hello");
    config_set_defaults();
    EXPECT_EQ(config_system().option_http_port, 8080);
    EXPECT_EQ(config_system().watchdog_enable, 0u);
    EXPECT_TRUE(config_system().profiles[1].essid.empty());
    EXPECT_TRUE(config_system().tty_cmd[4].empty());
    EXPECT_TRUE(config_stream(1).osd[2].txt.empty());
    // The reset does not touch this switch, so it is put back by hand; otherwise later tests would
    // run with the watchdog off.
    config_system().watchdog_enable = 1;
}

TEST(ConfigDefaults, BoardFactsFromTheEnvironmentForm) {
    board_facts f;
    EXPECT_TRUE(parse_board_facts("id=ABC,wlan0=02:00:00:00:00:07,modem=1", f));
    EXPECT_EQ(f.device_id, "ABC");
    EXPECT_TRUE(f.wlan0_present);
    EXPECT_EQ(f.wlan0_mac, "02:00:00:00:00:07");
    EXPECT_TRUE(f.modem_present);
    // The same object is parsed into again, so an empty id and wlan0=0 must overwrite what the
    // first call stored.
    EXPECT_TRUE(parse_board_facts("id=,wlan0=0", f));
    EXPECT_TRUE(f.device_id.empty());
    EXPECT_FALSE(f.wlan0_present);
    // An unknown name makes the parse fail instead of being skipped.
    EXPECT_FALSE(parse_board_facts("colour=red", f));
}

}  // namespace
