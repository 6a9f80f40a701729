// config_normalize: clamps the settings into what the media pipeline can use
// and derives each stream's effective encoder size, rate and enable.
#include <stdio.h>

#include <mutex>

#include "core/config_records.h"
#include "core/config_store_lock.h"

namespace {

// 1920 x 1080 x 90: what the encoder's DSP sustains.
constexpr uint64_t dsp_pixel_limit = 186624000;
// 3840 x 2160 x 75: both streams together.
constexpr uint64_t combined_pixel_cap = 622080000;
constexpr uint32_t default_private_package = 1400;
// Largest chunk the private stream may send in one UDP datagram.
constexpr uint32_t max_private_package = 65483;

// Ranges and cross-field rules for the settings shared by both streams. normalize_stream may later
// change some of them again: ts_rc_mode, hls_splitter_time and hls_buffer_number.
void normalize_system(system_config& c) {
    // Mode "a" starts at channel 36; in the other modes a channel above 14 falls back to 12. A
    // stored channel is changed only when it doesn't fit the mode.
    if (c.wifi_hostap_hw_mode == "a") {
        if (c.wifi_hostap_channel < 36) c.wifi_hostap_channel = 36;
    } else if (c.wifi_hostap_channel > 14) {
        c.wifi_hostap_channel = 12;
    }

    // Second ports: a clash would make a server start fail and reboot the
    // unit at every start; the clashing optional port becomes 0 (none).
    if (c.http_port > 65535) c.http_port = 0;
    if (c.rtsp_port > 65535) c.rtsp_port = 0;
    if (c.rtsp_port == 80 || c.rtsp_port == 554) c.rtsp_port = 0;
    // Compared after both range checks, so an out-of-range port has already become 0 and can't
    // count as a clash. When the two optional ports are equal, http_port keeps its value and
    // rtsp_port gives way.
    if (c.rtsp_port != 0 && (c.rtsp_port == c.http_port || c.rtsp_port == static_cast<uint32_t>(c.option_http_port)))
        c.rtsp_port = 0;
    if (c.http_port == 554) c.http_port = 0;

    if (c.ts_once > 128) c.ts_once = 128;
    if (c.ts_once < 3) c.ts_once = 3;
    if (c.field_to_frame) c.interlaced_only_bottom = 1;
    if (c.auto_super_frame_reencode) c.auto_super_frame_reencode = 1;
    if (c.slice_split_number == 0) c.slice_split_number = 1;
    if (c.slice_split_number > 255) c.slice_split_number = 255;
    // The two PIDs must differ; with both at 480, ts_start_pid becomes 481.
    if (c.ts_start_pid == c.ts_pmt_start_pid) c.ts_start_pid = c.ts_pmt_start_pid + 1;

    // The minimum is settled first because the maximum derives from it: a minimum of 35 with a
    // maximum of 20 gives 45. A derived maximum is at most 45, so the cap of 50 acts only on
    // stored values.
    if (c.min_qp == 0 || c.min_qp > 35) c.min_qp = 5;
    if (c.max_qp <= c.min_qp) c.max_qp = c.min_qp + 10;
    if (c.max_qp > 50) c.max_qp = 50;

    // The private stream cuts frames into chunks of this size.
    if (c.udp_private_package_size == 0) c.udp_private_package_size = default_private_package;
    if (c.udp_private_package_size > max_private_package) c.udp_private_package_size = max_private_package;
}

void normalize_capture(capture_config& cap) {
    // The offsets are tested before zero sizes get their defaults. A width of 0 therefore also
    // resets cap_x to 0, and then becomes 1920.
    if (cap.cap_x >= cap.cap_width) cap.cap_x = 0;
    if (cap.cap_y >= cap.cap_height) cap.cap_y = 0;
    if (cap.cap_width == 0) cap.cap_width = 1920;
    if (cap.cap_height == 0) cap.cap_height = 1080;
    if (cap.cap_width > 4096) cap.cap_width = 3840;
    if (cap.cap_height > 2160) cap.cap_height = 2160;
    if (cap.cap_framerate == 0 || cap.cap_framerate > 200) cap.cap_framerate = 60;
    if (cap.cap_interlaced) cap.cap_interlaced = 1;
}

void normalize_group(group_config& g) {
    normalize_capture(g.vi_hdmi);
    normalize_capture(g.vi_sdi);
    if (g.gb28181_enable != 1) g.gb28181_enable = 0;
    if (g.gb28181_local_port < 2 || g.gb28181_local_port > 65499) g.gb28181_local_port = 5060;
    if (g.gb28181_server_port < 2 || g.gb28181_server_port > 65499) g.gb28181_server_port = 5060;
}

// Settles sample rate, bit rate and volumes. It must run before the muxrate step in
// normalize_stream, which subtracts the final aenc_bitrate.
void normalize_audio(stream_config& s, const group_config& g) {
    if (s.rtsp_g711 == 0) s.rtsp_g711_8k = 0;
    // Overrides the line above: with GB28181 enabled, the 8k flag is set even when rtsp_g711 is 0.
    if (g.gb28181_enable == 1) s.rtsp_g711_8k = 1;

    uint32_t ai = g.ai_samplerate;
    // Input 10 may keep a sample rate of its own. Every other input has its stored rate
    // overwritten, with the group's rate if it is to be followed and isn't 0, otherwise with
    // 48000.
    if (s.aenc_input == 10) {
        if (s.aenc_samplerate_same_as_input && ai) s.aenc_samplerate = ai;
        else if (s.aenc_samplerate == 0) s.aenc_samplerate = 48000;
    } else {
        s.aenc_samplerate = s.aenc_samplerate_same_as_input && ai ? ai : 48000;
    }

    // Each limit has its own replacement value, because some codecs return to a middle rate
    // instead of the nearest limit: codec 4 turns both 400000 and 16000 into 128000, but keeps
    // 320000.
    auto clamp = [&](uint32_t hi, uint32_t hi_to, uint32_t lo, uint32_t lo_to) {
        if (s.aenc_bitrate > hi) s.aenc_bitrate = hi_to;
        else if (s.aenc_bitrate < lo) s.aenc_bitrate = lo_to;
    };
    switch (s.aenc_codec) {
        case 0: clamp(320000, 320000, 48000, 48000); break;
        case 1: clamp(48000, 48000, 24000, 24000); break;
        case 2: clamp(32000, 32000, 12000, 12000); break;
        case 4:
        case 6: clamp(320000, 128000, 32000, 128000); break;
        case 7:
            clamp(640000, 128000, 40000, 128000);
            s.rtsp_g711 = 1;
            break;
        // Overrides the sample rate chosen above, including one taken from the input; the bit rate
        // stays as stored.
        case 10: s.aenc_samplerate = 48000; break;
        default: break;
    }

    if (s.analog_vol < -87 || s.analog_vol > 86) s.analog_vol = 10;
    if (s.digital_vol < -50 || s.digital_vol > 50) s.digital_vol = 0;
}

void normalize_outputs_enabled(stream_config& s) {
    s.http_jpg_enable = 0;
    s.http_mjpg_enable = 0;
    bool used = s.http_flv_enable || s.http_hls_enable || s.http_private_enable || s.http_ts_enable ||
                s.multicast_enable || s.rtmp_enable || s.rtmp_publish_enable || s.rtsp_enable || s.unicast_enable ||
                s.hls_publish_enable || s.http_hls_fmp4_enable || s.http_fmp4_enable;
    s.no_use = used ? 0 : 1;
    // These outputs switch http_ts_enable on. normalize_codec_outputs runs later and can still
    // clear it for codec 1002.
    if (s.multicast_enable || s.srt_enable || s.srt_publish_enable) s.http_ts_enable = 1;
}

// Edits a copy and assigns it only if something changed. The search resumes behind the inserted
// text, so a replacement containing the searched text isn't replaced again. The searched text must
// not be empty, or the loop would never end.
void replace_all(cfg_text& field, const std::string& from, const std::string& to) {
    std::string v = field.get();
    bool changed = false;
    for (size_t pos = v.find(from); pos != std::string::npos; pos = v.find(from, pos + to.size())) {
        v.replace(pos, from.size(), to);
        changed = true;
    }
    if (changed) field.assign(v);
}

// Runs after normalize_outputs_enabled so that the codec has the last word on the outputs. It also
// writes system settings, which both streams share.
void normalize_codec_outputs(stream_config& s, system_config& sys) {
    if (s.venc_codec == 1002) {
        s.http_ts_enable = 0;
        s.http_hls_enable = 0;
        s.http_flv_enable = 0;
        s.rtmp_enable = 0;
        s.rtmp_publish_enable = 0;
        s.srt_enable = 0;
        s.srt_publish_enable = 0;
        s.hls_publish_enable = 0;
        if (sys.rtp_multicast != 1) s.multicast_enable = 0;
    } else {
        if (s.venc_codec == 265) s.rtmp_enable = 0;
        // Publishing wins when both RTMP flags are set.
        if (s.rtmp_publish_enable) s.rtmp_enable = 0;
    }
    if (s.srt_key_enable != 1) s.srt_key_enable = 0;

    // Codec 1002 has cleared hls_publish_enable by now, so this can't switch its HLS output back
    // on.
    if (s.hls_publish_enable == 1) {
        s.http_hls_enable = 1;
        sys.hls_splitter_time = 4;
        sys.hls_buffer_number = 3;
    }
    if (s.http_hls_fmp4_enable) replace_all(s.http_hls_fmp4_uri, ".mp4", ".m3u8");
    if (s.http_fmp4_enable) replace_all(s.http_fmp4_uri, ".m3u8", ".mp4");

    for (osd_config& o : s.osd) {
        if (o.x < 0) o.x = 10;
        if (o.y < 0) o.y = 10;
        if (o.font_size < 8) o.font_size = 8;
        if (o.font_size > 72) o.font_size = 72;
        if (o.alpha < 0 || o.alpha > 256) o.alpha = 200;
    }
}

// Pixels per second summed over the streams of one pass. main_over records that stream 0 alone
// exceeds the limit, which disables stream 1 outright.
struct dsp_budget {
    uint64_t sum = 0;
    bool main_over = false;
};

// Needs the group already normalized, since sizes and rates come from the capture settings, and
// must be called for stream 0 before stream 1 because both share the budget.
void normalize_stream(int index, stream_config& s, group_config& g, system_config& sys, dsp_budget& dsp) {
    normalize_audio(s, g);

    const capture_config& cap = g.capture(s.venc_input);
    uint32_t in_width = cap.cap_width, in_height = cap.cap_height, in_rate = cap.cap_framerate;

    // Preferred size and rate; 6000000 is the input's rate, 3000000 the
    // input's rate up to 30 and half of it above; 0 (like a size of 0)
    // follows the input too.
    s.venc_width = s.venc_prefer_width.load();
    s.venc_height = s.venc_prefer_height.load();
    uint32_t rate = s.venc_prefer_framerate;
    // For 3000000, an input of 25 stays 25, 60 gives 30, and 31 gives 15 because the division
    // rounds down.
    if (rate == 6000000 || rate == 0) rate = in_rate;
    else if (rate == 3000000) rate = in_rate < 31 ? in_rate : in_rate / 2;
    s.venc_framerate = rate;

    normalize_outputs_enabled(s);

    if (s.venc_width == 0) s.venc_width = in_width;
    if (s.venc_height == 0) s.venc_height = in_height;
    if (s.venc_width_height_same_as_input) {
        s.venc_width = in_width;
        // For interlaced input the capture height is doubled: 540 becomes 1080.
        s.venc_height = cap.cap_interlaced ? in_height * 2 : in_height;
    }
    // Rounds up to a multiple of 8: 1080 stays, 540 becomes 544.
    s.venc_height = (s.venc_height + 7u) / 8u * 8u;
    printf("width_height_same_as_input(%d):%d %d %d\n", index, s.venc_width_height_same_as_input.load(),
           s.venc_width.load(), s.venc_height.load());

    if (s.venc_framerate > 75) s.venc_framerate = 60;
    // Widening the first factor makes the whole product 64-bit, so large sizes can't wrap.
    uint64_t pixels = uint64_t{s.venc_width} * s.venc_height * s.venc_framerate;
    // Stream 0 stays enabled even over the limit; only stream 1 gives way. 1920 x 1080 x 60 plus
    // 1280 x 720 x 60 is 179712000 and fits, while two streams of 1920 x 1080 x 60 disable the
    // second.
    if (index == 0) {
        s.venc_enable = 1;
        dsp.sum += pixels;
        if (dsp.sum > dsp_pixel_limit) dsp.main_over = true;
    } else if (dsp.main_over) {
        s.venc_enable = 0;
    } else {
        s.venc_enable = 1;
        dsp.sum += pixels;
        if (dsp.sum > dsp_pixel_limit) s.venc_enable = 0;
    }
    // Prints the load as equivalent 1920 x 1080 frames per second; 179712000 shows as 86.
    printf("dsp_limit:%dfps\n", static_cast<int>(dsp.sum / 2073600));

    if (s.venc_framerate > in_rate) s.venc_framerate = in_rate;
    if (s.venc_gop == 0) s.venc_gop = 1;
    printf("venc_fps:%d vi_fps:%d, input:%d\n", s.venc_framerate.load(), in_rate, s.venc_input.load());

    if (s.venc_min_qp == 0 || s.venc_min_qp > 35) s.venc_min_qp = 5;
    if (s.venc_max_qp <= s.venc_min_qp) s.venc_max_qp = s.venc_min_qp + 10;
    else if (s.venc_max_qp > 50) s.venc_max_qp = 50;

    if (s.venc_cbr_stable == 0) s.venc_cbr_stable = 1;
    if (s.venc_cbr_stable > 10) s.venc_cbr_stable = 10;
    if (s.venc_rc_mode) s.venc_rc_mode = 1;

    if (s.venc_ts_muxrate) {
        // The value is a divisor in tenths, so this range check also rules out a division by zero
        // below.
        if (sys.ts_rc_mode < 11 || sys.ts_rc_mode > 30) sys.ts_rc_mode = 13;
        s.venc_rc_mode = 0;
        s.venc_cbr_stable = 1;
        // The video's share of the multiplex: muxrate / (ts_rc_mode / 10)
        // less the audio, in kbit/s. Kept only inside the bit rate's own
        // range (otherwise it would be saved, then replaced at the next start).
        int64_t video = (int64_t{s.venc_ts_muxrate} * 10000 / sys.ts_rc_mode - int64_t{s.aenc_bitrate}) / 1000;
        int64_t checked = video;
        // A muxrate of 8000 with ts_rc_mode 13 and 128000 of audio gives 6025. If the audio takes
        // the whole share, or the check rejects or alters the result, the stored bit rate stays.
        if (video > 0 && config_check_field_number(&s.venc_bitrate, checked) && checked == video)
            s.venc_bitrate = static_cast<uint32_t>(video);
    }

    normalize_codec_outputs(s, sys);
}

}  // namespace

// Works on group 0 and its two streams, holding the store mutex for the whole pass; the helpers
// rely on that and take no lock themselves.
void config_normalize() {
    std::lock_guard<std::mutex> lock(config_store_mutex());
    system_config& sys = config_system();
    group_config& g = config_group(0);
    normalize_system(sys);
    normalize_group(g);

    dsp_budget dsp;
    for (int i = 0; i < 2; ++i) normalize_stream(i, g.streams[i], g, sys, dsp);

    // Both streams together, whatever their enables: halve stream 1, then
    // stream 0, then stream 1 again while over the cap.
    auto rate_of = [](const stream_config& s) { return uint64_t{s.venc_width} * s.venc_height * s.venc_framerate; };
    stream_config* order[3] = {&g.streams[1], &g.streams[0], &g.streams[1]};
    // The sum is recomputed before each halving, so the loop stops as soon as it fits. Two streams
    // of 3840 x 2160 x 60 total 995328000; stream 1 at 30 leaves 746496000, still over, and stream
    // 0 at 30 gives 497664000, which ends it.
    for (stream_config* s : order) {
        if (rate_of(g.streams[0]) + rate_of(g.streams[1]) <= combined_pixel_cap) break;
        s->venc_framerate = s->venc_framerate / 2;
    }
}
