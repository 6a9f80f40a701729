// One description of each syntax structure serves its parse, emit and dump:
// the structure is written once as a template over one of these operation
// policies, so a dump reads exactly what its parse reads.
#pragma once
#include <stdio.h>

#include <cstdint>
#include <type_traits>

#include "h264bs/bit_stream.h"

enum class op_kind { parse, emit, dump };

template <op_kind K>
struct syntax_op {
    static constexpr bool reading = K != op_kind::emit;
    static constexpr bool writing = K == op_kind::emit;
    static constexpr bool dumping = K == op_kind::dump;

    bit_stream* b;
    // Dump lines of the SEI module go to standard output whatever the debug
    // stream is.
    FILE* out = nullptr;

    explicit syntax_op(bit_stream* bs, FILE* o = nullptr) : b(bs), out(o) {}

    bool failed() const { return b->error; }
    // Marks the structure refused; gives `bad` so callers can stop at once.
    bool refuse(bool bad) {
        if (bad) b->error = true;
        return bad;
    }

    template <class T>
    static int32_t shown(T v) {
        if constexpr (sizeof(T) >= 4)
            return static_cast<int32_t>(static_cast<uint32_t>(v));
        else
            return static_cast<int32_t>(v);
    }

    // u(n) / f(n) into a field of any integer width.
    template <class T>
    void u(int n, T& f, const char* label) {
        if constexpr (writing) {
            b->write_u(n, static_cast<uint32_t>(f));
        } else {
            if constexpr (dumping) dump_prefix(b, out);
            f = static_cast<T>(b->read_u(n));
            if constexpr (dumping) dump_label(label, shown(f), out);
        }
    }
    template <class T>
    void ue(T& f, const char* label) {
        if constexpr (writing) {
            b->write_ue(static_cast<uint32_t>(f));
        } else {
            if constexpr (dumping) dump_prefix(b, out);
            f = static_cast<T>(b->read_ue());
            if constexpr (dumping) dump_label(label, shown(f), out);
        }
    }
    template <class T>
    void se(T& f, const char* label) {
        if constexpr (writing) {
            b->write_se(static_cast<int32_t>(f));
        } else {
            if constexpr (dumping) dump_prefix(b, out);
            f = static_cast<T>(b->read_se());
            if constexpr (dumping) dump_label(label, shown(f), out);
        }
    }
    // ue(v) with an upper bound, compared on the unsigned code value before
    // it is narrowed into the field. Gives false (and marks the structure
    // refused) beyond the bound; the field then keeps what it held.
    template <class T>
    bool ue_max(T& f, uint32_t max, const char* label) {
        if constexpr (writing) {
            const uint32_t v = static_cast<uint32_t>(f);
            if (refuse(v > max)) return false;
            b->write_ue(v);
            return true;
        } else {
            if constexpr (dumping) dump_prefix(b, out);
            const uint32_t v = b->read_ue();
            if constexpr (dumping) dump_label(label, shown(static_cast<T>(v)), out);
            if (refuse(v > max)) return false;
            f = static_cast<T>(v);
            return true;
        }
    }
    // An element that is read but not kept (written as `value`).
    void skip_u(int n, uint32_t value, const char* label) {
        if constexpr (writing) {
            b->write_u(n, value);
        } else {
            uint32_t v = 0;
            u(n, v, label);
        }
    }
};

using parse_op = syntax_op<op_kind::parse>;
using emit_op = syntax_op<op_kind::emit>;
using dump_op = syntax_op<op_kind::dump>;

// Defines the three named operations of a structure over its template.
#define H264_SYNTAX_OPS(name, record_type)                                               \
    void parse_##name(record_type* r, bit_stream* b) {                                    \
        parse_op op(b);                                                                    \
        name##_syntax(op, *r);                                                             \
    }                                                                                      \
    void emit_##name(record_type* r, bit_stream* b) {                                     \
        emit_op op(b);                                                                     \
        name##_syntax(op, *r);                                                             \
    }                                                                                      \
    void dump_##name(record_type* r, bit_stream* b) {                                     \
        dump_op op(b);                                                                     \
        name##_syntax(op, *r);                                                             \
    }

// The same for structures that work on the whole context.
#define H264_CONTEXT_OPS(name)                                                   \
    void parse_##name(h264_context* h, bit_stream* b) {                          \
        parse_op op(b);                                                          \
        name##_syntax(op, *h);                                                   \
    }                                                                            \
    void emit_##name(h264_context* h, bit_stream* b) {                           \
        emit_op op(b);                                                           \
        name##_syntax(op, *h);                                                   \
    }                                                                            \
    void dump_##name(h264_context* h, bit_stream* b) {                           \
        dump_op op(b);                                                           \
        name##_syntax(op, *h);                                                   \
    }
