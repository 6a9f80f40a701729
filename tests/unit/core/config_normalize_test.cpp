/*
 * Runs config_normalize over settings that were stored without checks and compares the outcome as
 * text. Each table row takes the same path: a config_test_env loads the defaults, raw_store writes
 * the given values, the pass runs, and value_of reads back a settings key or a derived stream
 * field. The configuration records are shared state, so the environment has to exist before
 * anything is stored. Two further tests pin the exact text the pass prints and check that a second
 * pass leaves the result of the first alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/config_records.h"
#include "core/settings_files.h"
#include "unit/core/config_test_env.h"

namespace {

using values = std::vector<std::pair<std::string, std::string>>;

// Settings keys, or "sN.field" for the derived fields of stream N.
std::string value_of(const std::string& name) {
    // The length test comes first, so that name[2] exists and at least one character follows the
    // dot. For "s1.venc_width" the digit gives stream 1 and the rest gives venc_width. Settings
    // keys that also start with s, such as slice_split_number, have no dot in third place and fall
    // through to stored.
    if (name.size() > 3 && name[0] == 's' && name[2] == '.') {
        // The digit becomes an index by subtraction and is not checked here, so a row must name an
        // existing stream with one digit.
        const stream_config& s = config_stream(name[1] - '0');
        std::string f = name.substr(3);
        // Derived fields are read from the record directly and turned into decimal text, so the
        // table can compare them in the same way as settings keys.
        if (f == "venc_width") return std::to_string(s.venc_width.load());
        if (f == "venc_height") return std::to_string(s.venc_height.load());
        if (f == "venc_framerate") return std::to_string(s.venc_framerate.load());
        if (f == "venc_enable") return std::to_string(s.venc_enable.load());
        if (f == "no_use") return std::to_string(s.no_use.load());
        // No number looks like this text, so a misspelt field fails the comparison and shows its
        // own name. stored does the same for an unknown key.
        return "<unknown field " + name + ">";
    }
    return stored(name);
}

// The rows are filled by position, so a member added or moved here means changing the rows of the
// table as well.
struct normalize_case {
    // Appears only in the failure trace; it does not influence the pass.
    const char* name;
    // Written to the system record before the pass. Nearly all rows use 80, the value
    // config_test_env sets too; one uses 8080 to show that an rtsp_port equal to this port is
    // reset to 0 even though http_port differs.
    int32_t option_http_port;
    // Keys missing here keep their factory default. The list may be empty, in which case the pass
    // runs on the plain defaults.
    values given;     // stored without checks before the pass
    // Only the keys named here are compared. Any other field the pass changes goes unnoticed, so a
    // side effect that matters needs its own entry.
    values expected;  // after one pass
};

// A row lists only what departs from the factory defaults, so changing a default can break rows
// that never mention it: the row that halves both streams takes its capture size from them. Some
// results worked through: 540 interlaced lines double to 1080; a height of 1082 rises to 1088, the
// next multiple of 8; a rate of 59 halves to 29 because the fraction is dropped, while 30 is kept
// whole. Limits are tried at and beyond the edge: a private chunk of 65483 stays, and 70000 is cut
// to 65483.
const normalize_case cases[] = {
    // Capture formats.
    {"zero capture format", 80,
     {{"g0_vi_hdmi_cap_width", "0"}, {"g0_vi_hdmi_cap_height", "0"}, {"g0_vi_hdmi_cap_framerate", "0"}},
     {{"g0_vi_hdmi_cap_width", "1920"}, {"g0_vi_hdmi_cap_height", "1080"}, {"g0_vi_hdmi_cap_framerate", "60"}}},
    {"oversized capture format", 80,
     {{"g0_vi_sdi_cap_width", "5000"}, {"g0_vi_sdi_cap_height", "3000"}, {"g0_vi_sdi_cap_framerate", "201"},
      {"g0_vi_sdi_cap_interlaced", "7"}},
     {{"g0_vi_sdi_cap_width", "3840"}, {"g0_vi_sdi_cap_height", "2160"}, {"g0_vi_sdi_cap_framerate", "60"},
      {"g0_vi_sdi_cap_interlaced", "1"}}},
    {"capture origin outside", 80,
     {{"g0_vi_hdmi_cap_x", "3840"}, {"g0_vi_hdmi_cap_y", "100"}},
     {{"g0_vi_hdmi_cap_x", "0"}, {"g0_vi_hdmi_cap_y", "100"}}},
    // Frame-rate sentinels.
    {"half rate sentinel 59", 80, {{"g0_vi_hdmi_cap_framerate", "59"}}, {{"s0.venc_framerate", "29"}}},
    {"half rate sentinel 30", 80, {{"g0_vi_hdmi_cap_framerate", "30"}}, {{"s0.venc_framerate", "30"}}},
    {"input rate sentinel 120", 80,
     {{"g0_vi_hdmi_cap_framerate", "120"}, {"g0_s0_venc_prefer_framerate", "6000000"}},
     {{"s0.venc_framerate", "60"}}},
    {"zero rate follows input", 80,
     {{"g0_vi_hdmi_cap_framerate", "50"}, {"g0_s0_venc_prefer_framerate", "0"}},
     {{"s0.venc_framerate", "50"}}},
    {"never above the input", 80,
     {{"g0_vi_hdmi_cap_framerate", "25"}, {"g0_s0_venc_prefer_framerate", "40"}},
     {{"s0.venc_framerate", "25"}}},
    {"sdi input selected", 80,
     {{"g0_s1_venc_input", "1"}, {"g0_vi_sdi_cap_framerate", "24"}, {"g0_s1_venc_prefer_framerate", "6000000"}},
     {{"s1.venc_framerate", "24"}}},
    // Sizes.
    {"interlaced field doubles", 80,
     {{"g0_vi_hdmi_cap_width", "1920"}, {"g0_vi_hdmi_cap_height", "540"}, {"g0_vi_hdmi_cap_interlaced", "1"}},
     {{"s0.venc_width", "1920"}, {"s0.venc_height", "1080"}}},
    {"height rounded to 8", 80,
     {{"g0_s0_venc_width_height_same_as_input", "0"}, {"g0_s0_venc_prefer_width", "1920"},
      {"g0_s0_venc_prefer_height", "1082"}},
     {{"s0.venc_width", "1920"}, {"s0.venc_height", "1088"}}},
    {"zero size follows input", 80,
     {{"g0_s1_venc_prefer_width", "0"}, {"g0_s1_venc_prefer_height", "0"}, {"g0_vi_hdmi_cap_width", "1280"},
      {"g0_vi_hdmi_cap_height", "720"}},
     {{"s1.venc_width", "1280"}, {"s1.venc_height", "720"}}},
    // DSP limit and combined cap.
    {"uhd30 main switches sub off", 80,
     {{"g0_vi_hdmi_cap_framerate", "30"}},
     {{"s0.venc_enable", "1"}, {"s1.venc_enable", "0"}, {"s0.venc_framerate", "30"}}},
    {"1080p60 and 720p30 fit", 80,
     {{"g0_vi_hdmi_cap_width", "1920"}, {"g0_vi_hdmi_cap_height", "1080"}, {"g0_s0_venc_prefer_framerate", "60"},
      {"g0_s1_venc_prefer_width", "1280"}, {"g0_s1_venc_prefer_height", "720"}, {"g0_s1_venc_prefer_framerate", "30"}},
     {{"s0.venc_enable", "1"}, {"s1.venc_enable", "1"}}},
    {"sub over the limit alone", 80,
     {{"g0_vi_hdmi_cap_width", "1920"}, {"g0_vi_hdmi_cap_height", "1080"}, {"g0_s0_venc_prefer_framerate", "60"},
      {"g0_s1_venc_prefer_framerate", "60"}},
     {{"s0.venc_enable", "1"}, {"s1.venc_enable", "0"}}},
    {"combined cap halves both", 80,
     {{"g0_s0_venc_prefer_framerate", "60"}, {"g0_s1_venc_prefer_width", "3840"}, {"g0_s1_venc_prefer_height", "2160"},
      {"g0_s1_venc_prefer_framerate", "60"}},
     {{"s0.venc_framerate", "30"}, {"s1.venc_framerate", "30"}}},
    // Ports.
    {"rtsp port equal to http port", 80, {{"rtsp_port", "8086"}}, {{"rtsp_port", "0"}, {"http_port", "8086"}}},
    {"rtsp port 80", 80, {{"rtsp_port", "80"}}, {{"rtsp_port", "0"}}},
    {"rtsp port 554", 80, {{"rtsp_port", "554"}}, {{"rtsp_port", "0"}}},
    {"rtsp port on the -p port", 8080, {{"rtsp_port", "8080"}}, {{"rtsp_port", "0"}}},
    {"http port 554", 80, {{"http_port", "554"}}, {{"http_port", "0"}, {"rtsp_port", "8554"}}},
    {"ports above 65535", 80, {{"http_port", "70000"}, {"rtsp_port", "65536"}}, {{"http_port", "0"}, {"rtsp_port", "0"}}},
    {"distinct ports kept", 80, {{"http_port", "8000"}, {"rtsp_port", "9554"}}, {{"http_port", "8000"}, {"rtsp_port", "9554"}}},
    // Transport stream.
    {"pid clash", 80, {{"ts_pmt_start_pid", "480"}, {"ts_start_pid", "480"}}, {{"ts_start_pid", "481"}}},
    {"ts_once low", 80, {{"ts_once", "0"}}, {{"ts_once", "3"}}},
    {"ts_once high", 80, {{"ts_once", "1000"}}, {{"ts_once", "128"}}},
    {"private chunk zero", 80, {{"udp_private_package_size", "0"}}, {{"udp_private_package_size", "1400"}}},
    {"private chunk too big", 80, {{"udp_private_package_size", "70000"}}, {{"udp_private_package_size", "65483"}}},
    {"private chunk largest", 80, {{"udp_private_package_size", "65483"}}, {{"udp_private_package_size", "65483"}}},
    // QP windows.
    {"system qp min too high", 80, {{"min_qp", "40"}, {"max_qp", "30"}}, {{"min_qp", "5"}, {"max_qp", "30"}}},
    {"system qp max not above min", 80, {{"min_qp", "30"}, {"max_qp", "20"}}, {{"min_qp", "30"}, {"max_qp", "40"}}},
    {"system qp max above 50", 80, {{"min_qp", "10"}, {"max_qp", "60"}}, {{"max_qp", "50"}}},
    {"stream qp zero min", 80, {{"g0_s0_venc_min_qp", "0"}, {"g0_s0_venc_max_qp", "3"}},
     {{"g0_s0_venc_min_qp", "5"}, {"g0_s0_venc_max_qp", "15"}}},
    {"stream qp max above 50", 80, {{"g0_s1_venc_max_qp", "60"}}, {{"g0_s1_venc_max_qp", "50"}}},
    // Audio.
    {"ac3 too high", 80, {{"g0_s0_aenc_codec", "7"}, {"g0_s0_aenc_bitrate", "700000"}},
     {{"g0_s0_aenc_bitrate", "128000"}, {"g0_s0_rtsp_g711", "1"}}},
    {"aac mode 2 too high", 80, {{"g0_s0_aenc_codec", "2"}, {"g0_s0_aenc_bitrate", "64000"}},
     {{"g0_s0_aenc_bitrate", "32000"}}},
    {"aac mode 1 too low", 80, {{"g0_s1_aenc_codec", "1"}, {"g0_s1_aenc_bitrate", "10000"}},
     {{"g0_s1_aenc_bitrate", "24000"}}},
    {"aac mode 0 too high", 80, {{"g0_s0_aenc_bitrate", "400000"}}, {{"g0_s0_aenc_bitrate", "320000"}}},
    {"mp3 too low", 80, {{"g0_s0_aenc_codec", "4"}, {"g0_s0_aenc_bitrate", "10000"}}, {{"g0_s0_aenc_bitrate", "128000"}}},
    {"opus rate", 80, {{"g0_s0_aenc_codec", "10"}, {"g0_s0_aenc_input", "10"}, {"g0_s0_aenc_samplerate", "44100"},
                       {"g0_s0_aenc_bitrate", "900000"}},
     {{"g0_s0_aenc_samplerate", "48000"}, {"g0_s0_aenc_bitrate", "900000"}}},
    {"hdmi audio follows input", 80,
     {{"g0_s0_aenc_input", "10"}, {"g0_s0_aenc_samplerate_same_as_input", "1"}, {"g0_ai_samplerate", "44100"}},
     {{"g0_s0_aenc_samplerate", "44100"}}},
    {"hdmi audio configured rate", 80, {{"g0_s0_aenc_input", "10"}, {"g0_s0_aenc_samplerate", "0"}},
     {{"g0_s0_aenc_samplerate", "48000"}}},
    {"other input fixed rate", 80, {{"g0_s1_aenc_samplerate", "44100"}}, {{"g0_s1_aenc_samplerate", "48000"}}},
    {"volumes", 80, {{"g0_s0_analog_vol", "100"}, {"g0_s0_digital_vol", "-60"}},
     {{"g0_s0_analog_vol", "10"}, {"g0_s0_digital_vol", "0"}}},
    {"g711 8k follows g711", 80, {{"g0_s0_rtsp_g711", "0"}, {"g0_s0_rtsp_g711_8k", "1"}}, {{"g0_s0_rtsp_g711_8k", "0"}}},
    {"gb28181 forces g711 8k", 80,
     {{"g0_gb28181_enable", "1"}, {"g0_s1_rtsp_g711", "0"}},
     {{"g0_s1_rtsp_g711_8k", "1"}}},
    {"gb28181 values", 80,
     {{"g0_gb28181_enable", "5"}, {"g0_gb28181_local_port", "1"}, {"g0_gb28181_server_port", "65500"}},
     {{"g0_gb28181_enable", "0"}, {"g0_gb28181_local_port", "5060"}, {"g0_gb28181_server_port", "5060"}}},
    // Fixed transport-stream rate.
    {"mux rate", 80, {{"g0_s0_venc_ts_muxrate", "10000"}},
     {{"g0_s0_venc_bitrate", "7564"}, {"g0_s0_venc_rc_mode", "0"}, {"ts_rc_mode", "13"}}},
    {"mux rate at the bit rate's top", 80, {{"g0_s0_venc_ts_muxrate", "180256"}, {"ts_rc_mode", "20"}},
     {{"g0_s0_venc_bitrate", "90000"}, {"ts_rc_mode", "20"}}},
    // Beyond the bit rate's own range (32..90000) the bit rate is kept.
    {"mux rate beyond the bit rate's range", 80, {{"g0_s0_venc_ts_muxrate", "180258"}, {"ts_rc_mode", "20"}},
     {{"g0_s0_venc_bitrate", "8000"}, {"ts_rc_mode", "20"}}},
    {"mux rate of 32 bits", 80, {{"g0_s0_venc_ts_muxrate", "4294967295"}},
     {{"g0_s0_venc_bitrate", "8000"}, {"g0_s0_venc_ts_muxrate", "4294967295"}}},
    {"mux rate below the audio", 80, {{"g0_s0_venc_ts_muxrate", "50"}},
     {{"g0_s0_venc_bitrate", "8000"}, {"g0_s0_venc_rc_mode", "0"}}},
    // Encoder values.
    {"gop and rate control", 80,
     {{"g0_s0_venc_gop", "0"}, {"g0_s0_venc_cbr_stable", "0"}, {"g0_s1_venc_cbr_stable", "20"}, {"g0_s0_venc_rc_mode", "5"}},
     {{"g0_s0_venc_gop", "1"}, {"g0_s0_venc_cbr_stable", "1"}, {"g0_s1_venc_cbr_stable", "10"}, {"g0_s0_venc_rc_mode", "1"}}},
    // Outputs.
    {"jpeg pictures switched off", 80, {}, {{"g0_s0_http_jpg_enable", "0"}, {"g0_s1_http_mjpg_enable", "0"}}},
    {"only srt", 80,
     {{"g0_s0_http_flv_enable", "0"}, {"g0_s0_http_private_enable", "0"}, {"g0_s0_http_ts_enable", "0"},
      {"g0_s0_rtsp_enable", "0"}, {"g0_s0_http_fmp4_enable", "0"}, {"g0_s0_srt_enable", "1"}},
     {{"s0.no_use", "1"}, {"g0_s0_http_ts_enable", "1"}}},
    {"jpeg codec", 80,
     {{"g0_s0_venc_codec", "1002"}, {"g0_s0_multicast_enable", "1"}, {"g0_s0_srt_enable", "1"},
      {"g0_s0_hls_publish_enable", "1"}, {"g0_s0_rtmp_publish_enable", "1"}},
     {{"g0_s0_http_ts_enable", "0"}, {"g0_s0_http_flv_enable", "0"}, {"g0_s0_srt_enable", "0"},
      {"g0_s0_multicast_enable", "0"}, {"g0_s0_hls_publish_enable", "0"}, {"g0_s0_rtmp_publish_enable", "0"}}},
    {"jpeg codec rtp multicast", 80,
     {{"g0_s0_venc_codec", "1002"}, {"g0_s0_multicast_enable", "1"}, {"rtp_multicast", "1"}},
     {{"g0_s0_multicast_enable", "1"}}},
    {"h265 has no local rtmp", 80, {{"g0_s0_rtmp_enable", "1"}}, {{"g0_s0_rtmp_enable", "0"}}},
    {"rtmp push shares the output", 80,
     {{"g0_s1_venc_codec", "96"}, {"g0_s1_rtmp_enable", "1"}, {"g0_s1_rtmp_publish_enable", "1"}},
     {{"g0_s1_rtmp_enable", "0"}}},
    {"h264 local rtmp", 80, {{"g0_s1_venc_codec", "96"}, {"g0_s1_rtmp_enable", "1"}}, {{"g0_s1_rtmp_enable", "1"}}},
    {"srt key flag", 80, {{"g0_s0_srt_key_enable", "5"}}, {{"g0_s0_srt_key_enable", "0"}}},
    {"hls publish", 80, {{"g0_s1_hls_publish_enable", "1"}},
     {{"g0_s1_http_hls_enable", "1"}, {"hls_splitter_time", "4"}, {"hls_buffer_number", "3"}}},
    {"fmp4 suffixes", 80,
     {{"g0_s0_http_fmp4_uri", "/0.m3u8"}, {"g0_s0_http_hls_fmp4_enable", "1"}, {"g0_s0_http_hls_fmp4_uri", "/a.mp4.mp4"}},
     {{"g0_s0_http_fmp4_uri", "/0.mp4"}, {"g0_s0_http_hls_fmp4_uri", "/a.m3u8.m3u8"}}},
    {"fmp4 suffix needs the enable", 80,
     {{"g0_s1_http_fmp4_enable", "0"}, {"g0_s1_http_fmp4_uri", "/1.m3u8"}},
     {{"g0_s1_http_fmp4_uri", "/1.m3u8"}}},
    {"osd areas", 80,
     {{"g0_s0_osd0_x", "-1"}, {"g0_s0_osd0_y", "-5"}, {"g0_s0_osd1_font_size", "4"}, {"g0_s0_osd2_font_size", "100"},
      {"g0_s1_osd0_alpha", "300"}, {"g0_s1_osd1_alpha", "-1"}},
     {{"g0_s0_osd0_x", "10"}, {"g0_s0_osd0_y", "10"}, {"g0_s0_osd1_font_size", "8"}, {"g0_s0_osd2_font_size", "72"},
      {"g0_s1_osd0_alpha", "200"}, {"g0_s1_osd1_alpha", "200"}}},
    // System values.
    {"5 GHz channel", 80, {{"wifi_hostap_hw_mode", "a"}, {"wifi_hostap_channel", "6"}}, {{"wifi_hostap_channel", "36"}}},
    {"2.4 GHz channel", 80, {{"wifi_hostap_channel", "20"}}, {{"wifi_hostap_channel", "12"}}},
    {"field to frame", 80, {{"field_to_frame", "1"}, {"interlaced_only_bottom", "0"}}, {{"interlaced_only_bottom", "1"}}},
    {"super frame and slices", 80,
     {{"auto_super_frame_reencode", "5"}, {"slice_split_number", "0"}},
     {{"auto_super_frame_reencode", "1"}, {"slice_split_number", "1"}}},
    {"slices capped", 80, {{"slice_split_number", "300"}}, {{"slice_split_number", "255"}}},
};

// All rows run inside one test. The checks are of the EXPECT kind, so a failing row is reported
// and the following rows still run.
TEST(ConfigNormalize, Cases) {
    for (const normalize_case& c : cases) {
        // The rows share the same source lines, so without this trace a failure would not tell
        // which row it came from. It lasts until the end of the loop body.
        SCOPED_TRACE(c.name);
        // A new environment for each row reloads the defaults, so values stored by one row do not
        // leak into the next.
        config_test_env env;
        // Has to follow the environment, whose constructor sets this port to 80. Its destructor
        // puts back the value from before the row.
        config_system().option_http_port = c.option_http_port;
        // raw_store skips the field's own check; otherwise a value such as a capture width of 5000
        // might never reach the pass.
        for (const auto& kv : c.given) raw_store(kv.first, kv.second);
        // The pass prints lines for each stream, which would flood the test log. GoogleTest allows
        // one capture of stdout at a time, so each capture must be ended before the next row
        // starts another.
        testing::internal::CaptureStdout();
        config_normalize();
        // Ends the capture; the text is dropped here because the next test checks it.
        testing::internal::GetCapturedStdout();
        // Values are compared as strings, so the expected text must be written just as the store
        // prints it, without leading zeros. The key is added to the message because one row may
        // check several.
        for (const auto& kv : c.expected) EXPECT_EQ(value_of(kv.first), kv.second) << kv.first;
    }
}

// Pins the printed text for both streams, including the order of the lines.
TEST(ConfigNormalize, PrintsThreeLinesPerStream) {
    config_test_env env;
    // With 30 here both streams report 30 as encoder and input rate. The table shows that this
    // same setting switches stream 1 off, so its three lines are expected even for a stream that
    // ends up disabled.
    raw_store("g0_vi_hdmi_cap_framerate", "30");
    testing::internal::CaptureStdout();
    config_normalize();
    std::string out = testing::internal::GetCapturedStdout();
    // The whole output is compared, so an extra line, a changed space or a missing line end fails
    // the test. Stream 0 follows the 3840 by 2160 input, while stream 1 has its own 1920 by 1080.
    EXPECT_EQ(out,
              "width_height_same_as_input(0):1 3840 2160\n"
              "dsp_limit:120fps\n"
              "venc_fps:30 vi_fps:30, input:0\n"
              "width_height_same_as_input(1):0 1920 1080\n"
              "dsp_limit:120fps\n"
              "venc_fps:30 vi_fps:30, input:0\n");
}

// Normalizing must settle in one pass: running it on its own result may not move any value
// further.
TEST(ConfigNormalize, SecondPassChangesNothing) {
    config_test_env env;
    // These values make the pass rewrite or derive something. For example, the 540 interlaced
    // lines give an encoder height of 1080, and a pass that doubled its own result would reach
    // 2160. Likewise rtsp_port 8086 clashes with the HTTP port and becomes 0, which then has to
    // stay 0.
    for (const auto& kv : values{{"g0_vi_hdmi_cap_width", "1920"}, {"g0_vi_hdmi_cap_height", "540"},
                                  {"g0_vi_hdmi_cap_interlaced", "1"}, {"g0_s0_venc_ts_muxrate", "9000"},
                                  {"rtsp_port", "8086"}, {"g0_s1_hls_publish_enable", "1"}, {"min_qp", "40"},
                                  {"g0_s0_http_fmp4_uri", "/0.m3u8"}})
        raw_store(kv.first, kv.second);
    // One capture spans both passes, as their output is not of interest here.
    testing::internal::CaptureStdout();
    config_normalize();
    // Taken after the first pass, not before it, since the first pass is expected to change the
    // settings.
    std::string first = config_settings_text(true);
    // The derived fields are read through the sN form and compared apart from the settings text.
    // Their texts are simply joined, so the string begins with the height, 1080, followed by the
    // rate and enable flag of stream 1.
    std::string runtime = value_of("s0.venc_height") + value_of("s1.venc_framerate") + value_of("s1.venc_enable");
    // Nothing is stored between the two passes, so any difference found below comes from the
    // second pass alone.
    config_normalize();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(config_settings_text(true), first);
    // Rebuilt in the same order as the first string; the two expressions have to be kept alike.
    EXPECT_EQ(value_of("s0.venc_height") + value_of("s1.venc_framerate") + value_of("s1.venc_enable"), runtime);
}

}  // namespace
