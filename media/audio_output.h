// Where the audio encoders hand their frames: the stream's audio fan-out.
// Tests put a sink in its place.
#pragma once
#include <cstdint>
#include <functional>

enum class audio_codec { aac, mp3, mp2, ac3, opus, g711 };

// sample_rate is given for G.711 (the private stream carries it) and 0 else.
using encoded_audio_sink =
    std::function<void(audio_codec codec, int stream, const uint8_t* bytes, int length, int64_t pts, int sample_rate)>;

void emit_audio_frame(audio_codec codec, int stream, const uint8_t* bytes, int length, int64_t pts, int sample_rate = 0);
// Replaces the fan-out with `sink`; an empty sink restores it.
void set_encoded_audio_sink(encoded_audio_sink sink);
