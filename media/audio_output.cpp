/*
 * Passes each encoded audio frame either to an installed sink or to the fan-out function of its
 * codec. The sink is one process-wide function object, looked up again for each frame, so a change
 * takes effect from the next frame on.
 */
#include "media/audio_output.h"

#include <utility>

#include "outputs/frame_fanout.h"

namespace {
// Set and used on the main thread only.
encoded_audio_sink& sink() {
    static encoded_audio_sink s;
    return s;
}
}  // namespace

void set_encoded_audio_sink(encoded_audio_sink s) { sink() = std::move(s); }

void emit_audio_frame(audio_codec codec, int stream, const uint8_t* bytes, int length, int64_t pts, int sample_rate) {
    if (sink()) {
        sink()(codec, stream, bytes, length, pts, sample_rate);
        return;
    }
    // The sample rate goes along for G.711 alone; the other fan-outs take no rate.
    switch (codec) {
        case audio_codec::aac: fanout_aac_frame(stream, bytes, length, pts); break;
        case audio_codec::mp3: fanout_mp3_frame(stream, bytes, length, pts); break;
        case audio_codec::mp2: fanout_mp2_frame(stream, bytes, length, pts); break;
        case audio_codec::ac3: fanout_ac3_frame(stream, bytes, length, pts); break;
        case audio_codec::opus: fanout_opus_frame(stream, bytes, length, pts); break;
        case audio_codec::g711: fanout_g711_frame(stream, bytes, length, pts, sample_rate); break;
    }
}
