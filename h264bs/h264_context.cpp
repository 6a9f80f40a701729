/*
 * Builds, resets and frees the parsing context and the records it owns; an allocation failure
 * gives null, not an exception.
 */
#include "h264bs/h264_context.h"

#include <cstdlib>

h264_context* h264_context_new() {
    h264_context* h = new (std::nothrow) h264_context();
    if (!h) return nullptr;
    h->sh_svc_ext.reset(new (std::nothrow) svc_slice_header_ext());
    h->slice_payload.reset(new (std::nothrow) slice_payload());
    if (!h->sh_svc_ext || !h->slice_payload) {
        delete h;
        return nullptr;
    }
    return h;
}

void h264_context_free(h264_context* h) { delete h; }

// The pointer array goes to free, so it must come from malloc or realloc, and num_seis must match
// its filled entries.
void h264_context::clear_seis() {
    if (seis) {
        for (int32_t i = 0; i < num_seis; ++i) sei_message_free(seis[i]);
        free(seis);
    }
    seis = nullptr;
    num_seis = 0;
    sei = nullptr;
}

h264_context::~h264_context() { clear_seis(); }

slice_payload::~slice_payload() { clear(); }

void slice_payload::clear() {
    free(bytes);
    bytes = nullptr;
    length = 0;
    skipped_bits = 0;
    skipped_value = 0;
}
