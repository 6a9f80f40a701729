/*
 * Converts sample rates by running an accumulator that decides, step by step, whether to read an
 * input word or to emit the last one again. init() must come before a stream's first block, and
 * the state then carries over between convert() calls.
 */
#include "media/audio_resampler.h"

#include <cstring>

void audio_resampler::init(uint32_t input, uint32_t output) {
    input_rate = input ? input : 48000;
    output_rate = output ? output : 48000;
    nominal_rate = output_rate;
    // Starting the accumulator at the output rate makes the first step read a word, so the initial
    // 0 is not emitted.
    last_word = 0;
    accumulator = static_cast<int32_t>(output_rate);
}

int audio_resampler::convert(const void* input, int n, uint32_t* out) {
    if (n <= 0) return 0;
    // PCM blocks come as bytes: words are read without assuming alignment.
    const uint8_t* in = static_cast<const uint8_t*>(input);
    if (input_rate == output_rate) {
        const int count = n < max_output ? n : max_output;
        memcpy(out, in, static_cast<size_t>(count) * 4);
        return count;
    }
    const int32_t in_rate = static_cast<int32_t>(input_rate);
    const int32_t out_rate = static_cast<int32_t>(output_rate);
    int used = 0;
    int made = 0;
    // For 8000 to 48000, reading a word brings the accumulator from 48000 to 0 and six copies
    // follow, 8000 added for each. For 48000 to 24000, every second word is emitted. The loop ends
    // once the last word is read, so copies still due come out in the next block.
    while (used < n && made < max_output) {
        if (accumulator < out_rate) {
            out[made++] = last_word;
            accumulator += in_rate;
        } else {
            memcpy(&last_word, in + static_cast<size_t>(used) * 4, 4);
            ++used;
            accumulator -= out_rate;
        }
    }
    return made;
}

void audio_resampler::step_rate(int direction) {
    const uint32_t step = nominal_rate == 8000 ? 2 : 100;
    // Steps start from the nominal rate, so repeated calls do not add up: 44100 gives 44000 or
    // 44200, and 8000 gives 7998 or 8002. A nominal rate no larger than the step stays as it is,
    // which keeps the result above zero.
    if (direction < 0)
        output_rate = nominal_rate > step ? nominal_rate - step : nominal_rate;
    else if (direction > 0)
        output_rate = nominal_rate + step;
    else
        output_rate = nominal_rate;
}
