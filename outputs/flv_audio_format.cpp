#include "outputs/flv_audio_format.h"

bool flv_audio_format_of(int selector, int sample_rate, int channels, flv_audio_format* out) {
    flv_audio_format f;
    switch (selector) {
    case 0:
    case 1:
    case 2:
        // AAC: the flags are fixed (44 kHz, 16 bit, stereo); the sequence
        // header says what the stream is.
        f = {0xaf, 10, true};
        break;
    case 4: {
        uint8_t rate;
        switch (sample_rate) {
        case 11025: rate = 1; break;
        case 22050: rate = 2; break;
        case 44100:
        case 48000: rate = 3; break;  // 48 kHz MP3 is marked 44 kHz
        default: return false;
        }
        f = {uint8_t(0x20 | (rate << 2) | 0x02 | (channels == 2 ? 1 : 0)), 2, false};
        break;
    }
    case 8:
    case 9:
        switch (sample_rate) {
        case 5512: case 8000: case 11025: case 16000: case 22050: case 44100: break;
        default: return false;
        }
        f = selector == 8 ? flv_audio_format{0x72, 7, false} : flv_audio_format{0x82, 8, false};
        break;
    default: return false;  // MP2, AC3, Opus
    }
    *out = f;
    return true;
}
