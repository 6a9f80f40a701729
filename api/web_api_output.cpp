/*
 * Reads and writes the settings of one encoded stream and of the input group it belongs to.
 * web_set_output picks the stream, then lets the group, audio, video and output helpers copy the
 * accepted parameters straight into the live configuration; afterwards it normalizes, saves and,
 * unless told not to, asks for a pipeline restart. Colour controls are the exception: a change
 * goes to the capture device during the request itself. A value that fails its check is left out
 * while the others are kept, and the reply is "succeed" either way. web_get_output picks the
 * stream by the same rule.
 */
#include "api/web_api_output.h"

#include <sstream>

#include "api/codec_option_lists.h"
#include "api/uri_rules.h"
#include "api/web_params.h"
#include "api/web_text_rules.h"
#include "core/config_checks.h"
#include "core/config_records.h"
#include "core/config_xml.h"
#include "core/pipeline.h"
#include "media/csc_controls.h"
#include "media/encode_pipeline.h"

namespace {

using namespace web_params;

// ---- texts ----------------------------------------------------------------

bool ipv4(std::string& v) { return check_ipv4(v); }
// A destination the UDP sender resolves: a host name, or an address. A
// value of digits and dots alone is taken as an address and must be one.
bool host_or_ipv4(std::string& v) {
    // An empty text has to be refused here: it contains no character outside digits and dots, so
    // the next line would treat it as an address.
    if (v.empty()) return false;
    // "10.0.0" is held to the address check and never tried as a host name, while "cam1.local"
    // goes to check_host.
    if (v.find_first_not_of("0123456789.") == std::string::npos) return check_ipv4(v);
    return check_host(v);
}
bool rtmp_publish(std::string& v) { return check_rtmp_publish_uri(v); }
bool srt_publish(std::string& v) { return check_srt_publish_uri(v); }
bool https(std::string& v) { return check_https_uri(v); }

void uri_param(const request_params& p, const char* name, cfg_text& field, uri_space space) {
    std::string v;
    if (!find_param(p, name, v)) return;
    // The order matters: the search for a clash needs the normalized form, and `set` comes last.
    // Fields are changed one at a time, so a request that swaps "/a" and "/b" between two HTTP
    // outputs is refused for both: each path is still held by the other when its turn comes.
    if (!normalize_uri(v) || stream_uri_taken(v, space, &field) || !field.set(v)) refused(name);
}

// ---- the audio codec and its bit rate ------------------------------------

bool audio_bitrate_fits(int32_t codec, uint32_t rate) {
    // Each listed codec number has its range, and an unlisted one accepts no rate. The rate
    // arrives unsigned, so a negative one has become a huge number and falls outside the ranges.
    switch (codec) {
        case 0: return in<48000, 320000>(rate);
        case 1: return in<24000, 48000>(rate);
        case 2: return in<12000, 32000>(rate);
        case 4:
        case 6: return in<32000, 320000>(rate);
        case 7: return in<40000, 640000>(rate);
        case 10: return in<8000, 256000>(rate);
        default: return false;
    }
}

void audio_codec_pair(const request_params& p, stream_config& s) {
    int32_t codec, rate;
    // Codec and rate are taken only as a pair, since the range depends on the codec; a request
    // with just one of them changes neither.
    if (!find_param_int(p, "aenc_codec", codec) || !find_param_int(p, "aenc_bitrate", rate)) return;
    // Tested before the first store, so a misfit leaves both fields alone: codec 1 with 64000 is
    // outside 24000..48000 and nothing changes.
    if (!audio_bitrate_fits(codec, static_cast<uint32_t>(rate))) return;
    s.aenc_codec = static_cast<uint32_t>(codec);
    s.aenc_bitrate = static_cast<uint32_t>(rate);
}

// ---- colour controls -------------------------------------------------------

// A changed value sets `changed`.
void csc_value(const request_params& p, const char* name, cfg_u32& field, bool& changed, bool as_bool) {
    uint32_t v;
    if (!find_param_uint(p, name, v)) return;
    // Reduced to 0 or 1 before the comparison, so a 7 on a stored 1 does not count as a change.
    if (as_bool) v = v != 0;
    // exchange stores the new value and returns the old one in a single step. `changed` is set
    // here but never cleared, so one flag can gather the result of several calls.
    if (field.exchange(v) != v) changed = true;
}

void colour_controls(const request_params& p, int stream_index, stream_config& s) {
    bool changed = false;
    csc_value(p, "venc_csc_enable", s.venc_csc_enable, changed, true);
    csc_value(p, "venc_csc_brightness", s.venc_csc_brightness, changed, false);
    csc_value(p, "venc_csc_contrast", s.venc_csc_contrast, changed, false);
    csc_value(p, "venc_csc_red_gain", s.venc_csc_red_gain, changed, false);
    csc_value(p, "venc_csc_green_gain", s.venc_csc_green_gain, changed, false);
    csc_value(p, "venc_csc_blue_gain", s.venc_csc_blue_gain, changed, false);
    if (!changed) return;
    // Applied at once to the capture device that serves the stream.
    int chain = physical_input_index(stream_index);
    // While the controls are off, the device gets five fixed 50s, and the request's own values
    // wait in the configuration until venc_csc_enable is 1.
    if (s.venc_csc_enable == 1)
        set_csc_controls(chain, s.venc_csc_brightness, s.venc_csc_contrast, s.venc_csc_red_gain,
                         s.venc_csc_green_gain, s.venc_csc_blue_gain);
    else
        set_csc_controls(chain, 50, 50, 50, 50, 50);
}

// ---- addressing -------------------------------------------------------------

// "output": 0 main, 1 sub; below 0 gives 0, above 1 gives 1. The one input
// group is addressed whatever "input" says.
int stream_position(const request_params& p) {
    // Stays 0 when the parameter is missing, so such a request addresses the main stream. The
    // result is used as an index into the group's streams.
    int32_t output = 0;
    find_param_int(p, "output", output);
    return output < 0 ? 0 : output > 1 ? 1 : output;
}

void group_settings(const request_params& p, group_config& g) {
    uint_param(p, "gb28181_enable", g.gb28181_enable, on_off);
    int_param(p, "gb28181_local_port", g.gb28181_local_port, in<1, 65500>);
    text_param(p, "gb28181_server_id", g.gb28181_server_id, web_name_limit, free_text);
    text_param(p, "gb28181_server_field", g.gb28181_server_field, web_name_limit, free_text);
    text_param(p, "gb28181_server_addr", g.gb28181_server_addr, web_name_limit, free_text);
    int_param(p, "gb28181_server_port", g.gb28181_server_port, in<1, 65500>);
    text_param(p, "gb28181_user_id", g.gb28181_user_id, web_name_limit, free_text);
    text_param(p, "gb28181_user_pwd", g.gb28181_user_pwd, web_name_limit, free_text);
    int_param(p, "gb28181_alive_time", g.gb28181_alive_time, in<100, 100000>);
    int_param(p, "gb28181_heartbeat_time", g.gb28181_heartbeat_time, in<5, 3600>);
    int_param(p, "gb28181_hbt_max_count", g.gb28181_hbt_max_count, in<3, 255>);
    int_param(p, "gb28181_stream_id", g.gb28181_stream_id, in<0, 2>);
}

void audio_settings(const request_params& p, stream_config& s) {
    audio_codec_pair(p, s);
    uint32_t rate;
    // 44100 is kept and any other number becomes 48000, so 32000 is stored as 48000 instead of
    // being refused.
    if (find_param_uint(p, "aenc_samplerate", rate)) s.aenc_samplerate = rate == 44100 ? 44100u : 48000u;
    uint_bool(p, "samplerate_same_as_input", s.aenc_samplerate_same_as_input);
    uint_param(p, "aenc_input", s.aenc_input, any);
    signed_range(p, "analog_vol", s.analog_vol, -87, 86);
    signed_range(p, "digital_vol", s.digital_vol, -50, 50);
    int_bool(p, "denoise_enable", s.denoise_enable);
    int_param(p, "denoise_db", s.denoise_db, any);
    int_bool(p, "agc_enable", s.agc_enable);
    int_param(p, "agc_level", s.agc_level, in<0, 100>);
    uint_bool(p, "rtsp_g711", s.rtsp_g711);
    uint_bool(p, "rtsp_g711_8k", s.rtsp_g711_8k);
    uint_bool(p, "rtsp_g711_mu", s.rtsp_g711_mu);
    uint_param(p, "audio_left_right", s.audio_left_right, any);
    uint_bool(p, "pte_g711", s.pte_g711);
}

bool video_codec(uint32_t v) { return v == 96 || v == 265 || v == 1002; }
// Only a picture format the encoder offers; any other stops encoding.
bool listed_fourcc(uint32_t v) {
    // The check works on a local copy, so whatever it does to the value never reaches the setting.
    int64_t value = v;
    return check_venc_fourcc(value);
}
// A rate of 0 would reach the encoder as zero frames per second.
bool frame_rate(uint32_t v) { return v != 0; }

void video_settings(const request_params& p, int stream_index, stream_config& s) {
    int_bool(p, "venc_input", s.venc_input);
    int_param(p, "venc_codec", s.venc_codec, video_codec);
    int_param(p, "venc_gop", s.venc_gop, in<1, 300>);
    int_param(p, "venc_width_height_same_as_input", s.venc_width_height_same_as_input, any);
    int_param(p, "venc_width", s.venc_prefer_width, in<176, 4096>);
    int_param(p, "venc_height", s.venc_prefer_height, in<144, 2160>);
    int_param(p, "venc_framerate", s.venc_prefer_framerate, frame_rate);
    int_param(p, "venc_fourcc", s.venc_fourcc, listed_fourcc);
    int_param(p, "venc_profile", s.venc_profile, any);
    int_param(p, "venc_rc_mode", s.venc_rc_mode, in<0, 10>);
    uint_param(p, "venc_bitrate", s.venc_bitrate, in<32, 90000>);
    uint_param(p, "venc_cbr_stable", s.venc_cbr_stable, in<1, 10>);
    uint_param(p, "ts_muxrate", s.venc_ts_muxrate, any);
    uint_param(p, "min_qp", s.venc_min_qp, in<1, 35>);
    uint32_t max_qp;
    // Compared with min_qp as the read above left it, so the two must stay in this order. With
    // 20..40 stored, min_qp=30 and max_qp=28 store the 30, and 28 is passed over because it is not
    // above 30.
    if (find_param_uint(p, "max_qp", max_qp) && max_qp > s.venc_min_qp && max_qp <= 50) s.venc_max_qp = max_qp;
    uint_bool(p, "venc_crop_enable", s.venc_crop_enable);
    uint_param(p, "venc_crop_x", s.venc_crop_x, any);
    uint_param(p, "venc_crop_y", s.venc_crop_y, any);
    uint_param(p, "venc_crop_width", s.venc_crop_width, any);
    uint_param(p, "venc_crop_height", s.venc_crop_height, any);
    colour_controls(p, stream_index, s);
}

void output_settings(const request_params& p, stream_config& s) {
    int_param(p, "http_ts_enable", s.http_ts_enable, on_off);
    int_param(p, "http_jpg_enable", s.http_jpg_enable, on_off);
    int_param(p, "http_mjpg_enable", s.http_mjpg_enable, on_off);
    int_param(p, "http_hls_enable", s.http_hls_enable, on_off);
    int_param(p, "http_flv_enable", s.http_flv_enable, on_off);
    int_param(p, "rtsp_enable", s.rtsp_enable, on_off);
    // A path is compared only within its own server's space, so an RTSP output may carry the same
    // path as an HTTP one. Each call sees the paths stored by the calls before it.
    uri_param(p, "http_ts_uri", s.http_ts_uri, uri_space::http);
    uri_param(p, "http_jpg_uri", s.http_jpg_uri, uri_space::http);
    uri_param(p, "http_mjpg_uri", s.http_mjpg_uri, uri_space::http);
    uri_param(p, "http_hls_uri", s.http_hls_uri, uri_space::http);
    uri_param(p, "http_flv_uri", s.http_flv_uri, uri_space::http);
    uri_param(p, "rtsp_uri", s.rtsp_uri, uri_space::rtsp);
    int_param(p, "ts_video_pid", s.ts_video_pid, any);
    int_param(p, "ts_audio_pid", s.ts_audio_pid, any);
    int_param(p, "rtmp_enable", s.rtmp_enable, on_off);
    uri_param(p, "rtmp_uri", s.rtmp_uri, uri_space::rtmp);
    int_param(p, "rtmp_publish_enable", s.rtmp_publish_enable, on_off);
    text_param(p, "rtmp_publish_uri", s.rtmp_publish_uri, web_url_limit, rtmp_publish);
    int_param(p, "multicast_enable", s.multicast_enable, on_off);
    text_param(p, "multicast_ip", s.multicast_ip, web_host_limit, host_or_ipv4);
    int_param(p, "multicast_port", s.multicast_port, in<1, 65500>);
    int_param(p, "unicast_enable", s.unicast_enable, on_off);
    text_param(p, "unicast_ip", s.unicast_ip, web_name_limit, ipv4);
    int_param(p, "unicast_port", s.unicast_port, in<1, 65500>);
    int_param(p, "srt_enable", s.srt_enable, on_off);
    int_param(p, "srt_port", s.srt_port, in<1, 65500>);
    int_param(p, "srt_publish_enable", s.srt_publish_enable, on_off);
    text_param(p, "srt_publish_uri", s.srt_publish_uri, web_url_limit, srt_publish);
    uint_param(p, "srt_key_enable", s.srt_key_enable, on_off);
    text_param(p, "srt_key", s.srt_key, web_srt_key_limit, free_text);
    uint_param(p, "hls_publish_enable", s.hls_publish_enable, on_off);
    text_param(p, "hls_publish_uri", s.hls_publish_uri, web_url_limit, https);
    uint_param(p, "http_hls_fmp4_enable", s.http_hls_fmp4_enable, on_off);
    uri_param(p, "http_hls_fmp4_uri", s.http_hls_fmp4_uri, uri_space::http);
    uint_param(p, "http_fmp4_enable", s.http_fmp4_enable, on_off);
    uri_param(p, "http_fmp4_uri", s.http_fmp4_uri, uri_space::http);
    text_param(p, "sap_name", s.sap_name, web_name_limit, free_text);
}

}  // namespace

bool web_set_output(const std::string&, request_params params, http_reply& reply, const std::string&,
                    const std::string&, uint64_t, int, uint32_t) {
    int stream_index = stream_position(params);
    // A request without "restart" restarts the pipeline; restart=0 saves the settings without
    // asking for that.
    int32_t restart = 1;
    find_param_int(params, "restart", restart);

    group_config& group = config_group(0);
    // A reference into the live configuration, so the helpers change it in place; there is no copy
    // to discard if a later value is refused.
    stream_config& stream = group.streams[stream_index];
    group_settings(params, group);
    audio_settings(params, stream);
    video_settings(params, stream_index, stream);
    output_settings(params, stream);

    // Normalizing comes before saving so that the file holds the adjusted values, and the restart
    // is asked for last so that the pipeline finds them.
    config_normalize();
    config_save();
    if (restart != 0) request_pipeline_restart();

    reply.first = "text/html";
    reply.second = "succeed";
    return true;
}

bool web_get_output(const std::string&, request_params params, http_reply& reply, const std::string&,
                    const std::string&, uint64_t, int, uint32_t) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
    out << "<output>\r\n";
    write_codec_profile_lists(out);
    // stream_position returns 0 or 1, so the cast to unsigned cannot change the number.
    write_output_xml(out, 0, static_cast<unsigned>(stream_position(params)));
    out << "</output>\r\n";
    reply.first = "text/xml";
    reply.second = out.str();
    return true;
}

void register_output_api(http_service& router) {
    router.add_handler("/get_output", web_get_output);
    router.add_handler("/set_output", web_set_output);
}
