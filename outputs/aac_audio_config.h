// MPEG-4 AudioSpecificConfig of the AAC encoder's output.
#pragma once
#include <cstdint>

// Writes the two-byte AudioSpecificConfig (AAC LC) for an audio selector;
// selectors 1 and 2 code the core at half the sample rate. Returns out[0].
uint8_t aac_audio_config(int selector, int sample_rate, int channels, uint8_t out[2]);
// ISO/IEC 14496-3 sampling-frequency index; 0 for rates not in the table.
int aac_sampling_index(int sample_rate);
