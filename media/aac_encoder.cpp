/*
 * Codes stereo PCM to ADTS for one slot through libaacenc. Opening fills the configuration record,
 * asks the library how much working memory it needs, then runs its setup and open steps. Encoding
 * hands over one frame per call through the same record, which also brings back the error code and
 * the size in bits. Until an open has succeeded, encoding returns 0 and the library is not called.
 */
#include "media/aac_encoder.h"

#include <stdio.h>
#include <string.h>

int aac_encoder::open(uint32_t sample_rate, uint32_t bit_rate, int mode) {
    opened = false;
    memset(&config, 0, sizeof(config));
    config.sample_rate = sample_rate;
    config.source_channels = 2;
    config.bit_rate = bit_rate;
    config.quantizer_quality = 2;
    config.tns = 1;
    config.crc = 0;
    config.pns = 0;
    config.transport_format = 't';
    config.encode_mode = mode;
    config.perceptual_mode = 0;
    config.stream_sample_rate = sample_rate;
    const int size = aacenc_get_mem_size(2, sample_rate, bit_rate, mode);
    if (size < 0) {
        printf("Invalid AAC encoder configuration:\n       Sample Rate: %u\n    Source Channel: %d\n"
               "          Bit Rate: %u\n Quantizer Quality: %u\n               tns: %u\n"
               "               crc: %u\n               pns: %u\n  Transport Format: %c\n"
               "       Encode Mode: %d\n   Perceptual Mode: %hhu\n",
               config.sample_rate, config.source_channels, config.bit_rate, config.quantizer_quality, config.tns,
               config.crc, config.pns, config.transport_format, config.encode_mode, config.perceptual_mode);
        puts("aac encoder open failed");
        return -1;
    }
    // The buffer only grows, so a reopen with a smaller need keeps it, while the record is told
    // the size asked for. The capacity is checked afterwards because that is how a failed reserve
    // shows here.
    if (memory.size() < static_cast<uint64_t>(size)) {
        memory.buf->reserve(static_cast<uint64_t>(size));
        if (memory.buf->capacity < static_cast<uint64_t>(size)) {
            puts("aac encoder open failed");
            return -1;
        }
        memory.buf->length = static_cast<uint64_t>(size);
    }
    config.working_memory = memory.data();
    config.working_memory_size = static_cast<uint32_t>(size);
    aacenc_setup(&config);
    if (config.error) {
        printf("aacenc_setup: error_msg = 0x%x\n", config.error);
        puts("aac encoder open failed");
        return -1;
    }
    aacenc_open(&config);
    if (config.error) {
        printf("aacenc_open: error_msg = 0x%x\n", config.error);
        puts("aac encoder open failed");
        return -1;
    }
    opened = true;
    return 0;
}

int aac_encoder::encode(const void* frame, uint8_t* out, int room) {
    if (!opened || room <= 0) return 0;
    config.input = frame;
    config.output = out;
    aacenc_encode(&config);
    if (config.error) printf("aacenc_encode: error_msg = 0x%x\n", config.error);
    // The library's answer is never passed on as a frame longer than the room.
    const uint64_t bytes = (static_cast<uint64_t>(config.output_bits) + 7) / 8;
    // Bits round up to whole bytes: 2049 bits give 2056 / 8 = 257 bytes, and with a room of 256
    // the answer is 256.
    return bytes > static_cast<uint64_t>(room) ? room : static_cast<int>(bytes);
}
