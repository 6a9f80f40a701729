/*
 * Passes each encoded frame, on the caller's thread, first to the muxer manager and then to a
 * second consumer. Video takes one of two routes by codec: 1002 goes to the JPEG push and the web
 * push, anything else to the muxers and the private stream. Audio has one function per codec,
 * differing in the manager method called and the codec number given to the private stream.
 */
#include "outputs/frame_fanout.h"

#include <atomic>

#include "core/config_records.h"
#include "core/runtime_stats.h"
#include "net/http_stream.h"
#include "outputs/muxer_manager.h"
#include "outputs/private_stream.h"

namespace {
std::atomic<picture_hook> main_picture_hook{nullptr};
}  // namespace

// Passing null turns the hook off.
void set_main_picture_hook(picture_hook hook) { main_picture_hook.store(hook); }

int fanout_video_frame(int stream, int codec, const uint8_t* bytes, int length, int kind, int64_t pts) {
    // This switch drops video before it is even counted in the statistics; the audio functions do
    // not test it.
    if (config_system().debug_off_stream) return 0;
    stats_video_frame(stream, pts, static_cast<uint32_t>(length));
    auto& manager = muxer_manager::instance();
    if (codec == 1002) {
        manager.push_jpeg(stream, codec, bytes, length, kind, pts);
        web_push_jpeg(stream, bytes, length);
        return 0;
    }
    if (stream == 0) {
        // One load into a local makes the test and the call use the same pointer, even if another
        // thread replaces the hook in between. It runs before the frame is pushed, so a slow hook
        // delays the output, and codec 1002 never reaches it.
        picture_hook hook = main_picture_hook.load(std::memory_order_relaxed);
        if (hook) hook();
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

// Unlike the other audio functions, this one forwards a sample rate to the private stream, where
// they pass 0. The manager's write_g711 is not given the rate.
void fanout_g711_frame(int stream, const uint8_t* bytes, int length, int64_t pts, int sample_rate) {
    muxer_manager::instance().write_g711(stream, bytes, length, pts);
    send_private_audio(stream, bytes, length, pts, 110, sample_rate);
}
