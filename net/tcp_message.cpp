/*
 * Builds message buffers; gather_message adds up the lengths, reserves once and then copies the
 * pieces in order.
 */
#include <string.h>

#include "net/tcp_service.h"

tuft::shared_buffer new_shared_buffer() { return tuft::shared_buffer(); }

tuft::shared_buffer gather_message(const void* p1, uint32_t l1, const void* p2, uint32_t l2,
                                   const void* p3, uint32_t l3, const void* p4, uint32_t l4) {
    tuft::shared_buffer message;
    const void* pieces[4] = {p1, p2, p3, p4};
    uint32_t lengths[4] = {l1, l2, l3, l4};
    // Four 32-bit lengths can exceed 32 bits, so the sum is 64 bits wide.
    uint64_t total = 0;
    for (int i = 0; i < 4; ++i)
        if (pieces[i]) total += lengths[i];
    message.buf->reserve(total);
    // The caller gets an empty message rather than a truncated one.
    if (message.buf->capacity < total) return message;  // allocation failed: empty message
    for (int i = 0; i < 4; ++i)
        if (pieces[i] && lengths[i]) message.buf->append(pieces[i], lengths[i]);
    return message;
}
