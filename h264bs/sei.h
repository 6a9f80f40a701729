// SEI messages: the message record, raw payloads, the scalability
// information message, the end-of-payload check, and the change flag.
#pragma once
#include <cstdint>

#include "h264bs/bit_stream.h"

struct sei_message {
    int32_t payloadType;
    int32_t payloadSize;
    void* data;
    // What `data` holds, so a message is never emitted from data of another
    // kind: 0 none, 1 raw bytes (`data_size` of them), 2 scalability record.
    int32_t data_kind;
    int32_t data_size;
    int32_t data_type;
};

sei_message* sei_message_new();
void sei_message_free(sei_message* s);
