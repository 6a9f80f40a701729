/*
 * Calls the handlers for "/set_output" and "/get_output" directly and checks three results: the
 * reply, the settings left in the store, and the shell commands the runner recorded. Most write
 * rules sit in one table of requests with the stored values expected afterwards, and a single test
 * replays it row by row from fresh defaults. Separate tests cover saving and restarting, the
 * colour controls, the lookup of a subdevice path and the document sent back. The store and the
 * pipeline's restart counter outlive a single request, so the tests take snapshots before acting,
 * and steps within one test often build on earlier ones.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/web_api_output.h"
#include "core/config_checks.h"
#include "core/config_records.h"
#include "core/file_utils.h"
#include "core/pipeline.h"
#include "media/csc_controls.h"
#include "platform/command_runner.h"
#include "unit/core/config_test_env.h"

namespace {

// Answers scripted for the two media devices. They differ so that a recorded yavta line shows
// which chain a request reached.
constexpr char k_subdev0[] = "/dev/v4l-subdev3";
constexpr char k_subdev1[] = "/dev/v4l-subdev7";

// A settings store with factory defaults in a temporary directory and every
// shell command recorded (the colour controls run "yavta").
class OutputApi : public ::testing::Test {
protected:
    // Scripts the reply to each chain's entity lookup. The second is padded with blanks on
    // purpose: the yavta lines for chain 1 match only if the path was trimmed before it went into
    // the command.
    OutputApi() {
        runner->script("media-ctl -d /dev/media0 -e a0040000.v_proc_ss", std::string(k_subdev0) + "\n");
        runner->script("media-ctl -d /dev/media1 -e a0080000.v_proc_ss", std::string(" ") + k_subdev1 + " \n");
    }

    // Returns the reply body after checking the handler's result and content type, so each test
    // that stores something gets both checks without repeating them. EXPECT is used because an
    // ASSERT macro needs a function returning void. The arguments after the reply are fixed
    // fillers.
    static std::string set_output(const request_params& params) {
        http_reply reply;
        EXPECT_TRUE(web_set_output("/set_output", params, reply, "", "", 100, 80, 0x7f000001));
        EXPECT_EQ("text/html", reply.first);
        return reply.second;
    }
    // Same call shape as set_output, except that the reply must be declared as XML instead of
    // HTML.
    static std::string get_output(const request_params& params) {
        http_reply reply;
        EXPECT_TRUE(web_get_output("/get_output", params, reply, "", "", 100, 80, 0x7f000001));
        EXPECT_EQ("text/xml", reply.first);
        return reply.second;
    }
    // Keeps just the recorded lines that start with "yavta ". The media-ctl lookups land in the
    // same record and would otherwise break the comparisons, including the ones that expect
    // nothing to have run.
    std::vector<std::string> yavta_lines() {
        std::vector<std::string> out;
        for (const std::string& line : runner->lines())
            if (line.compare(0, 6, "yavta ") == 0) out.push_back(line);
        return out;
    }
    // Builds the five writes in the order they must appear: brightness, contrast, red, green,
    // blue. The first of values {100, 60, 0, 100, 50} on chain 0 becomes "yavta --no-query -w
    // '0x0098c9a1 100' /dev/v4l-subdev3". The loop reads five entries, so a shorter list must not
    // be passed.
    static std::vector<std::string> yavta_expected(const char* device, std::vector<int> values) {
        const char* ids[] = {"0x0098c9a1", "0x0098c9a2", "0x0098c9a3", "0x0098c9a4", "0x0098c9a5"};
        std::vector<std::string> out;
        for (size_t i = 0; i < 5; ++i)
            out.push_back("yavta --no-query -w '" + std::string(ids[i]) + " " + std::to_string(values[i]) + "' " +
                          device);
        return out;
    }

    // Declared ahead of the runner, so the store exists before the runner is built and is torn
    // down after it.
    config_test_env env;
    scoped_recording_runner runner;
};

// Settings a request is expected to leave: a value, or unchanged (nullptr).
struct expectation {
    // Full key in the store. "g0_s1_venc_gop" belongs to stream 1 alone, while keys such as
    // "g0_gb28181_enable" carry no stream part and are shared by both streams.
    const char* key;
    // A borrowed pointer: the text must outlive the table, so computed values come from constants
    // at namespace scope and not from temporaries.
    const char* value;
};

// One request with the keys to look at afterwards. Keys that are not listed are not checked, so a
// row about a side effect must name the key it should leave alone.
struct set_case {
    const char* what;
    request_params params;
    std::vector<expectation> expect;
};

// One character more than the longest SRT key accepted; k_32 below sits exactly on the limit.
const std::string k_33(33, 'k');
const std::string k_32(32, 'k');
// 128 characters, the length at which the SAP name is refused.
const std::string k_long_name(128, 'n');
// Three labels of 63 and one of 61, dots between: 253 characters.
const std::string k_host_253 =
    std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');

// Rows may be added in any order, since the test restores the defaults before each one. Limits are
// best pinned from both sides, as with ports 65500 and 65501. A refused value must be one that
// differs from the default, or the row cannot tell refusal from storing. Where a row probes one
// rule, the others should hold: the 254-character host name extends its last label from 61 to 62,
// within the 63 a label may have, so the total length alone is wrong. The overlong URL has 8 +
// 1016 = 1024 characters.
const std::vector<set_case>& set_cases() {
    static const std::vector<set_case> cases = {
        // Addressing.
        {"output 5 writes stream 1", {{"output", "5"}, {"venc_gop", "77"}},
         {{"g0_s1_venc_gop", "77"}, {"g0_s0_venc_gop", nullptr}}},
        {"output -3 writes stream 0", {{"output", "-3"}, {"venc_gop", "78"}},
         {{"g0_s0_venc_gop", "78"}, {"g0_s1_venc_gop", nullptr}}},
        {"input 1 writes group 0", {{"input", "1"}, {"output", "1"}, {"venc_gop", "79"}, {"gb28181_stream_id", "2"}},
         {{"g0_s1_venc_gop", "79"}, {"g0_gb28181_stream_id", "2"}}},
        {"first of two equal names counts", {{"venc_gop", "12"}, {"venc_gop", "13"}}, {{"g0_s0_venc_gop", "12"}}},
        // Audio codec and bit rate: a pair or nothing.
        {"codec 8 has no bit-rate range", {{"aenc_codec", "8"}, {"aenc_bitrate", "64000"}},
         {{"g0_s0_aenc_codec", nullptr}, {"g0_s0_aenc_bitrate", nullptr}}},
        {"bit rate alone", {{"aenc_bitrate", "64000"}}, {{"g0_s0_aenc_bitrate", nullptr}}},
        {"codec alone", {{"aenc_codec", "10"}}, {{"g0_s0_aenc_codec", nullptr}}},
        {"codec 0 below its range", {{"aenc_codec", "0"}, {"aenc_bitrate", "47999"}},
         {{"g0_s0_aenc_codec", nullptr}, {"g0_s0_aenc_bitrate", nullptr}}},
        {"codec 10 at its floor", {{"aenc_codec", "10"}, {"aenc_bitrate", "8000"}},
         {{"g0_s0_aenc_codec", "10"}, {"g0_s0_aenc_bitrate", "8000"}}},
        {"codec 7 at its top", {{"aenc_codec", "7"}, {"aenc_bitrate", "640000"}},
         {{"g0_s0_aenc_codec", "7"}, {"g0_s0_aenc_bitrate", "640000"}}},
        {"codec 1 above its range", {{"aenc_codec", "1"}, {"aenc_bitrate", "48001"}},
         {{"g0_s0_aenc_codec", nullptr}, {"g0_s0_aenc_bitrate", nullptr}}},
        {"negative bit rate", {{"aenc_codec", "0"}, {"aenc_bitrate", "-64000"}}, {{"g0_s0_aenc_bitrate", nullptr}}},
        {"codec 2 pair", {{"output", "1"}, {"aenc_codec", "2"}, {"aenc_bitrate", "12000"}},
         {{"g0_s1_aenc_codec", "2"}, {"g0_s1_aenc_bitrate", "12000"}, {"g0_s0_aenc_codec", nullptr}}},
        // Sample rate and the other audio settings.
        {"sample rate 32000 becomes 48000", {{"aenc_samplerate", "32000"}, {"aenc_input", "10"}}, {{"g0_s0_aenc_samplerate", "48000"}}},
        {"sample rate 44100 stays", {{"aenc_samplerate", "44100"}, {"aenc_input", "10"}}, {{"g0_s0_aenc_samplerate", "44100"}}},
        {"bools store 1 for any non-zero value",
         {{"samplerate_same_as_input", "9"}, {"denoise_enable", "-4"}, {"agc_enable", "2"}, {"rtsp_g711", "7"},
          {"rtsp_g711_mu", "3"}, {"venc_input", "5"}, {"venc_crop_enable", "8"}},
         {{"g0_s0_aenc_samplerate_same_as_input", "1"}, {"g0_s0_denoise_enable", "1"}, {"g0_s0_agc_enable", "1"},
          {"g0_s0_rtsp_g711", "1"}, {"g0_s0_rtsp_g711_mu", "1"}, {"g0_s0_venc_input", "1"},
          {"g0_s0_venc_crop_enable", "1"}}},
        {"bools store 0", {{"rtsp_g711_8k", "0"}, {"pte_g711", "0"}},
         {{"g0_s0_rtsp_g711_8k", "0"}, {"g0_s0_pte_g711", "0"}}},
        {"signed volume ranges accept their ends", {{"analog_vol", "-87"}, {"digital_vol", "50"}},
         {{"g0_s0_analog_vol", "-87"}, {"g0_s0_digital_vol", "50"}}},
        {"signed volume ranges refuse beyond", {{"analog_vol", "87"}, {"digital_vol", "-51"}},
         {{"g0_s0_analog_vol", nullptr}, {"g0_s0_digital_vol", nullptr}}},
        {"agc level -1 fails 0..100", {{"agc_level", "-1"}}, {{"g0_s0_agc_level", nullptr}}},
        {"agc level 100", {{"agc_level", "100"}}, {{"g0_s0_agc_level", "100"}}},
        {"any value", {{"denoise_db", "-7"}, {"aenc_input", "10"}, {"audio_left_right", "3"}},
         {{"g0_s0_denoise_db", "-7"}, {"g0_s0_aenc_input", "10"}, {"g0_s0_audio_left_right", "3"}}},
        // Video.
        {"codec 97 refused", {{"venc_codec", "97"}}, {{"g0_s0_venc_codec", nullptr}}},
        {"codec 96", {{"venc_codec", "96"}, {"venc_profile", "100"}}, {{"g0_s0_venc_codec", "96"}}},
        {"width 4097 refused, height 2160 accepted", {{"venc_width", "4097"}, {"venc_height", "2160"}},
         {{"g0_s0_venc_prefer_width", nullptr}, {"g0_s0_venc_prefer_height", "2160"}}},
        {"width 176 accepted, height 143 refused", {{"output", "1"}, {"venc_width", "176"}, {"venc_height", "143"}},
         {{"g0_s1_venc_prefer_width", "176"}, {"g0_s1_venc_prefer_height", nullptr}}},
        {"frame rate 0 refused", {{"venc_framerate", "0"}}, {{"g0_s0_venc_prefer_framerate", nullptr}}},
        {"frame rate 25", {{"venc_framerate", "25"}}, {{"g0_s0_venc_prefer_framerate", "25"}}},
        {"int value of any size kept as its 32 bits", {{"venc_width_height_same_as_input", "-1"}},
         {{"g0_s0_venc_width_height_same_as_input", "4294967295"}}},
        {"fourcc and profile", {{"venc_fourcc", "909203022"}, {"venc_profile", "32538628"}},
         {{"g0_s0_venc_fourcc", "909203022"}, {"g0_s0_venc_profile", "32538628"}}},
        // Only the formats the encoder offers: any other stopped encoding.
        {"fourcc 1 refused", {{"venc_fourcc", "1"}}, {{"g0_s0_venc_fourcc", nullptr}}},
        {"fourcc 0 refused", {{"venc_fourcc", "0"}}, {{"g0_s0_venc_fourcc", nullptr}}},
        {"fourcc -1 refused", {{"venc_fourcc", "-1"}}, {{"g0_s0_venc_fourcc", nullptr}}},
        {"fourcc ABCD refused", {{"venc_fourcc", "1145258561"}}, {{"g0_s0_venc_fourcc", nullptr}}},
        {"fourcc XV10", {{"venc_fourcc", "808539736"}}, {{"g0_s0_venc_fourcc", "808539736"}}},
        {"gop 0 and rc mode 11 refused", {{"venc_gop", "0"}, {"venc_rc_mode", "11"}},
         {{"g0_s0_venc_gop", nullptr}, {"g0_s0_venc_rc_mode", nullptr}}},
        {"bit rate and stability ranges", {{"venc_bitrate", "90000"}, {"venc_cbr_stable", "11"}},
         {{"g0_s0_venc_bitrate", "90000"}, {"g0_s0_venc_cbr_stable", nullptr}}},
        {"bit rate 31 refused", {{"venc_bitrate", "31"}}, {{"g0_s0_venc_bitrate", nullptr}}},
        {"mux rate and crop", {{"ts_muxrate", "12000"}, {"venc_crop_x", "16"}, {"venc_crop_height", "720"}},
         {{"g0_s0_venc_ts_muxrate", "12000"}, {"g0_s0_venc_crop_x", "16"}, {"g0_s0_venc_crop_height", "720"}}},
        // A mux rate whose video share is beyond the bit rate's range keeps
        // the bit rate (it was stored out of range, then reset at the next start).
        {"mux rate at 32 bits", {{"ts_muxrate", "4294967295"}},
         {{"g0_s0_venc_ts_muxrate", "4294967295"}, {"g0_s0_venc_bitrate", nullptr}}},
        // QP window: the maximum must lie above the minimum just stored.
        {"min 30 with max 30 keeps the maximum", {{"min_qp", "30"}, {"max_qp", "30"}},
         {{"g0_s0_venc_min_qp", "30"}, {"g0_s0_venc_max_qp", nullptr}}},
        {"max 51 refused", {{"max_qp", "51"}}, {{"g0_s0_venc_max_qp", nullptr}}},
        {"min 30 with max 50", {{"min_qp", "30"}, {"max_qp", "50"}},
         {{"g0_s0_venc_min_qp", "30"}, {"g0_s0_venc_max_qp", "50"}}},
        {"max at or below the stored minimum", {{"max_qp", "5"}}, {{"g0_s0_venc_max_qp", nullptr}}},
        {"min 36 refused", {{"min_qp", "36"}, {"max_qp", "6"}}, {{"g0_s0_venc_min_qp", nullptr}, {"g0_s0_venc_max_qp", "6"}}},
        // Output enables.
        {"enables are 0 or 1", {{"venc_codec", "96"}, {"http_ts_enable", "0"}, {"rtsp_enable", "2"}, {"rtmp_enable", "1"},
                                {"http_hls_enable", "-1"}, {"srt_key_enable", "1"}, {"hls_publish_enable", "2"}},
         {{"g0_s0_http_ts_enable", "0"}, {"g0_s0_rtsp_enable", nullptr}, {"g0_s0_rtmp_enable", "1"},
          {"g0_s0_http_hls_enable", nullptr}, {"g0_s0_srt_key_enable", "1"}, {"g0_s0_hls_publish_enable", nullptr}}},
        {"ports 1..65500", {{"multicast_port", "65501"}, {"unicast_port", "65500"}, {"srt_port", "0"}},
         {{"g0_s0_multicast_port", nullptr}, {"g0_s0_unicast_port", "65500"}, {"g0_s0_srt_port", nullptr}}},
        {"pids any value", {{"ts_video_pid", "4096"}, {"ts_audio_pid", "33"}},
         {{"g0_s0_ts_video_pid", "4096"}, {"g0_s0_ts_audio_pid", "33"}}},
        // Stream paths.
        {"a path gets its slash", {{"http_ts_uri", "live"}}, {{"g0_s0_http_ts_uri", "/live"}}},
        {"slash alone and empty refused", {{"http_ts_uri", "/"}, {"http_jpg_uri", ""}},
         {{"g0_s0_http_ts_uri", nullptr}, {"g0_s0_http_jpg_uri", nullptr}}},
        {"server paths refused", {{"http_flv_uri", "/set_output"}, {"http_mjpg_uri", "/onvif/Media"},
                                  {"rtsp_uri", "reboot"}},
         {{"g0_s0_http_flv_uri", nullptr}, {"g0_s0_http_mjpg_uri", nullptr}, {"g0_s0_rtsp_uri", nullptr}}},
        {"another stream's path refused", {{"http_ts_uri", "/1.ts"}, {"http_hls_uri", "/0.flv"}, {"rtsp_uri", "/1"}},
         {{"g0_s0_http_ts_uri", nullptr}, {"g0_s0_http_hls_uri", nullptr}, {"g0_s0_rtsp_uri", nullptr}}},
        {"same path on another server allowed", {{"output", "1"}, {"rtmp_uri", "/1.ts"}, {"rtsp_uri", "/1.ts"}},
         {{"g0_s1_rtmp_uri", "/1.ts"}, {"g0_s1_rtsp_uri", "/1.ts"}}},
        {"odd characters refused", {{"http_ts_uri", "/a b"}, {"http_jpg_uri", "/a\r\nx"}, {"rtmp_uri", "/a?x"}},
         {{"g0_s0_http_ts_uri", nullptr}, {"g0_s0_http_jpg_uri", nullptr}, {"g0_s0_rtmp_uri", nullptr}}},
        {"dot segments refused", {{"http_hls_fmp4_uri", "../../duv/x.m3u8"}, {"http_fmp4_uri", "/a/../b.mp4"}},
         {{"g0_s0_http_hls_fmp4_uri", nullptr}, {"g0_s0_http_fmp4_uri", nullptr}}},
        {"fmp4 paths stored, then normalized",
         {{"http_hls_fmp4_enable", "1"}, {"http_hls_fmp4_uri", "hls.mp4"}, {"http_fmp4_uri", "/frag.mp4"}},
         {{"g0_s0_http_hls_fmp4_enable", "1"}, {"g0_s0_http_hls_fmp4_uri", "/hls.m3u8"},
          {"g0_s0_http_fmp4_uri", "/frag.mp4"}}},
        // Publish targets.
        {"rtmp prefix is case sensitive", {{"rtmp_publish_uri", "RTMP://host/live"}},
         {{"g0_s0_rtmp_publish_uri", nullptr}}},
        {"rtsp:// publish accepted", {{"rtmp_publish_uri", "rtsp://host/live"}},
         {{"g0_s0_rtmp_publish_uri", "rtsp://host/live"}}},
        {"rtmpt:// publish accepted", {{"rtmp_publish_uri", "rtmpt://host/a"}},
         {{"g0_s0_rtmp_publish_uri", "rtmpt://host/a"}}},
        {"publish target with a line break refused", {{"rtmp_publish_uri", "rtmp://h/a\nrtmp_enable:1"}},
         {{"g0_s0_rtmp_publish_uri", nullptr}}},
        {"srt and https prefixes", {{"srt_publish_uri", "srt://10.0.0.2:9000"}, {"hls_publish_uri", "http://x/"}},
         {{"g0_s0_srt_publish_uri", "srt://10.0.0.2:9000"}, {"g0_s0_hls_publish_uri", nullptr}}},
        {"https upload", {{"srt_publish_uri", "udp://x"}, {"hls_publish_uri", "https://x/up?cid=1&file="}},
         {{"g0_s0_srt_publish_uri", nullptr}, {"g0_s0_hls_publish_uri", "https://x/up?cid=1&file="}}},
        {"overlong URL refused", {{"hls_publish_uri", "https://" + std::string(1016, 'x')}},
         {{"g0_s0_hls_publish_uri", nullptr}}},
        {"SRT key of 32", {{"srt_key", k_32}}, {{"g0_s0_srt_key", k_32.c_str()}}},
        {"SRT key of 33 refused", {{"srt_key", k_33}}, {{"g0_s0_srt_key", nullptr}}},
        // Addresses.
        {"unicast 256.1.1.1 refused", {{"unicast_ip", "256.1.1.1"}}, {{"g0_s0_unicast_ip", nullptr}}},
        {"unicast with a trailing blank refused", {{"unicast_ip", "10.0.0.1 "}}, {{"g0_s0_unicast_ip", nullptr}}},
        {"unicast address", {{"unicast_ip", "10.0.0.1"}}, {{"g0_s0_unicast_ip", "10.0.0.1"}}},
        {"multicast address", {{"multicast_ip", "239.1.2.3"}}, {{"g0_s0_multicast_ip", "239.1.2.3"}}},
        {"multicast that is no address refused", {{"multicast_ip", "239.1.2.3;reboot"}},
         {{"g0_s0_multicast_ip", nullptr}}},
        // A unicast destination by name: the UDP sender resolves it.
        {"destination host name", {{"multicast_ip", "rx-1.Studio.example"}},
         {{"g0_s0_multicast_ip", "rx-1.Studio.example"}}},
        {"destination name of 253", {{"multicast_ip", k_host_253}}, {{"g0_s0_multicast_ip", k_host_253.c_str()}}},
        {"destination name of 254 refused", {{"multicast_ip", k_host_253 + "a"}}, {{"g0_s0_multicast_ip", nullptr}}},
        {"digits and dots must be an address", {{"multicast_ip", "256.1.1.1"}}, {{"g0_s0_multicast_ip", nullptr}}},
        {"short numeric form refused", {{"multicast_ip", "10.1"}}, {{"g0_s0_multicast_ip", nullptr}}},
        {"underscore refused", {{"multicast_ip", "rx_1.example"}}, {{"g0_s0_multicast_ip", nullptr}}},
        {"blank refused", {{"multicast_ip", "rx 1"}}, {{"g0_s0_multicast_ip", nullptr}}},
        {"leading dash refused", {{"multicast_ip", "-rx"}}, {{"g0_s0_multicast_ip", nullptr}}},
        {"empty destination refused", {{"multicast_ip", ""}}, {{"g0_s0_multicast_ip", nullptr}}},
        {"URL as destination refused", {{"multicast_ip", "udp://239.1.2.3"}}, {{"g0_s0_multicast_ip", nullptr}}},
        // SAP name and GB28181 texts.
        {"SAP name", {{"sap_name", "Main <hall> & co"}}, {{"g0_s0_sap_name", "Main <hall> & co"}}},
        {"SAP name cannot add SDP lines", {{"sap_name", "x\r\nm=video 9 RTP/AVP 96"}}, {{"g0_s0_sap_name", nullptr}}},
        {"SAP name with a tab or DEL refused", {{"sap_name", "a\tb"}, {"output", "1"}}, {{"g0_s1_sap_name", nullptr}}},
        {"overlong SAP name refused", {{"sap_name", k_long_name}}, {{"g0_s0_sap_name", nullptr}}},
        {"GB28181 settings",
         {{"gb28181_enable", "1"}, {"gb28181_local_port", "5070"}, {"gb28181_server_id", "34020000002000000001"},
          {"gb28181_server_field", "3402000000"}, {"gb28181_server_addr", "10.0.0.9"},
          {"gb28181_server_port", "65499"}, {"gb28181_user_id", "34020000001320000001"},
          {"gb28181_user_pwd", "pa ss"}, {"gb28181_alive_time", "100"}, {"gb28181_heartbeat_time", "3600"},
          {"gb28181_hbt_max_count", "3"}},
         {{"g0_gb28181_enable", "1"}, {"g0_gb28181_local_port", "5070"},
          {"g0_gb28181_server_id", "34020000002000000001"}, {"g0_gb28181_server_field", "3402000000"},
          {"g0_gb28181_server_addr", "10.0.0.9"}, {"g0_gb28181_server_port", "65499"},
          {"g0_gb28181_user_id", "34020000001320000001"}, {"g0_gb28181_user_pwd", "pa ss"},
          {"g0_gb28181_alive_time", "100"}, {"g0_gb28181_heartbeat_time", "3600"},
          {"g0_gb28181_hbt_max_count", "3"}}},
        {"GB28181 values out of range",
         {{"gb28181_enable", "2"}, {"gb28181_local_port", "0"}, {"gb28181_alive_time", "99"},
          {"gb28181_heartbeat_time", "3601"}, {"gb28181_hbt_max_count", "256"}, {"gb28181_stream_id", "3"},
          {"gb28181_server_id", "1\n2"}, {"gb28181_user_pwd", std::string(128, 'p')}},
         {{"g0_gb28181_enable", nullptr}, {"g0_gb28181_local_port", nullptr}, {"g0_gb28181_alive_time", nullptr},
          {"g0_gb28181_heartbeat_time", nullptr}, {"g0_gb28181_hbt_max_count", nullptr},
          {"g0_gb28181_stream_id", nullptr}, {"g0_gb28181_server_id", nullptr},
          {"g0_gb28181_user_pwd", nullptr}}},
    };
    // The table is a function-local static, built on the first call, so the reference and the
    // pointers inside the rows stay valid for the rest of the run.
    return cases;
}

// "<name>value</name>" lines of a document, unescaped.
std::map<std::string, std::string> elements(const std::string& xml) {
    std::map<std::string, std::string> out;
    // split_text_lines fills an output argument, so the lambda, called on the spot, turns it into
    // something the loop can range over. The returned vector lives until the loop ends.
    for (const std::string& line : [&] {
             std::vector<std::string> lines;
             split_text_lines(xml.c_str(), xml.size(), lines);
             return lines;
         }()) {
        // The length test comes first because the next ones read line[0] and line[1]. Closing tags
        // and the XML declaration are passed over here.
        if (line.size() < 5 || line[0] != '<' || line[1] == '/' || line[1] == '?') continue;
        // Without a '>' the name takes the rest of the line, the closing tag built from it is
        // longer than the line, and the size test below drops it.
        size_t close = line.find('>');
        std::string name = line.substr(1, close - 1);
        std::string end = "</" + name + ">";
        // A blank in the name means the tag has attributes. Opening tags of containers have no
        // closing tag on their line and are dropped too. The size comparison must precede the
        // compare, since the offset line.size() - end.size() would wrap around on a short line.
        if (name.find(' ') != std::string::npos || line.size() < end.size() ||
            line.compare(line.size() - end.size(), end.size(), end) != 0)
            continue;
        // What remains between the two tags. For "<venc_gop>45</venc_gop>" the line has 23
        // characters, close is 9 and end has 11, so the value starts at 10 and has 23 - 11 - 9 - 1
        // = 2 characters.
        std::string value = line.substr(close + 1, line.size() - end.size() - close - 1);
        // "&amp;" has to be replaced last. Done first, an escaped "&amp;lt;" would turn into
        // "&lt;" and then into "<", although the original text was "&lt;".
        for (auto rep : {std::make_pair("&lt;", "<"), std::make_pair("&gt;", ">"), std::make_pair("&quot;", "\""),
                         std::make_pair("&apos;", "'"), std::make_pair("&amp;", "&")}) {
            // The search resumes one character after the replacement, so an ampersand just
            // produced is not taken as the start of another entity.
            for (size_t at = value.find(rep.first); at != std::string::npos; at = value.find(rep.first, at + 1))
                value.replace(at, strlen(rep.first), rep.second);
        }
        // A repeated name overwrites the earlier value, so the size of the map counts distinct
        // names, not lines.
        out[name] = value;
    }
    return out;
}

// Builds the path from the tests directory given by the macro, which has to expand to something a
// std::string can be made from.
std::string fixture(const std::string& name) {
    return std::string(ENCODERD_TESTS_DIR) + "/fixtures/webapi/" + name;
}

}  // namespace

// Refusal is silent: the reply is "succeed" whether a value was stored or dropped, so the store is
// the one place where the difference shows. The case's text is added to the failure messages
// because all rows run inside one test.
TEST_F(OutputApi, SetOutputStoresWhatFitsItsRuleAndLeavesTheRest) {
    for (const set_case& c : set_cases()) {
        // Wipes what the previous row stored. Without it the 77 written to stream 1 by the first
        // row would still be there for later ones.
        config_set_defaults();
        config_normalize();
        // Taken after normalizing, as a request normalizes the settings too; otherwise a value
        // adjusted by that step would look like one changed by the request.
        std::map<std::string, std::string> before;
        for (const expectation& e : c.expect) before[e.key] = stored(e.key);
        EXPECT_EQ("succeed", set_output(c.params)) << c.what;
        for (const expectation& e : c.expect) {
            // A null value stands for the snapshot, so the row needs no copy of the factory
            // default.
            std::string want = e.value ? e.value : before[e.key];
            EXPECT_EQ(want, stored(e.key)) << c.what << ": " << e.key;
        }
    }
}

// Storing and saving happen for each restart value; the parameter decides just whether the
// pipeline restarts. Any number but 0 restarts it, a missing parameter does as well, and text that
// is no number behaves like 0.
TEST_F(OutputApi, SetOutputSavesAndRestartsUnlessRestartIsZero) {
    const struct {
        const char* restart;  // nullptr: no parameter
        bool restarts;
    } cases[] = {{nullptr, true}, {"1", true}, {"2", true}, {"-1", true}, {"0", false}, {"abc", false}};
    // Each case stores its own GOP, 21 to 26, so the file check cannot be satisfied by what an
    // earlier case saved.
    int gop = 20;
    for (const auto& c : cases) {
        request_params params = {{"venc_gop", std::to_string(++gop)}};
        if (c.restart) params.push_back({"restart", c.restart});
        // The counter runs on across requests, so it is read right before each one and compared by
        // difference. Exactly one step is expected, which would also expose a double restart.
        uint64_t generation = pipeline_restart_generation();
        EXPECT_EQ("succeed", set_output(params));
        EXPECT_EQ(c.restarts ? generation + 1 : generation, pipeline_restart_generation())
            << "restart=" << (c.restart ? c.restart : "(none)");
        // The line break in the searched text ends the number, so 21 is not found inside 210.
        EXPECT_NE(std::string::npos, read_file(env.settings("duv.ini")).find("g0_s0_venc_gop:" + std::to_string(gop) + "\n"))
            << "saved with restart=" << (c.restart ? c.restart : "(none)");
    }
    // A request without parameters still normalizes, saves and restarts.
    uint64_t generation = pipeline_restart_generation();
    // Nothing is stored here, yet the counter must move by one, so a restart does not depend on a
    // value having changed.
    EXPECT_EQ("succeed", set_output({}));
    EXPECT_EQ(generation + 1, pipeline_restart_generation());
}

// One sequence, not independent cases: each step relies on the values the earlier ones stored, so
// reordering or removing a step changes what counts as a change later. The record is cleared
// between steps to show just the commands of the latest request.
TEST_F(OutputApi, ColourControlsApplyOnlyWhenAValueChanges) {
    // Same values as stored: nothing runs.
    set_output({{"venc_csc_enable", "0"}, {"venc_csc_brightness", "50"}, {"venc_csc_blue_gain", "50"}});
    // This holds because the defaults are off and 50, the very values sent.
    EXPECT_TRUE(yavta_lines().empty());

    // Enabled with new values, over 100 sent as 100, on the stream's chain.
    set_output({{"venc_csc_enable", "3"}, {"venc_csc_brightness", "150"}, {"venc_csc_contrast", "60"},
                {"venc_csc_red_gain", "0"}, {"venc_csc_green_gain", "100"}});
    // Brightness 150 goes out as 100. Blue was not in the request, yet all five controls are
    // written and blue is filled from its stored 50.
    EXPECT_EQ(yavta_expected(k_subdev0, {100, 60, 0, 100, 50}), yavta_lines());
    // The 3 is reduced to 1 before it is stored, so sending 1 later counts as no change.
    EXPECT_EQ("1", stored("g0_s0_venc_csc_enable"));
    // The limit of 100 applies to the command alone and the store keeps 150. If 100 were stored,
    // repeating the request with 150 would look like a change and run the commands again.
    EXPECT_EQ("150", stored("g0_s0_venc_csc_brightness"));

    // The same request again changes nothing.
    runner->clear();
    set_output({{"venc_csc_enable", "1"}, {"venc_csc_brightness", "150"}, {"venc_csc_contrast", "60"}});
    EXPECT_TRUE(yavta_lines().empty());

    // Switched off: neutral 50 for all five whatever is stored.
    runner->clear();
    set_output({{"venc_csc_enable", "0"}});
    // Brightness 150 and contrast 60 are still stored for stream 0 at this point, so the fifties
    // cannot come from the store.
    EXPECT_EQ(yavta_expected(k_subdev0, {50, 50, 50, 50, 50}), yavta_lines());

    // A value change while off also applies the neutral values.
    runner->clear();
    set_output({{"venc_csc_blue_gain", "70"}});
    EXPECT_EQ(yavta_expected(k_subdev0, {50, 50, 50, 50, 50}), yavta_lines());

    // Stream 1 normally takes chain 1 ...
    runner->clear();
    set_output({{"output", "1"}, {"venc_csc_enable", "1"}, {"venc_csc_red_gain", "40"}});
    // Red is the one control that moves. The brightness and contrast set earlier belong to stream
    // 0 and must not show up here.
    EXPECT_EQ(yavta_expected(k_subdev1, {50, 50, 40, 50, 50}), yavta_lines());

    // ... and chain 0 when stream 0 takes SDI and stream 1 HDMI.
    config_stream(0).venc_input = 1;
    config_stream(1).venc_input = 0;
    runner->clear();
    // Red must move from 40 to 41: with the same value nothing would run and the chain could not
    // be seen. The inputs were set directly in the records, so this request sees them without
    // having changed them itself.
    set_output({{"output", "1"}, {"venc_csc_red_gain", "41"}});
    EXPECT_EQ(yavta_expected(k_subdev0, {50, 50, 41, 50, 50}), yavta_lines());
}

// Needs no settings store, so it uses a runner of its own instead of the fixture. Blanks and a tab
// in front, and a carriage return with two line feeds behind, must all go.
TEST(SubdevPath, LookupOutputIsTrimmed) {
    scoped_recording_runner runner;
    runner->script("media-ctl -d /dev/media1 -e e.x", " \t/dev/v4l-subdev9\r\n\n");
    std::string path;
    find_subdev_path(1, path, "e.x");
    EXPECT_EQ("/dev/v4l-subdev9", path);
    // The index 1 selects /dev/media1, and a single lookup has to be enough.
    EXPECT_EQ(std::vector<std::string>{"media-ctl -d /dev/media1 -e e.x"}, runner->lines());
}

// Splits the document into a fixed head, compared byte for byte, and a stream view, compared with
// the store by name.
TEST_F(OutputApi, GetOutputIsTheListsThenTheStreamView) {
    set_output({{"output", "1"}, {"venc_gop", "45"}, {"sap_name", "Main <hall> & \"co\""}, {"rtsp_uri", "cam"}});
    // Pairs of the output asked for and the stream that answers: 5 is brought down to 1 and -3 up
    // to 0, the same limits as on writing.
    for (const auto& c : {std::make_pair("5", "1"), std::make_pair("1", "1"), std::make_pair("-3", "0"),
                          std::make_pair("0", "0")}) {
        // Input 7 is sent, while the expected head says input 0.
        std::string doc = get_output({{"input", "7"}, {"output", c.first}});
        std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<output>\r\n" +
                           read_file(fixture("codec_profile_lists.txt")) + "<input>0</input>\r\n<output>" +
                           c.second + "</output>\r\n";
        EXPECT_EQ(head, doc.substr(0, head.size())) << "output=" << c.first;
        // The 24 characters are the two closing tags, 11 and 9 long, with a two-character line end
        // each. This also fixes sap_name as the last element.
        EXPECT_EQ("</sap_name>\r\n</output>\r\n", doc.substr(doc.size() - 24)) << "output=" << c.first;
        for (size_t at = doc.find('\n'); at != std::string::npos; at = doc.find('\n', at + 1))
            ASSERT_EQ('\r', doc[at - 1]) << "bare line feed at " << at;

        std::string s = std::string("g0_s") + c.second + "_";
        // Cutting off the head keeps the codec lists out of the count, along with the "input" and
        // "output" lines.
        std::map<std::string, std::string> view = elements(doc.substr(head.size()));
        // Adding or removing an element in the stream view means changing this number.
        EXPECT_EQ(90u, view.size());  // 92 with "input" and "output" in the head
        // Element names equal the store keys without their "g0_sN_" prefix, which lets the view be
        // checked against the store directly. An element that is absent reads as an empty string.
        for (const char* key : {"venc_gop", "sap_name", "rtsp_uri", "http_ts_uri", "aenc_bitrate", "venc_profile"})
            EXPECT_EQ(stored(s + key), view[key]) << key << " of stream " << c.second;
    }
    // Checks the values against literals, because the comparison above would also pass if the
    // store itself held wrong ones. The name comes back through escaping unchanged, and "cam" has
    // gained its slash.
    std::map<std::string, std::string> view = elements(get_output({{"output", "1"}}));
    EXPECT_EQ("45", view["venc_gop"]);
    EXPECT_EQ("Main <hall> & \"co\"", view["sap_name"]);
    EXPECT_EQ("/cam", view["rtsp_uri"]);
}

// Ties the list shown to clients to the check used on writing, so adding a format to one of them
// and not to the other fails here.
TEST_F(OutputApi, StoredFourccsAreExactlyTheListedOnes) {
    // Every format "/get_output" offers is accepted, nothing else is.
    std::string doc = get_output({{"output", "0"}});
    // A set, so a format offered under several codecs counts once.
    std::set<int64_t> listed;
    const std::string mark = "<profiles";
    for (size_t at = doc.find(mark); at != std::string::npos; at = doc.find(mark, at + 1)) {
        // The 6 skips the blank, the attribute name, the equals sign and the opening quote,
        // leaving val on the first digit.
        size_t val = doc.find(" val=\"", at) + 6;
        listed.insert(std::stoll(doc.substr(val, doc.find('"', val) - val)));
    }
    EXPECT_EQ(6u, listed.size());
    for (int64_t v : listed) {
        // The check gets a copy, so v still holds the listed number for the request below whatever
        // the call does to its argument.
        int64_t value = v;
        EXPECT_TRUE(check_venc_fourcc(value)) << v;
        EXPECT_EQ("succeed", set_output({{"venc_fourcc", std::to_string(v)}}));
        EXPECT_EQ(std::to_string(v), stored("g0_s0_venc_fourcc"));
    }
    // 0xffffffff is what -1 becomes when kept as 32 bits, so it must not slip through as a large
    // positive number.
    for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{0x3231564F}, int64_t{0xffffffff}}) {
        int64_t value = v;
        EXPECT_FALSE(check_venc_fourcc(value)) << v;
    }
}

// Hands the document for both streams to an outside parser, which catches broken nesting or
// escaping that the line-based elements() would miss.
TEST_F(OutputApi, GetOutputIsWellFormedXml) {
    if (system("command -v xmllint > /dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";
    // Texts that break the document if copied as they are. The "&amp;" in the name has to be
    // escaped again, and "]]>" is not allowed in plain XML text. The server id is shared by both
    // streams, so it appears in both documents.
    set_output({{"sap_name", "<a href='x'>&amp;</a>"}, {"gb28181_server_id", "]]>"}});
    // An array and not a pointer to a literal, because mkstemp writes the final name over the X
    // characters.
    char name[] = "/tmp/get_output_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; write_file is given the path, not this descriptor.
    close(fd);
    for (const char* output : {"0", "1"}) {
        write_file(name, get_output({{"output", output}}));
        // xmllint reports on its error stream, which popen does not capture, hence the
        // redirection.
        std::string command = std::string("xmllint --noout ") + name + " 2>&1";
        FILE* p = popen(command.c_str(), "r");
        ASSERT_NE(nullptr, p);
        std::string messages;
        char buf[256];
        while (fgets(buf, sizeof(buf), p)) messages += buf;
        // pclose waits for the command and returns its status, so the pipe must be read to the end
        // first to have the messages ready.
        EXPECT_EQ(0, pclose(p)) << messages;
        // Catches warnings that xmllint prints while still exiting with 0.
        EXPECT_EQ("", messages);
    }
    remove(name);
}
