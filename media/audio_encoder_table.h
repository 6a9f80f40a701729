// The process-wide table of audio encoder slots: slot = stream * 3 + role
// (role 0 the stream's codec, 1 the companion AAC of MP2/AC3/Opus, 2 G.711)
// and, per audio source 0..4, the slots subscribed to it in order.
#pragma once
#include <cstdint>
#include <vector>

#include "core/buffer.h"
#include "core/config_records.h"
#include "media/audio_encoder.h"

constexpr int audio_slot_count = 6;
constexpr int audio_source_count = 5;

struct audio_encoder_table {
    audio_encoder slots[audio_slot_count];
    std::vector<int> sources[audio_source_count];

    void subscribe(int source, int slot) { sources[source].push_back(slot); }
};

// Created on first use, lives for the process.
audio_encoder_table& audio_encoders();

// The audio source and its input rate for a stream by aenc_input: 0 follows
// the stream's video input (HDMI audio at ai_samplerate, SDI audio at 48000),
// 30 SDI, 50 and 51 the board's codecs, anything else HDMI audio.
int audio_source_of(const stream_config& stream, const group_config& group, uint32_t* input_rate);

void open_input_audio_encoders(audio_encoder_table& table, int input, group_config& group);
// Resets the slots of one input (its two streams) and takes them off every
// source list; the other inputs' slots go on. Nothing calls it (one input).
void reset_input_audio_encoders(audio_encoder_table& table, int input);
// Every slot subscribed to the frame's source encodes it.
void encode_audio_frame(const tuft::shared_buffer& frame);
