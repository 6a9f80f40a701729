// Sample-rate conversion by repeating and dropping whole stereo sample words.
// Cheap and phase-free: every output word is a copy of the latest input word,
// and the accumulator carries across blocks so that over time `output_rate`
// words come out for every `input_rate` words in.
#pragma once
#include <cstdint>

struct audio_resampler {
    // Most words one block makes.
    static constexpr int max_output = 8192;

    // 0 for either rate means 48000.
    void init(uint32_t input, uint32_t output);
    // Sets the output rate to the nominal rate (direction 0), or a step
    // below (< 0) or above (> 0) it: 100 Hz, 2 Hz for a nominal 8000.
    void step_rate(int direction);
    // Converts n words at `in` (any alignment) into out (room for
    // max_output); returns the count made.
    int convert(const void* in, int n, uint32_t* out);

    uint32_t input_rate = 48000;
    uint32_t output_rate = 48000;
    uint32_t nominal_rate = 48000;
    uint32_t last_word = 0;
    int32_t accumulator = 48000;
};
