#include "outputs/frame_fanout.h"

#include "core/config_records.h"
#include "core/runtime_stats.h"
#include "media/osd_devices.h"
#include "net/hls_playlist.h"
#include "net/http_stream.h"
#include "outputs/muxer_manager.h"
#include "outputs/private_stream.h"
#include "outputs/recorder.h"

int fanout_video_frame(int stream, int codec, const uint8_t* bytes, int length, int kind, int64_t pts) {
    if (config_system().debug_off_stream) return 0;
    stats_video_frame(stream, pts, static_cast<uint32_t>(length));
    auto& manager = muxer_manager::instance();
    if (codec == 1002) {
        manager.push_jpeg(stream, codec, bytes, length, kind, pts);
        web_push_jpeg(stream, bytes, length);
        return 0;
    }
    if (stream == 0) {
        osd_init_static_areas();
        osd_refresh_clock();
    }
    manager.push_video(stream, codec, bytes, length, kind, pts);
    send_private_video(stream, codec, bytes, length, kind, pts);
    return 0;
}

void fanout_aac_frame(int stream, const uint8_t* bytes, int length, int64_t pts) {
    muxer_manager::instance().write_aac(stream, bytes, length, pts);
    send_private_audio(stream, bytes, length, pts, 111, 0);
}

void fanout_mp3_frame(int stream, const uint8_t* bytes, int length, int64_t pts) {
    muxer_manager::instance().write_mp3(stream, bytes, length, pts);
    send_private_audio(stream, bytes, length, pts, 113, 0);
}

void fanout_mp2_frame(int stream, const uint8_t* bytes, int length, int64_t pts) {
    muxer_manager::instance().write_mp2(stream, bytes, length, pts);
    send_private_audio(stream, bytes, length, pts, 112, 0);
}

void fanout_ac3_frame(int stream, const uint8_t* bytes, int length, int64_t pts) {
    muxer_manager::instance().write_ac3(stream, bytes, length, pts);
    send_private_audio(stream, bytes, length, pts, 114, 0);
}

void fanout_opus_frame(int stream, const uint8_t* bytes, int length, int64_t pts) {
    muxer_manager::instance().write_opus(stream, bytes, length, pts);
    send_private_audio(stream, bytes, length, pts, 115, 0);
}

void fanout_g711_frame(int stream, const uint8_t* bytes, int length, int64_t pts, int sample_rate) {
    muxer_manager::instance().write_g711(stream, bytes, length, pts);
    send_private_audio(stream, bytes, length, pts, 110, sample_rate);
}

void ts_fanout(int stream, const uint8_t* bytes, int length) {
    if (bytes) {
        web_push_ts(stream, bytes, length);
        muxer_manager::write_ts(stream, bytes, length);
    }
    record_sink(stream, bytes, length);
}

void rtp_ts_fanout(int stream, const uint8_t* packet, int length) {
    muxer_manager::instance().send_rtp_ts(stream, packet, length);
}

void flv_fanout(int stream, const uint8_t* bytes, int length, int kind) { web_push_flv(stream, bytes, length, kind); }

void ts_segment_fanout(int stream, const tuft::shared_buffer& segment) {
    web_update_hls(stream, segment);
    muxer_manager::instance().queue_hls_segment(stream, segment);
}

void fmp4_fanout(int stream, const uint8_t* bytes, int length, int kind) {
    web_push_fmp4(stream, bytes, length, kind);
}

void private_udp_fanout(int stream, const uint8_t* datagram, int length) {
    muxer_manager::instance().send_private_udp(stream, datagram, length);
}
