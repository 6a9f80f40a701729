#pragma once
#include "core/buffer.h"

void open_audio_encoders();
void reset_audio_encoders();
#include <cstdint>
// Opus encoder extra data of a stream for the muxers: copies it to
// `destination` when it fits in *size bytes, sets *size and returns its
// length; -1 otherwise.
int audio_encoder_extradata(int input, int stream, uint8_t* destination, int* size);
// The dispatcher's entry for a PCM block (type 50): every audio encoder
// subscribed to its source encodes it.
void fanout_audio_input(const tuft::shared_buffer& frame);
