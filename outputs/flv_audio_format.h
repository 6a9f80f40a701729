// The FLV audio formats of the outputs' audio selectors, with the codecs and
// sample rates FFmpeg's FLV muxer accepts (the H.264 outputs' muxer), so an
// H.265 FLV output carries exactly the audio an H.264 one does.
#pragma once
#include <cstdint>

struct flv_audio_format {
    uint8_t tag_byte = 0;    // first byte of every audio tag
    int codec_id = 0;        // SoundFormat, also "audiocodecid" of onMetaData
    bool aac = false;        // a sequence header first, then raw frames
};

// False when FLV cannot carry the selector's codec at that rate.
bool flv_audio_format_of(int selector, int sample_rate, int channels, flv_audio_format* out);
