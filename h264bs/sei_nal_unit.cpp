/*
 * Turns a whole SEI NAL unit into the context's list of messages and back. Reading strips the
 * escaping, checks the header and reads each message through h->sei, the slot the payload
 * functions work on; the new list replaces the old one at the very end. Writing goes over the list
 * in the same manner, builds the unit in a work buffer and escapes it into the caller's buffer.
 */
#include "h264bs/sei_nal_unit.h"

#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "h264bs/h264_context.h"
#include "h264bs/syntax_op.h"

namespace {

template <class Op>
int read_sei_unit(h264_context* h, const uint8_t* buf, int size) {
    if (!h || !buf || size < 0) return -1;
    // The RBSP is decoded into a zeroed buffer of the input's size, with one byte at least so that
    // size 0 still has storage.
    std::unique_ptr<uint8_t[]> rbsp(new (std::nothrow) uint8_t[size > 0 ? size : 1]());
    if (!rbsp) return -1;
    int nal_size = size;
    int rbsp_size = size;
    if (unescape_rbsp(buf, &nal_size, rbsp.get(), &rbsp_size) < 0) return -1;
    bit_stream b(rbsp.get(), static_cast<size_t>(rbsp_size));
    Op op(&b);
    nal_header_syntax(op, h->nal);
    if (h->nal.nal_unit_type != 6) return -1;

    std::vector<sei_message*> messages;
    sei_message* const previous = h->sei;
    // Frees the messages read so far and puts h->sei back, so a failed read keeps the old list.
    // The header fields in h->nal have already been overwritten by then.
    auto fail = [&]() {
        for (sei_message* m : messages) sei_message_free(m);
        h->sei = previous;
        return -1;
    };
    while (more_rbsp_data(&b)) {
        sei_message* m = sei_message_new();
        if (!m) return fail();
        messages.push_back(m);
        if constexpr (Op::dumping) dump_prefix(&b, stdout);
        m->payloadType = read_ff_coded_number(&b);
        if constexpr (Op::dumping) {
            dump_label("s->payloadType: %d \n", m->payloadType, stdout);
            dump_prefix(&b, stdout);
        }
        m->payloadSize = read_ff_coded_number(&b);
        if constexpr (Op::dumping) dump_label("s->payloadSize: %d \n", m->payloadSize, stdout);
        // The payload must lie inside the RBSP; nothing is allocated otherwise.
        if (b.overrun() || static_cast<uint64_t>(m->payloadSize) > b.size - b.index) return fail();
        const size_t payload_end = b.index + static_cast<size_t>(m->payloadSize);
        // The copy shares the bytes but ends at the payload's end, so a payload that reads too far
        // cannot consume the next message.
        bit_stream payload = b;
        payload.size = payload_end;
        h->sei = m;
        if constexpr (Op::dumping)
            dump_sei_payload(h, &payload);
        else
            parse_sei_payload(h, &payload);
        if (payload.error) return fail();
        // The position comes from payloadSize, not from what the payload read consumed, so unread
        // payload bits are skipped and the next message starts on a byte boundary.
        b.index = payload_end;
        b.bits_left = 8;
    }
    parse_sei_end_bits(&b);
    if (b.error || b.overrun()) return fail();

    sei_message** list = nullptr;
    if (!messages.empty()) {
        list = static_cast<sei_message**>(malloc(messages.size() * sizeof(sei_message*)));
        if (!list) return fail();
        memcpy(list, messages.data(), messages.size() * sizeof(sei_message*));
    }
    // Nothing after this point can fail, so the old list is given up only now. h->sei must be set
    // again too, since it may have pointed into that list.
    h->clear_seis();
    h->seis = list;
    h->num_seis = static_cast<int32_t>(messages.size());
    h->sei = messages.empty() ? nullptr : messages.back();
    return nal_size;
}

}  // namespace

int parse_sei_nal_unit(h264_context* h, const uint8_t* buf, int size) {
    return read_sei_unit<parse_op>(h, buf, size);
}

int dump_sei_nal_unit(h264_context* h, const uint8_t* buf, int size) { return read_sei_unit<dump_op>(h, buf, size); }

int emit_sei_nal_unit(h264_context* h, uint8_t* buf, int size) {
    if (!h || !buf || size <= 0) return -1;
    size_t room = 0;
    std::unique_ptr<uint8_t[]> work = rbsp_emit_buffer(size, room);
    if (!work) return -1;
    bit_stream b(work.get(), room);
    emit_op op(&b);
    // The type is forced, whatever unit the context handled last.
    h->nal.nal_unit_type = 6;
    nal_header_syntax(op, h->nal);
    sei_message* const current = h->sei;
    for (int32_t i = 0; i < h->num_seis && !b.error; ++i) {
        sei_message* m = h->seis[i];
        if (!m) {
            b.error = true;
            break;
        }
        h->sei = m;
        int32_t payload_size = m->payloadSize;
        if (m->payloadType == 24) {
            // The size is what the scalability information takes, padded to
            // the byte with a 1 and zeros.
            std::vector<uint8_t> scratch(room + 1);
            bit_stream probe(scratch.data(), scratch.size());
            emit_scalability_info(h, &probe);
            if (probe.error || probe.overrun()) {
                b.error = true;
                break;
            }
            // A partly filled byte counts as a whole one: 37 bits leave index 4 inside a byte, so
            // the size is 5. The padding written after the payload makes this true.
            payload_size = static_cast<int32_t>(probe.index + (probe.byte_aligned() ? 0 : 1));
        }
        write_ff_coded_number(&b, m->payloadType);
        write_ff_coded_number(&b, payload_size);
        emit_sei_payload(h, &b);
        if (m->payloadType == 24 && !b.byte_aligned()) {
            b.write_u1(1);
            while (!b.byte_aligned()) b.write_u1(0);
        }
    }
    // Restored also after an error, since the loop above ends with a break and not a return.
    h->sei = current;
    emit_rbsp_trailing_bits(&b);
    if (b.error || b.overrun()) return -1;
    int out = size;
    return escape_rbsp(work.get(), static_cast<int>(b.index), buf, &out);
}
