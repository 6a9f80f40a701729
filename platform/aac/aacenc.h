// The AAC encoder library (libaacenc) as the audio encoders use it: one
// 248-byte configuration record per encoder, working memory sized by
// aacenc_get_mem_size and owned by the caller, then setup, open and one
// encode call per frame. Every call sets the record's error word (0 success).
//
// Encode modes:
//   0  AAC-LC at the sample rate, stereo, 1024 sample words a frame;
//   1  2048 sample words a frame, coded as AAC-LC at half the sample rate,
//      stereo (the core of a 2048-sample HE-AAC frame);
//   3  as 1, mono (the two channels mixed).
// The PC build codes with FFmpeg's native AAC encoder and writes no SBR or
// parametric-stereo data. Transport 't' gives ADTS frames (7-byte header,
// no CRC), 'r' raw access units. Input: interleaved signed 16-bit stereo.
//
// The caller never closes an encoder: a new aacenc_setup on the same
// working memory frees the state of the previous one.
#pragma once
#include <cstddef>
#include <cstdint>

struct aacenc_config {
    uint32_t sample_rate;       // 0: input sample rate (Hz)
    int32_t source_channels;    // 4: channels of the input words (2)
    uint32_t bit_rate;          // 8: bit/s of the coded stream
    uint32_t quantizer_quality; // 12
    uint32_t tns;               // 16: temporal noise shaping on/off
    uint32_t crc;               // 20: ignored (ADTS headers carry no CRC)
    uint32_t pns;               // 24: perceptual noise substitution on/off
    char transport_format;      // 28: 't' ADTS, 'r' raw
    uint8_t reserved_29[3];
    int32_t encode_mode;        // 32: 0, 1 or 3
    uint8_t perceptual_mode;    // 36
    uint8_t reserved_37[3];
    uint32_t reserved_40;       // 40
    uint32_t reserved_44;
    void* working_memory;       // 48
    uint32_t working_memory_size;  // 56
    uint8_t reserved_60[20];
    uint8_t* output;            // 80: room for one frame (at least 768 bytes a channel + 7)
    const void* input;          // 88: one frame of sample words
    uint32_t error;             // 96: 0 or an AACENC_ERR_ code
    uint32_t stream_sample_rate;  // 100
    uint32_t output_bits;       // 104: bits written by aacenc_encode
    uint8_t reserved_108[140];
};

static_assert(sizeof(aacenc_config) == 248, "configuration record is 248 bytes");
static_assert(offsetof(aacenc_config, sample_rate) == 0, "sample rate at 0");
static_assert(offsetof(aacenc_config, source_channels) == 4, "source channels at 4");
static_assert(offsetof(aacenc_config, bit_rate) == 8, "bit rate at 8");
static_assert(offsetof(aacenc_config, quantizer_quality) == 12, "quantizer quality at 12");
static_assert(offsetof(aacenc_config, tns) == 16, "tns at 16");
static_assert(offsetof(aacenc_config, crc) == 20, "crc at 20");
static_assert(offsetof(aacenc_config, pns) == 24, "pns at 24");
static_assert(offsetof(aacenc_config, transport_format) == 28, "transport format at 28");
static_assert(offsetof(aacenc_config, encode_mode) == 32, "encode mode at 32");
static_assert(offsetof(aacenc_config, perceptual_mode) == 36, "perceptual mode at 36");
static_assert(offsetof(aacenc_config, reserved_40) == 40, "word at 40");
static_assert(offsetof(aacenc_config, working_memory) == 48, "working memory at 48");
static_assert(offsetof(aacenc_config, working_memory_size) == 56, "working memory size at 56");
static_assert(offsetof(aacenc_config, output) == 80, "output pointer at 80");
static_assert(offsetof(aacenc_config, input) == 88, "input pointer at 88");
static_assert(offsetof(aacenc_config, error) == 96, "error word at 96");
static_assert(offsetof(aacenc_config, stream_sample_rate) == 100, "sample rate again at 100");
static_assert(offsetof(aacenc_config, output_bits) == 104, "output bits at 104");

enum : uint32_t {
    AACENC_OK = 0,
    AACENC_ERR_SAMPLE_RATE = 0x1001,
    AACENC_ERR_CHANNELS = 0x1002,
    AACENC_ERR_BIT_RATE = 0x1003,
    AACENC_ERR_ENCODE_MODE = 0x1004,
    AACENC_ERR_TRANSPORT = 0x1005,
    AACENC_ERR_MEMORY = 0x1006,
    AACENC_ERR_NOT_SET_UP = 0x2001,
    AACENC_ERR_CODEC_OPEN = 0x2002,
    AACENC_ERR_NOT_OPEN = 0x2003,
    AACENC_ERR_ENCODE = 0x3001,
    AACENC_ERR_BUFFERS = 0x3002,
};

// Bytes of working memory for that configuration; negative when it cannot
// be coded (sample rate, channels, bit rate or mode).
int aacenc_get_mem_size(int channels, uint32_t sample_rate, uint32_t bit_rate, int encode_mode);
// Checks the record and prepares an encoder in its working memory.
uint32_t aacenc_setup(aacenc_config* config);
// Opens the codec prepared by aacenc_setup.
uint32_t aacenc_open(aacenc_config* config);
// Codes the frame at `input` into `output`; output_bits is the frame's size
// in bits (a multiple of 8).
uint32_t aacenc_encode(aacenc_config* config);
// Frees the encoder of the record's working memory (the appliance program
// never calls it; tests do).
void aacenc_close(aacenc_config* config);

// Sample words a frame takes in a mode; 0 for an unknown mode.
int aacenc_frame_samples(int encode_mode);
// Encoders that exist now (tests: a new setup replaces, never adds).
int aacenc_live_encoders();
