/*
 * Handles the picture parameter set and the small payloads around it: the access unit delimiter,
 * filler data, the empty end markers and the trailing bits that close a payload. The syntax
 * templates run with a parsing, emitting or dumping op and work on the context's current records.
 * A PPS that is read goes into the table by id as the last step. Its scaling list count depends on
 * the SPS it names, so that SPS must already be in its table.
 */
#include "h264bs/pps.h"

#include <cstring>

#include "h264bs/h264_context.h"
#include "h264bs/syntax_op.h"

// The scaling lists of a PPS: six 8x8 lists when its SPS is 4:4:4 (known from
// the table), else two, as H.264 counts them.
static int pps_scaling_lists(const h264_context& h, const pic_parameter_set& p) {
    const bool chroma444 = h.sps_table.has(static_cast<uint32_t>(p.seq_parameter_set_id)) &&
                           h.sps_table.get(static_cast<uint32_t>(p.seq_parameter_set_id)).chroma_format_idc == 3;
    // With the 8x8 transform flag at 0 the count is 6; with it at 1 the count is 8, or 12 for a
    // 4:4:4 SPS. An SPS that is not in the table counts as not 4:4:4.
    return 6 + (chroma444 ? 6 : 2) * p.transform_8x8_mode_flag;
}

template <class Op>
void pic_parameter_set_syntax(Op& op, h264_context& h) {
    pic_parameter_set& p = h.pps;
    // Clearing first makes fields absent from the data read as 0 instead of keeping the previous
    // PPS's values. An emit must not clear, as the record is its input.
    if constexpr (Op::reading) memset(&p, 0, sizeof p);
    if (!op.ue_max(p.pic_parameter_set_id, h264_max_pps_id, "pps->pic_parameter_set_id: %d \n")) return;
    op.ue(p.seq_parameter_set_id, "pps->seq_parameter_set_id: %d \n");
    op.u(1, p.entropy_coding_mode_flag, "pps->entropy_coding_mode_flag: %d \n");
    op.u(1, p.pic_order_present_flag, "pps->pic_order_present_flag: %d \n");
    // The limit of 7 bounds the slice group loops below, whose highest index is this value.
    if (!op.ue_max(p.num_slice_groups_minus1, 7, "pps->num_slice_groups_minus1: %d \n")) return;
    if (p.num_slice_groups_minus1 > 0) {
        op.ue(p.slice_group_map_type, "pps->slice_group_map_type: %d \n");
        switch (p.slice_group_map_type) {
            case 0:
                for (int i = 0; i <= p.num_slice_groups_minus1; ++i)
                    op.ue(p.run_length_minus1[i], "pps->run_length_minus1[ i_group ]: %d \n");
                break;
            case 2:
                // One pass fewer than for type 0: the last group has no rectangle, as it takes
                // whatever the others leave uncovered.
                for (int i = 0; i < p.num_slice_groups_minus1; ++i) {
                    op.ue(p.top_left[i], "pps->top_left[ i_group ]: %d \n");
                    op.ue(p.bottom_right[i], "pps->bottom_right[ i_group ]: %d \n");
                }
                break;
            case 3:
            case 4:
            case 5:
                op.u(1, p.slice_group_change_direction_flag, "pps->slice_group_change_direction_flag: %d \n");
                op.ue(p.slice_group_change_rate_minus1, "pps->slice_group_change_rate_minus1: %d \n");
                break;
            case 6: {
                // The bound keeps the loop below within indexes 0 to 255 of slice_group_id.
                if (!op.ue_max(p.pic_size_in_map_units_minus1, 255, "pps->pic_size_in_map_units_minus1: %d \n"))
                    return;
                // H.264 gives each id just enough bits for the number of groups, so five groups
                // take 3 bits. The stored field is one less than that number, hence the + 1.
                const int bits = intlog2(p.num_slice_groups_minus1 + 1);
                for (int i = 0; i <= p.pic_size_in_map_units_minus1; ++i)
                    op.u(bits, p.slice_group_id[i], "pps->slice_group_id[ i ]: %d \n");
                break;
            }
            default:
                break;
        }
    }
    op.ue(p.num_ref_idx_l0_active_minus1, "pps->num_ref_idx_l0_active_minus1: %d \n");
    op.ue(p.num_ref_idx_l1_active_minus1, "pps->num_ref_idx_l1_active_minus1: %d \n");
    op.u(1, p.weighted_pred_flag, "pps->weighted_pred_flag: %d \n");
    op.u(2, p.weighted_bipred_idc, "pps->weighted_bipred_idc: %d \n");
    op.se(p.pic_init_qp_minus26, "pps->pic_init_qp_minus26: %d \n");
    op.se(p.pic_init_qs_minus26, "pps->pic_init_qs_minus26: %d \n");
    op.se(p.chroma_qp_index_offset, "pps->chroma_qp_index_offset: %d \n");
    op.u(1, p.deblocking_filter_control_present_flag, "pps->deblocking_filter_control_present_flag: %d \n");
    op.u(1, p.constrained_intra_pred_flag, "pps->constrained_intra_pred_flag: %d \n");
    op.u(1, p.redundant_pic_cnt_present_flag, "pps->redundant_pic_cnt_present_flag: %d \n");
    // These last fields have no presence flag. A reader looks for data left before the trailing
    // bits; a writer includes the fields when one of the three tested values is nonzero.
    bool optional;
    if constexpr (Op::reading)
        optional = more_rbsp_data(op.b) != 0;
    else
        optional = p.transform_8x8_mode_flag || p.pic_scaling_matrix_present_flag || p.second_chroma_qp_index_offset;
    if (optional) {
        op.u(1, p.transform_8x8_mode_flag, "pps->transform_8x8_mode_flag: %d \n");
        op.u(1, p.pic_scaling_matrix_present_flag, "pps->pic_scaling_matrix_present_flag: %d \n");
        if (p.pic_scaling_matrix_present_flag) {
            const int lists = pps_scaling_lists(h, p);
            for (int i = 0; i < lists; ++i) {
                op.u(1, p.pic_scaling_list_present_flag[i], "pps->pic_scaling_list_present_flag[ i ]: %d \n");
                if (!p.pic_scaling_list_present_flag[i]) continue;
                // Lists 0 to 5 are 4x4 with 16 entries; from 6 on they are 8x8 with 64, so list 6
                // goes to ScalingList8x8[0].
                if (i < 6)
                    scaling_list_syntax(op, p.ScalingList4x4[i], 16, p.UseDefaultScalingMatrix4x4Flag[i]);
                else
                    scaling_list_syntax(op, p.ScalingList8x8[i - 6], 64, p.UseDefaultScalingMatrix8x8Flag[i - 6]);
                if (op.failed()) return;
            }
        }
        op.se(p.second_chroma_qp_index_offset, "pps->second_chroma_qp_index_offset: %d \n");
    }
    // Storing comes last, so the early returns above leave the table's earlier entry in place.
    if constexpr (Op::reading) {
        if (!h.pps_table.store(static_cast<uint32_t>(p.pic_parameter_set_id), p)) op.refuse(true);
    }
}

template <class Op>
void access_unit_delimiter_syntax(Op& op, h264_context& h) {
    op.u(3, h.aud.primary_pic_type, "h->aud->primary_pic_type: %d \n");
}

template <class Op>
void rbsp_trailing_bits_syntax(Op& op) {
    uint32_t bit = 1;
    op.u(1, bit, "rbsp_stop_one_bit: %d \n");
    // After 3 bits of a byte, the stop bit and four zeros complete it. On an aligned cursor a
    // whole byte, 0x80, is written.
    while (!op.b->byte_aligned()) {
        // Set again on each pass because a reading op overwrites it.
        bit = 0;
        op.u(1, bit, "rbsp_alignment_zero_bit: %d \n");
    }
}

template <class Op>
void filler_data_syntax(Op& op, h264_context&) {
    // The context keeps no count of filler bytes, so none are written.
    if constexpr (Op::reading) {
        // Peeking leaves the first byte that is not 0xFF for the trailing bits. Past the end the
        // cursor gives 0, which ends the loop.
        while (op.b->peek_u(8) == 0xFF) {
            uint32_t ff = 0;
            op.u(8, ff, "ff_byte: %d \n");
        }
    }
}

// End markers have no payload; these empty bodies give the operations generated below something to
// call.
template <class Op>
void end_of_seq_syntax(Op&, h264_context&) {}
template <class Op>
void end_of_stream_syntax(Op&, h264_context&) {}

// nal_unit.cpp calls these three templates but cannot see their bodies, so each op type must be
// instantiated here.
#define INSTANTIATE(Op)                                                \
    template void pic_parameter_set_syntax<Op>(Op&, h264_context&);     \
    template void access_unit_delimiter_syntax<Op>(Op&, h264_context&); \
    template void rbsp_trailing_bits_syntax<Op>(Op&);
INSTANTIATE(parse_op)
INSTANTIATE(emit_op)
INSTANTIATE(dump_op)

H264_CONTEXT_OPS(pic_parameter_set)
H264_CONTEXT_OPS(access_unit_delimiter)
H264_CONTEXT_OPS(end_of_seq)
H264_CONTEXT_OPS(end_of_stream)
H264_CONTEXT_OPS(filler_data)

void parse_rbsp_trailing_bits(bit_stream* b) {
    parse_op op(b);
    rbsp_trailing_bits_syntax(op);
}
void emit_rbsp_trailing_bits(bit_stream* b) {
    emit_op op(b);
    rbsp_trailing_bits_syntax(op);
}
void dump_rbsp_trailing_bits(bit_stream* b) {
    dump_op op(b);
    rbsp_trailing_bits_syntax(op);
}
