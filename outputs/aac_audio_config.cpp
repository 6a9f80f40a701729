/*
 * Packs an AAC sample rate and channel count into two configuration bytes, finding the rate's
 * index in a fixed table.
 */
#include "outputs/aac_audio_config.h"

int aac_sampling_index(int sample_rate) {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < 13; ++i)
        if (rates[i] == sample_rate) return i;
    return 0;
}

uint8_t aac_audio_config(int selector, int sample_rate, int channels, uint8_t out[2]) {
    int rate = sample_rate;
    int channel_config = channels;
    if (selector == 1) {
        rate = sample_rate / 2;
    } else if (selector == 2) {
        rate = sample_rate / 2;
        channel_config = 1;
    }
    const int index = aac_sampling_index(rate);
    // The four index bits straddle both bytes: 48000 Hz stereo with selector 0 has index 3, giving
    // 0x11 and 0x90.
    out[0] = static_cast<uint8_t>(0x10 | (index >> 1));
    out[1] = static_cast<uint8_t>(((index & 1) << 7) | ((channel_config & 31) << 3));
    return out[0];
}
