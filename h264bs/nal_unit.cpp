/*
 * Turns escaped NAL unit bytes into context records and back. Each syntax is written once as a
 * template over an op, so parse, dump and emit walk the same fields in the same order. Reading
 * unescapes the input into a temporary buffer, runs the header and then the payload chosen by its
 * type; emitting runs the same walk into a buffer and escapes the result. Parameter sets must be
 * read before the units that depend on them, because reading stores them in the context's tables
 * by id. Failures inside a payload travel through the cursor's error state and surface as -1 at
 * the end.
 */
#include "h264bs/nal_unit.h"

#include <cstring>
#include <memory>
#include <new>

#include "h264bs/h264_context.h"
#include "h264bs/slice_layer_dispatch.h"
#include "h264bs/syntax_op.h"

int find_start_code(const uint8_t* buf, int size, int* nal_start, int* nal_end) {
    *nal_start = 0;
    *nal_end = 0;
    if (!buf || size <= 0) return 0;
    // A start code at i counts only when its bytes lie inside the buffer.
    auto code3 = [&](int i) { return i + 2 < size && buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1; };
    // The four-byte form needs its own test because three zeros in a row fail code3 at the same
    // index; the unit then begins at i + 4.
    auto code4 = [&](int i) {
        return i + 3 < size && buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 0 && buf[i + 3] == 1;
    };
    int i = 0;
    for (;;) {
        if (code3(i)) {
            *nal_start = i + 3;
            break;
        }
        if (code4(i)) {
            *nal_start = i + 4;
            break;
        }
        ++i;
        if (i + 4 >= size) return 0;
    }
    // A unit ends at 00 00 00 as well as at 00 00 01, so zero padding and the first zero of a
    // four-byte start code stay outside it.
    auto next = [&](int j) { return j + 2 < size && buf[j] == 0 && buf[j + 1] == 0 && buf[j + 2] <= 1; };
    int j = *nal_start;
    for (;;) {
        if (next(j)) {
            *nal_end = j;
            // With 00 00 01 65 AA 00 00 01 67, nal_start is 3, the match is at 5 and the length is
            // 2.
            return j - *nal_start;
        }
        ++j;
        if (!(j + 3 < size)) break;
    }
    *nal_end = size;
    // This -1 is not a failure: nal_start and nal_end still delimit the unit, and the caller takes
    // its length from them.
    return -1;
}

// Both sizes are in and out: input length and output capacity on entry, bytes consumed and bytes
// written on success. On -1 they are left unchanged, though rbsp may be partly filled.
int unescape_rbsp(const uint8_t* nal, int* nal_size, uint8_t* rbsp, int* rbsp_size) {
    const int in = *nal_size;
    const int cap = *rbsp_size;
    int i = 0;
    int j = 0;
    int zeros = 0;
    while (i < in) {
        const uint8_t c = nal[i];
        // After two zeros an escaped unit may not hold 00, 01 or 02, since that would imitate a
        // start code. This refusal also keeps the zero count from passing 2.
        if (zeros == 2 && c <= 0x02) return -1;
        if (zeros == 2 && c == 0x03) {
            if (i + 1 == in) {
                // An 0x03 that ends the unit is dropped and not consumed.
                break;
            }
            // An escape byte is valid only before 00 to 03. Thus 00 00 03 01 becomes 00 00 01,
            // four bytes consumed and three written, while 00 00 03 04 is refused.
            if (nal[i + 1] > 0x03) return -1;
            // The count restarts because the two zeros before the escape no longer threaten the
            // bytes after it.
            zeros = 0;
            ++i;
            continue;
        }
        if (j >= cap) return -1;
        rbsp[j++] = c;
        zeros = c == 0 ? zeros + 1 : 0;
        ++i;
    }
    *nal_size = i;
    *rbsp_size = j;
    return j;
}

int escape_rbsp(const uint8_t* rbsp, int rbsp_size, uint8_t* nal, int* nal_size) {
    const int cap = *nal_size;
    if (cap <= 0 || rbsp_size < 0) return -1;
    // The leading zero takes one byte of the capacity and is not part of the payload, so it does
    // not count towards the zeros that call for an escape.
    nal[0] = 0x00;
    int j = 1;
    int zeros = 0;
    for (int i = 0; i < rbsp_size; ++i) {
        const uint8_t c = rbsp[i];
        // The payload 00 00 01 comes out as 00 00 00 03 01: the leading zero, two zeros, the
        // escape and the 01, five bytes in all. An 03 in the payload is escaped too, or unescaping
        // would drop it.
        if (zeros == 2 && c <= 0x03) {
            if (j >= cap) return -1;
            nal[j++] = 0x03;
            zeros = 0;
        }
        if (j >= cap) return -1;
        nal[j++] = c;
        zeros = c == 0 ? zeros + 1 : 0;
    }
    *nal_size = j;
    return j;
}

// Checks the header byte alone. The byte 0x67 gives forbidden bit 0, reference 3 and type 7, so 7
// is returned; 0x07 has reference 0 and gives -1.
int peek_nal_unit_type(h264_context* h, const uint8_t* buf, int size) {
    if (!buf || size < 1) return -1;
    const int forbidden = buf[0] >> 7;
    const int ref = (buf[0] >> 5) & 3;
    const int type = buf[0] & 31;
    // The fields are stored before the checks, so the context shows the header even when the
    // result is -1.
    if (h) {
        h->nal.forbidden_zero_bit = forbidden;
        h->nal.nal_ref_idc = ref;
        h->nal.nal_unit_type = type;
    }
    if (forbidden) return -1;
    if (type == 0 || (type >= 16 && type <= 18) || type >= 22) return -1;
    // H.264 7.4.1: these types always, or never, carry a reference.
    switch (type) {
        case 5: case 7: case 8: case 13: case 15:
            if (ref == 0) return -1;
            break;
        case 6: case 9: case 10: case 11: case 12:
            if (ref != 0) return -1;
            break;
        default:
            break;
    }
    return type;
}

template <class Op>
void nal_unit_header_svc_extension_syntax(Op& op, nal_unit_header_svc_extension& e) {
    // The widths add up to 23 bits; with the svc_extension_flag before them they fill three bytes,
    // which leaves the cursor byte aligned for the payload. Changing a width or the order shifts
    // every later field.
    op.u(1, e.idr_flag, "nal_svc_ext->idr_flag: %d \n");
    op.u(6, e.priority_id, "nal_svc_ext->priority_id: %d \n");
    op.u(1, e.no_inter_layer_pred_flag, "nal_svc_ext->no_inter_layer_pred_flag: %d \n");
    op.u(3, e.dependency_id, "nal_svc_ext->dependency_id: %d \n");
    op.u(4, e.quality_id, "nal_svc_ext->quality_id: %d \n");
    op.u(3, e.temporal_id, "nal_svc_ext->temporal_id: %d \n");
    op.u(1, e.use_ref_base_pic_flag, "nal_svc_ext->use_ref_base_pic_flag: %d \n");
    op.u(1, e.discardable_flag, "nal_svc_ext->discardable_flag: %d \n");
    op.u(1, e.output_flag, "nal_svc_ext->output_flag: %d \n");
    op.u(2, e.reserved_three_2bits, "nal_svc_ext->reserved_three_2bits: %d \n");
}

template <class Op>
void dec_ref_base_pic_marking_syntax(Op& op, nal_unit& n) {
    prefix_nal_unit_svc& p = n.prefix_nal_svc;
    op.u(1, p.adaptive_ref_base_pic_marking_mode_flag,
         "nal->prefix_nal_svc->adaptive_ref_base_pic_marking_mode_flag: %d \n");
    if (!p.adaptive_ref_base_pic_marking_mode_flag) return;
    static const char* const op_label = "nal->prefix_nal_svc->memory_management_base_control_operation: %d \n";
    static const char* const diff_label = "nal->prefix_nal_svc->difference_of_base_pic_nums_minus1: %d \n";
    static const char* const lt_label = "nal->prefix_nal_svc->long_term_base_pic_num: %d \n";
    // The two directions differ because a reader learns the list's length from its closing 0,
    // while a writer has one stored operation and must add that 0 itself.
    if constexpr (Op::writing) {
        // The record keeps one operation: it is written with its operand,
        // then the 0 that ends the list.
        if (p.memory_management_base_control_operation != 0) {
            op.ue(p.memory_management_base_control_operation, op_label);
            if (p.memory_management_base_control_operation == 1) op.ue(p.difference_of_base_pic_nums_minus1, diff_label);
            if (p.memory_management_base_control_operation == 2) op.ue(p.long_term_base_pic_num, lt_label);
        }
        uint32_t end = 0;
        op.ue(end, op_label);
    } else {
        // Past the end of the data the reader gives 0, which ends the list.
        do {
            op.ue(p.memory_management_base_control_operation, op_label);
            if (p.memory_management_base_control_operation == 1) op.ue(p.difference_of_base_pic_nums_minus1, diff_label);
            if (p.memory_management_base_control_operation == 2) op.ue(p.long_term_base_pic_num, lt_label);
        } while (p.memory_management_base_control_operation != 0);
    }
}

template <class Op>
void prefix_nal_unit_svc_syntax(Op& op, nal_unit& n) {
    prefix_nal_unit_svc& p = n.prefix_nal_svc;
    static const char* const data_label = "nal->prefix_nal_svc->additional_prefix_nal_unit_extension_data_flag: %d \n";
    // The record keeps no count of extension data flags: none are written.
    if (n.nal_ref_idc != 0) {
        op.u(1, p.store_ref_base_pic_flag, "nal->prefix_nal_svc->store_ref_base_pic_flag: %d \n");
        // An IDR unit carries no marking here. The test uses fields of the SVC header, so that
        // header must have been handled before this payload.
        if ((n.nal_svc_ext.use_ref_base_pic_flag || p.store_ref_base_pic_flag) && !n.nal_svc_ext.idr_flag)
            dec_ref_base_pic_marking_syntax(op, n);
        op.u(1, p.additional_prefix_nal_unit_extension_flag,
             "nal->prefix_nal_svc->additional_prefix_nal_unit_extension_flag: %d \n");
        if constexpr (Op::reading) {
            // Each pass overwrites the same field; the loop is there to move the cursor up to the
            // trailing bits.
            if (p.additional_prefix_nal_unit_extension_flag)
                while (more_rbsp_data(op.b)) op.u(1, p.additional_prefix_nal_unit_extension_data_flag, data_label);
        }
    } else if constexpr (Op::reading) {
        while (more_rbsp_data(op.b)) op.u(1, p.additional_prefix_nal_unit_extension_data_flag, data_label);
    }
}

template <class Op>
void prefix_nal_unit_rbsp_syntax(Op& op, nal_unit& n) {
    if (n.svc_extension_flag) prefix_nal_unit_svc_syntax(op, n);
}

// The header only declares this template, so other source files can link to it only through these
// instantiations. A new op type needs its own line here.
template void dec_ref_base_pic_marking_syntax<parse_op>(parse_op&, nal_unit&);
template void dec_ref_base_pic_marking_syntax<emit_op>(emit_op&, nal_unit&);
template void dec_ref_base_pic_marking_syntax<dump_op>(dump_op&, nal_unit&);

H264_SYNTAX_OPS(nal_unit_header_svc_extension, nal_unit_header_svc_extension)
H264_SYNTAX_OPS(prefix_nal_unit_svc, nal_unit)
H264_SYNTAX_OPS(prefix_nal_unit_rbsp, nal_unit)

void parse_dec_ref_base_pic_marking(h264_context* h, bit_stream* b) {
    parse_op op(b);
    dec_ref_base_pic_marking_syntax(op, h->nal);
}
void emit_dec_ref_base_pic_marking(h264_context* h, bit_stream* b) {
    emit_op op(b);
    dec_ref_base_pic_marking_syntax(op, h->nal);
}
void dump_dec_ref_base_pic_marking(h264_context* h, bit_stream* b) {
    dump_op op(b);
    dec_ref_base_pic_marking_syntax(op, h->nal);
}

// The NAL unit header and its payload by type; false for a type that is not
// handled here.
template <class Op>
void nal_header_syntax(Op& op, nal_unit& n) {
    // This bit is passed over without a field to hold it, so nal.forbidden_zero_bit is not touched
    // here.
    op.skip_u(1, 0, "forbidden_zero_bit: %d \n");
    op.u(2, n.nal_ref_idc, "nal->nal_ref_idc: %d \n");
    op.u(5, n.nal_unit_type, "nal->nal_unit_type: %d \n");
    const int type = n.nal_unit_type;
    if (type == 14 || type == 20) op.u(1, n.svc_extension_flag, "nal->svc_extension_flag: %d \n");
    if (type == 21) op.u(1, n.avc_3d_extension_flag, "nal->avc_3d_extension_flag: %d \n");
    if ((type == 14 || type == 20 || type == 21) && n.svc_extension_flag)
        nal_unit_header_svc_extension_syntax(op, n.nal_svc_ext);
}

template void nal_header_syntax<parse_op>(parse_op&, nal_unit&);
template void nal_header_syntax<emit_op>(emit_op&, nal_unit&);
template void nal_header_syntax<dump_op>(dump_op&, nal_unit&);

// True means that the type has a handler, not that the payload was good: a refused value also
// returns true and is left for the caller to find in the cursor.
template <class Op>
static bool nal_unit_syntax(Op& op, h264_context& h) {
    nal_unit& n = h.nal;
    nal_header_syntax(op, n);
    const int type = n.nal_unit_type;
    switch (type) {
        case 1:
        case 5:
        case 19:
        case 20:
            return slice_layer_dispatch(op, h);
        case 7:
            seq_parameter_set_syntax(op, h.sps);
            // Leaving here skips the store, so a refused SPS does not replace the good one held
            // under the same id.
            if (op.failed()) return true;
            rbsp_trailing_bits_syntax(op);
            // The unsigned cast turns a negative id into a huge one, which the table's bound
            // rejects; -1 becomes 4294967295, well past the 32 entries.
            if constexpr (Op::reading)
                op.refuse(!h.sps_table.store(static_cast<uint32_t>(h.sps.seq_parameter_set_id), h.sps));
            return true;
        case 8:
            // The PPS syntax stores its own table entry, which is why this case has no store of
            // its own.
            pic_parameter_set_syntax(op, h);
            if (op.failed()) return true;
            rbsp_trailing_bits_syntax(op);
            return true;
        case 9:
            access_unit_delimiter_syntax(op, h);
            rbsp_trailing_bits_syntax(op);
            return true;
        case 10:
        case 11:
            rbsp_trailing_bits_syntax(op);
            return true;
        case 14:
            prefix_nal_unit_rbsp_syntax(op, n);
            rbsp_trailing_bits_syntax(op);
            return true;
        case 15:
            subset_seq_parameter_set_syntax(op, h.sps_subset);
            if (op.failed()) return true;
            rbsp_trailing_bits_syntax(op);
            if constexpr (Op::reading)
                op.refuse(!h.sps_subset_table.store(static_cast<uint32_t>(h.sps_subset.sps.seq_parameter_set_id),
                                                    h.sps_subset));
            return true;
        default:
            return false;
    }
}

template <class Op>
static int read_nal_unit(h264_context* h, const uint8_t* buf, int size) {
    if (!h || !buf || size < 0) return -1;
    // Unescaping never lengthens data, so the input size is enough room. An empty input still gets
    // one byte; its header then reads as type 0 and the result is -1.
    std::unique_ptr<uint8_t[]> rbsp(new (std::nothrow) uint8_t[size > 0 ? size : 1]());
    if (!rbsp) return -1;
    int nal_size = size;
    int rbsp_size = size;
    if (unescape_rbsp(buf, &nal_size, rbsp.get(), &rbsp_size) < 0) return -1;
    bit_stream b(rbsp.get(), static_cast<size_t>(rbsp_size));
    Op op(&b);
    if (!nal_unit_syntax(op, *h)) return -1;
    // Ending exactly at the last byte is allowed; only a cursor beyond it counts as overrun.
    // Records filled before a failure stay as they are in the context.
    if (b.error || b.overrun()) return -1;
    return nal_size;
}

int parse_nal_unit(h264_context* h, const uint8_t* buf, int size) { return read_nal_unit<parse_op>(h, buf, size); }

int dump_nal_unit(h264_context* h, const uint8_t* buf, int size) { return read_nal_unit<dump_op>(h, buf, size); }

std::unique_ptr<uint8_t[]> rbsp_emit_buffer(int nal_size, size_t& room) {
    // Three quarters of the size rounded down, split so that multiplying a large size by 3 cannot
    // overflow. For 10 bytes it is 2 * 3 + 2 * 3 / 4 = 7.
    room = static_cast<size_t>(nal_size) / 4 * 3 + static_cast<size_t>(nal_size) % 4 * 3 / 4;
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[room > 0 ? room : 1]());
}

int emit_nal_unit(h264_context* h, uint8_t* buf, int size) {
    if (!h || !buf || size <= 0) return -1;
    size_t room = 0;
    std::unique_ptr<uint8_t[]> work = rbsp_emit_buffer(size, room);
    if (!work) return -1;
    bit_stream b(work.get(), room);
    emit_op op(&b);
    if (!nal_unit_syntax(op, *h)) return -1;
    // Writes past the room are discarded by the cursor, so this check is what keeps a truncated
    // unit from being returned as complete.
    if (b.error || b.overrun()) return -1;
    int out = size;
    // The index counts whole bytes, so the payload has to end byte aligned, which the trailing
    // bits see to. Escaping checks the real capacity again, since the added bytes depend on the
    // data.
    return escape_rbsp(work.get(), static_cast<int>(b.index), buf, &out);
}
