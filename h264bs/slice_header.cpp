/*
 * Reads, writes and dumps slice headers, and carries the slice data behind them as kept bits and
 * bytes. The header names a PPS, the PPS names an SPS, and both are copied into the context early
 * because later field widths and conditions depend on them. The sub-parts for picture order, list
 * reordering, weights, reference marking and deblocking run in stream order and stop at the first
 * refusal. slice_layer_syntax picks the header form, then stores the remaining data on a read or
 * writes it back on an emit, shifting it when the new header ends at another bit.
 */
#include "h264bs/slice_header.h"

#include <cstdlib>
#include <cstring>

#include "h264bs/slice_parts.h"

template <class Op>
bool activate_parameter_sets(Op& op, h264_context& h, bool subset) {
    // The cast turns a negative id into a huge one, so a single comparison covers both ends of the
    // range.
    const uint32_t pps_id = static_cast<uint32_t>(h.sh.pic_parameter_set_id);
    if (op.refuse(pps_id > h264_max_pps_id)) return false;
    const pic_parameter_set& pps = h.pps_table.get(pps_id);
    const uint32_t sps_id = static_cast<uint32_t>(pps.seq_parameter_set_id);
    // Checked before anything is copied.
    if (op.refuse(sps_id > (subset ? h264_max_subset_sps_id : h264_max_sps_id))) return false;
    h.pps = pps;
    if (subset)
        h.sps_subset = h.sps_subset_table.get(sps_id);
    else
        h.sps = h.sps_table.get(sps_id);
    return true;
}

// Writes or reads the picture order fields that the SPS type calls for. Type 0 has the lsb and
// perhaps a bottom delta, type 1 has up to two deltas, and other types have neither. The redundant
// picture count follows regardless of the type.
template <class Op>
void picture_order_fields_syntax(Op& op, h264_context& h, const seq_parameter_set& sps) {
    slice_header& s = h.sh;
    const pic_parameter_set& pps = h.pps;
    if (sps.pic_order_cnt_type == 0) {
        // The width comes from the SPS: a stored 4 means 8 bits. A wrong active SPS would
        // therefore misplace the rest of the header.
        op.u(sps.log2_max_pic_order_cnt_lsb_minus4 + 4, s.pic_order_cnt_lsb, "sh->pic_order_cnt_lsb: %d \n");
        if (pps.pic_order_present_flag && !s.field_pic_flag)
            op.se(s.delta_pic_order_cnt_bottom, "sh->delta_pic_order_cnt_bottom: %d \n");
    }
    if (sps.pic_order_cnt_type == 1 && !sps.delta_pic_order_always_zero_flag) {
        op.se(s.delta_pic_order_cnt[0], "sh->delta_pic_order_cnt[ 0 ]: %d \n");
        if (pps.pic_order_present_flag && !s.field_pic_flag)
            op.se(s.delta_pic_order_cnt[1], "sh->delta_pic_order_cnt[ 1 ]: %d \n");
    }
    if (pps.redundant_pic_cnt_present_flag) op.ue(s.redundant_pic_cnt, "sh->redundant_pic_cnt: %d \n");
}

// A command list of at most 64 entries, the terminating one included: a
// 65th refuses the header. The emit writes the terminator itself when a
// stored list has none within its 64 entries.
template <class Op, class Entry>
void command_list(Op& op, int terminator, Entry entry) {
    // entry handles item n and returns its code. Its second argument is true just for item 63 of
    // an emit, where the terminator is written in place of the stored item, so an emit does not
    // reach the refusal below.
    for (int n = 0; n < 64; ++n) {
        int code = entry(n, n == 63 && Op::writing);
        if (code == terminator) return;
        // At the end of the input the list ends without a refusal, which keeps truncated data from
        // being read as further commands.
        if (op.b->at_end()) return;
    }
    op.refuse(true);
}

template <class Op>
static void reorder_list_syntax(Op& op, reorder_list& r, bool l1) {
    const char* idc = l1 ? "sh->rplr.reorder_l1.reordering_of_pic_nums_idc[ n ]: %d \n"
                         : "sh->rplr.reorder_l0.reordering_of_pic_nums_idc[ n ]: %d \n";
    const char* diff = l1 ? "sh->rplr.reorder_l1.abs_diff_pic_num_minus1[ n ]: %d \n"
                          : "sh->rplr.reorder_l0.abs_diff_pic_num_minus1[ n ]: %d \n";
    const char* lt = l1 ? "sh->rplr.reorder_l1.long_term_pic_num[ n ]: %d \n"
                        : "sh->rplr.reorder_l0.long_term_pic_num[ n ]: %d \n";
    command_list(op, 3, [&](int n, bool last) {
        // The terminator goes out from a local variable, so the stored record is not changed by an
        // emit.
        if (last) {
            int32_t end = 3;
            op.ue(end, idc);
            return 3;
        }
        op.ue(r.reordering_of_pic_nums_idc[n], idc);
        const int32_t code = r.reordering_of_pic_nums_idc[n];
        // Codes 0 and 1 carry a picture number difference and code 2 a long-term number. Code 3
        // ends the list with no operand, and other codes take none either.
        if (code == 0 || code == 1) op.ue(r.abs_diff_pic_num_minus1[n], diff);
        if (code == 2) op.ue(r.long_term_pic_num[n], lt);
        return static_cast<int>(code);
    });
}

template <class Op>
void ref_pic_list_reordering_syntax(Op& op, h264_context& h) {
    ref_pic_list_reordering& r = h.sh.rplr;
    const int t = reduced_slice_type(h.sh.slice_type);
    if (t != 2 && t != 4) {
        op.u(1, r.ref_pic_list_reordering_flag_l0, "sh->rplr.ref_pic_list_reordering_flag_l0: %d \n");
        if (r.ref_pic_list_reordering_flag_l0) reorder_list_syntax(op, r.reorder_l0, false);
        // A refused list 0 leaves the cursor at an undefined place in the syntax, so list 1 is not
        // attempted.
        if (op.failed()) return;
    }
    if (t == 1) {
        op.u(1, r.ref_pic_list_reordering_flag_l1, "sh->rplr.ref_pic_list_reordering_flag_l1: %d \n");
        if (r.ref_pic_list_reordering_flag_l1) reorder_list_syntax(op, r.reorder_l1, true);
    }
}

// Handles the explicit weights for list 0 and, in B slices, list 1. Each reference has a luma flag
// and, unless the stream is monochrome, a chroma flag; weights and offsets follow just where the
// flag is set.
template <class Op>
void pred_weight_table_syntax(Op& op, h264_context& h) {
    slice_header& s = h.sh;
    pred_weight_table& w = s.pwt;
    // The chroma test reads the plain SPS, also under a scalable header.
    const bool chroma = h.sps.chroma_format_idc != 0;
    const int t = reduced_slice_type(s.slice_type);
    // The slice's own value counts if it overrides the PPS default. Both are last indexes, so 0
    // means one reference.
    const uint32_t last_l0 = static_cast<uint32_t>(
        s.num_ref_idx_active_override_flag ? s.num_ref_idx_l0_active_minus1 : h.pps.num_ref_idx_l0_active_minus1);
    const uint32_t last_l1 = static_cast<uint32_t>(
        s.num_ref_idx_active_override_flag ? s.num_ref_idx_l1_active_minus1 : h.pps.num_ref_idx_l1_active_minus1);
    // The PPS defaults have not passed the slice header's limit of 63, so they are checked here
    // before they steer the loops. List 1 is tested for B slices alone, since otherwise its value
    // is not used.
    if (op.refuse(last_l0 > 63 || (t == 1 && last_l1 > 63))) return;
    op.ue(w.luma_log2_weight_denom, "sh->pwt.luma_log2_weight_denom: %d \n");
    if (chroma) op.ue(w.chroma_log2_weight_denom, "sh->pwt.chroma_log2_weight_denom: %d \n");
    for (uint32_t i = 0; i <= last_l0; ++i) {
        op.u(1, w.luma_weight_l0_flag[i], "sh->pwt.luma_weight_l0_flag[i]: %d \n");
        if (w.luma_weight_l0_flag[i]) {
            op.se(w.luma_weight_l0[i], "sh->pwt.luma_weight_l0[ i ]: %d \n");
            op.se(w.luma_offset_l0[i], "sh->pwt.luma_offset_l0[ i ]: %d \n");
        }
        // Monochrome video has no chroma flag in the stream, so reading one here would take a bit
        // of the next reference.
        if (!chroma) continue;
        op.u(1, w.chroma_weight_l0_flag[i], "sh->pwt.chroma_weight_l0_flag[i]: %d \n");
        if (w.chroma_weight_l0_flag[i])
            for (int j = 0; j < 2; ++j) {
                op.se(w.chroma_weight_l0[i][j], "sh->pwt.chroma_weight_l0[ i ][ j ]: %d \n");
                op.se(w.chroma_offset_l0[i][j], "sh->pwt.chroma_offset_l0[ i ][ j ]: %d \n");
            }
    }
    if (t != 1) return;
    for (uint32_t i = 0; i <= last_l1; ++i) {
        op.u(1, w.luma_weight_l1_flag[i], "sh->pwt.luma_weight_l1_flag[i]: %d \n");
        if (w.luma_weight_l1_flag[i]) {
            op.se(w.luma_weight_l1[i], "sh->pwt.luma_weight_l1[ i ]: %d \n");
            op.se(w.luma_offset_l1[i], "sh->pwt.luma_offset_l1[ i ]: %d \n");
        }
        if (!chroma) continue;
        op.u(1, w.chroma_weight_l1_flag[i], "sh->pwt.chroma_weight_l1_flag[i]: %d \n");
        if (w.chroma_weight_l1_flag[i])
            for (int j = 0; j < 2; ++j) {
                op.se(w.chroma_weight_l1[i][j], "sh->pwt.chroma_weight_l1[ i ][ j ]: %d \n");
                op.se(w.chroma_offset_l1[i][j], "sh->pwt.chroma_offset_l1[ i ][ j ]: %d \n");
            }
    }
}

// An IDR picture carries two plain flags; other pictures carry a mode flag and, if it is set, a
// list of marking commands ended by 0.
template <class Op>
void dec_ref_pic_marking_syntax(Op& op, h264_context& h) {
    dec_ref_pic_marking& m = h.sh.drpm;
    // Plain slices show an IDR picture by unit type 5, while type 20 units show it by a flag in
    // their header extension.
    const bool idr = h.nal.nal_unit_type == 5 || (h.nal.nal_unit_type == 20 && h.nal.nal_svc_ext.idr_flag);
    if (idr) {
        op.u(1, m.no_output_of_prior_pics_flag, "sh->drpm.no_output_of_prior_pics_flag: %d \n");
        op.u(1, m.long_term_reference_flag, "sh->drpm.long_term_reference_flag: %d \n");
        return;
    }
    op.u(1, m.adaptive_ref_pic_marking_mode_flag, "sh->drpm.adaptive_ref_pic_marking_mode_flag: %d \n");
    if (!m.adaptive_ref_pic_marking_mode_flag) return;
    static const char* const mmco = "sh->drpm.memory_management_control_operation[ n ]: %d \n";
    command_list(op, 0, [&](int n, bool last) {
        if (last) {
            int32_t end = 0;
            op.ue(end, mmco);
            return 0;
        }
        op.ue(m.memory_management_control_operation[n], mmco);
        const int32_t code = m.memory_management_control_operation[n];
        // The operands depend on the code, and their order matters: code 3 has both the number
        // difference and, after it, the frame index. Code 5 has no operand.
        if (code == 1 || code == 3)
            op.ue(m.difference_of_pic_nums_minus1[n], "sh->drpm.difference_of_pic_nums_minus1[ n ]: %d \n");
        if (code == 2) op.ue(m.long_term_pic_num[n], "sh->drpm.long_term_pic_num[ n ]: %d \n");
        if (code == 3 || code == 6) op.ue(m.long_term_frame_idx[n], "sh->drpm.long_term_frame_idx[ n ]: %d \n");
        if (code == 4)
            op.ue(m.max_long_term_frame_idx_plus1[n], "sh->drpm.max_long_term_frame_idx_plus1[ n ]: %d \n");
        return static_cast<int>(code);
    });
}

template <class Op>
void deblocking_and_slice_group_syntax(Op& op, h264_context& h, const seq_parameter_set& sps) {
    slice_header& s = h.sh;
    const pic_parameter_set& pps = h.pps;
    if (pps.deblocking_filter_control_present_flag) {
        op.ue(s.disable_deblocking_filter_idc, "sh->disable_deblocking_filter_idc: %d \n");
        // The value 1 switches the filter off, so no offsets follow it.
        if (s.disable_deblocking_filter_idc != 1) {
            op.se(s.slice_alpha_c0_offset_div2, "sh->slice_alpha_c0_offset_div2: %d \n");
            op.se(s.slice_beta_offset_div2, "sh->slice_beta_offset_div2: %d \n");
        }
    }
    // Just the map types 3 to 5 describe slice groups that change over time and need a cycle
    // value. With a single slice group the field is absent whatever the type says.
    if (pps.num_slice_groups_minus1 > 0 && pps.slice_group_map_type >= 3 && pps.slice_group_map_type <= 5) {
        // Ceil(Log2(PicSizeInMapUnits / SliceGroupChangeRate + 1)) in wide
        // arithmetic: a rate that wrapped to 0 must not loop for ever.
        using u128 = unsigned __int128;
        // Both factors can reach 2^32, so their product can reach 2^64, one more than 64 bits
        // hold.
        const u128 size = static_cast<u128>(static_cast<uint64_t>(static_cast<uint32_t>(sps.pic_width_in_mbs_minus1)) + 1) *
                          (static_cast<uint64_t>(static_cast<uint32_t>(sps.pic_height_in_map_units_minus1)) + 1);
        const u128 rate = static_cast<u128>(static_cast<uint32_t>(pps.slice_group_change_rate_minus1)) + 1;
        // H.264 bounds the rate by the picture size (7.4.2.2).
        if (op.refuse(rate > size)) return;
        // Finds the smallest width for which rate * 2^bits is at least size + rate, which is the
        // logarithm without any division. For 11 by 9 map units, size is 99; with rate 10 the
        // target is 109, 80 is too small and 160 is enough, so bits is 4.
        int bits = 0;
        while (bits <= 32 && (rate << bits) < size + rate) ++bits;
        // The loop gives up at 33, so it always ends, and a width that does not fit the 32-bit
        // field is refused.
        if (op.refuse(bits > 32)) return;
        op.u(bits, s.slice_group_change_cycle, "sh->slice_group_change_cycle: %d \n");
    }
}

template <class Op>
void slice_header_syntax(Op& op, h264_context& h) {
    slice_header& s = h.sh;
    // A read starts from zeros, so fields absent from this header do not keep values of the slice
    // before. An emit must not do this, as the record is its input.
    if constexpr (Op::reading) memset(&s, 0, sizeof s);
    op.ue(s.first_mb_in_slice, "sh->first_mb_in_slice: %d \n");
    op.ue(s.slice_type, "sh->slice_type: %d \n");
    if (!op.ue_max(s.pic_parameter_set_id, h264_max_pps_id, "sh->pic_parameter_set_id: %d \n")) return;
    // This has to come before the fields below: the width of frame_num and several conditions come
    // from the sets it activates.
    if (!activate_parameter_sets(op, h, false)) return;
    const seq_parameter_set& sps = h.sps;
    const pic_parameter_set& pps = h.pps;
    const int t = reduced_slice_type(s.slice_type);
    if (sps.residual_colour_transform_flag) op.u(2, s.colour_plane_id, "sh->colour_plane_id: %d \n");
    op.u(sps.log2_max_frame_num_minus4 + 4, s.frame_num, "sh->frame_num: %d \n");
    // An SPS that allows only frames sends no field flags; after a read both are then 0, which
    // picture_order_fields_syntax takes as a frame.
    if (!sps.frame_mbs_only_flag) {
        op.u(1, s.field_pic_flag, "sh->field_pic_flag: %d \n");
        if (s.field_pic_flag) op.u(1, s.bottom_field_flag, "sh->bottom_field_flag: %d \n");
    }
    if (h.nal.nal_unit_type == 5) op.ue(s.idr_pic_id, "sh->idr_pic_id: %d \n");
    picture_order_fields_syntax(op, h, sps);
    if (t == 1) op.u(1, s.direct_spatial_mv_pred_flag, "sh->direct_spatial_mv_pred_flag: %d \n");
    // P, B and SP slices use references and may override the default counts. The limit of 63 keeps
    // the indexes within the 64 entries that the weight loops can visit.
    if (t == 0 || t == 1 || t == 3) {
        op.u(1, s.num_ref_idx_active_override_flag, "sh->num_ref_idx_active_override_flag: %d \n");
        if (s.num_ref_idx_active_override_flag) {
            if (!op.ue_max(s.num_ref_idx_l0_active_minus1, 63, "sh->num_ref_idx_l0_active_minus1: %d \n")) return;
            if (t == 1 && !op.ue_max(s.num_ref_idx_l1_active_minus1, 63, "sh->num_ref_idx_l1_active_minus1: %d \n"))
                return;
        }
    }
    ref_pic_list_reordering_syntax(op, h);
    if (op.failed()) return;
    // The two PPS fields are tested differently: for P and SP slices any nonzero flag asks for the
    // table, while for B slices the value must be 1.
    if ((pps.weighted_pred_flag && (t == 0 || t == 3)) || (pps.weighted_bipred_idc == 1 && t == 1))
        pred_weight_table_syntax(op, h);
    if (op.failed()) return;
    // Marking commands exist just for pictures used as reference, which the NAL header shows by a
    // nonzero nal_ref_idc.
    if (h.nal.nal_ref_idc != 0) dec_ref_pic_marking_syntax(op, h);
    if (op.failed()) return;
    if (pps.entropy_coding_mode_flag && t != 2 && t != 4) op.ue(s.cabac_init_idc, "sh->cabac_init_idc: %d \n");
    op.se(s.slice_qp_delta, "sh->slice_qp_delta: %d \n");
    if (t == 3) op.u(1, s.sp_for_switch_flag, "sh->sp_for_switch_flag: %d \n");
    if (t == 3 || t == 4) op.se(s.slice_qs_delta, "sh->slice_qs_delta: %d \n");
    deblocking_and_slice_group_syntax(op, h, sps);
}

template <class Op>
void slice_trailing_bits_syntax(Op& op, h264_context& h) {
    rbsp_trailing_bits_syntax(op);
    // The record keeps no count of cabac_zero_words, and each written pair
    // of zero bytes would need an emulation-prevention byte: none are written.
    if constexpr (Op::reading) {
        // CABAC slices may have zero words after the trailing bits. They are consumed, and shown
        // by a dump, but not stored.
        if (h.pps.entropy_coding_mode_flag)
            while (more_rbsp_trailing_data(&h, op.b)) {
                uint32_t word = 0;
                op.u(16, word, "cabac_zero_word: %d \n");
            }
    }
}

// Writes the kept slice data after a header. When the header kept its
// length the bits and bytes go back as they were. Otherwise CAVLC data
// follows the header bit-contiguously, written up to its last 1 bit (the
// stop bit) and padded with zeros; CABAC data starts on the byte boundary
// after cabac_alignment_one_bits.
static void emit_slice_data(bit_stream* b, const slice_payload& sp, bool cabac) {
    // Zero skipped bits means the original header ended on a byte boundary, where the cursor has 8
    // bits left. With 3 skipped bits the data fits unshifted if the new header also leaves 3.
    const int expected_left = sp.skipped_bits ? sp.skipped_bits : 8;
    if (cabac && b->bits_left != expected_left && sp.length == 0) {
        // Without bytes the kept bits were the slice's trailing bits, not
        // alignment ones: they are written anew after the changed header.
        b->write_u1(1);
        while (!b->byte_aligned()) b->write_u1(0);
        return;
    }
    if (b->bits_left == expected_left || cabac) {
        // In the same position the kept bits complete the current byte. In another position, which
        // only CABAC data reaches here, the old alignment bits are dropped and new ones written.
        if (b->bits_left == expected_left)
            b->write_u(sp.skipped_bits, sp.skipped_value);
        else
            while (!b->byte_aligned()) b->write_u1(1);
        if (sp.length > 0 && b->index < b->size) {
            const size_t room = b->size - b->index;
            memcpy(b->start + b->index, sp.bytes, static_cast<size_t>(sp.length) < room ? sp.length : room);
        }
        // The index moves by the full length even if the copy was cut short, so the cursor ends
        // past the buffer and the overrun can be seen.
        b->index += static_cast<size_t>(sp.length);
        return;
    }
    // Bits of the data: the skipped bits, then the bytes.
    const size_t total = static_cast<size_t>(sp.skipped_bits) + 8 * static_cast<size_t>(sp.length);
    // Presents the kept bits and bytes as one sequence, highest bit first. With 3 skipped bits of
    // value 101, index 0 gives the first 1, and index 3 gives the top bit of bytes[0].
    auto bit_at = [&](size_t i) -> uint32_t {
        if (i < static_cast<size_t>(sp.skipped_bits)) return (sp.skipped_value >> (sp.skipped_bits - 1 - i)) & 1u;
        i -= static_cast<size_t>(sp.skipped_bits);
        return (sp.bytes[i / 8] >> (7 - i % 8)) & 1u;
    };
    // total is not a valid bit index, so it can stand for "no 1 found". The scan goes backwards
    // and also copes with total 0.
    size_t last_one = total;
    for (size_t i = total; i-- > 0;)
        if (bit_at(i)) {
            last_one = i;
            break;
        }
    if (last_one == total) {
        // No stop bit in the data: the trailing bits are written.
        for (size_t i = 0; i < total; ++i) b->write_u1(bit_at(i));
        b->write_u1(1);
    } else {
        // The stop bit at last_one is copied as well, but the zeros after it are not, because the
        // shifted data needs a different number of them.
        for (size_t i = 0; i <= last_one; ++i) b->write_u1(bit_at(i));
    }
    while (!b->byte_aligned()) b->write_u1(0);
}

// Processes the header and then what follows it. Without a slice_payload object just the trailing
// bits are handled; with one, a read keeps the rest of the unit and an emit puts it back.
template <class Op>
void slice_layer_syntax(Op& op, h264_context& h) {
    // Unit type 20 has the scalable header form; the code after it is shared by both forms.
    if (h.nal.nal_unit_type == 20)
        slice_header_in_scalable_extension_syntax(op, h);
    else
        slice_header_syntax(op, h);
    if (op.failed()) return;
    slice_payload* sp = h.slice_payload.get();
    if (!sp) {
        slice_trailing_bits_syntax(op, h);
        return;
    }
    bit_stream* b = op.b;
    if constexpr (Op::writing) {
        // Nothing was kept, so there is no stop bit to copy and fresh trailing bits close the
        // unit.
        if (sp->length == 0 && sp->skipped_bits == 0)
            slice_trailing_bits_syntax(op, h);
        else
            emit_slice_data(b, *sp, h.pps.entropy_coding_mode_flag != 0);
    } else {
        // Drops the data of the slice read before, so an early return below leaves the payload
        // empty instead of stale.
        sp->clear();
        if (b->overrun()) return;
        if (!b->byte_aligned()) {
            // Kept beside the bytes: for CAVLC they begin the slice data.
            sp->skipped_bits = b->bits_left;
            // The count has to be saved before this read, as reading moves the cursor to the
            // boundary and changes bits_left.
            sp->skipped_value = b->read_u(b->bits_left);
        }
        if (b->index < b->size) {
            const size_t n = b->size - b->index;
            sp->bytes = static_cast<uint8_t*>(malloc(n));
            if (op.refuse(!sp->bytes)) return;
            memcpy(sp->bytes, b->start + b->index, n);
            sp->length = static_cast<int32_t>(n);
            // Marks the data as consumed. Trailing bits are part of the kept bytes, so they are
            // not read separately.
            b->index = b->size;
        } else if (sp->skipped_bits == 0) {
            slice_trailing_bits_syntax(op, h);
        }
    }
}

// The templates are defined in this .cpp file, so callers in other translation units link only
// against what is instantiated explicitly. A further Op type would need its own line below.
#define INSTANTIATE(Op)                                                                               \
    template bool activate_parameter_sets<Op>(Op&, h264_context&, bool);                             \
    template void picture_order_fields_syntax<Op>(Op&, h264_context&, const seq_parameter_set&);     \
    template void ref_pic_list_reordering_syntax<Op>(Op&, h264_context&);                            \
    template void pred_weight_table_syntax<Op>(Op&, h264_context&);                                  \
    template void dec_ref_pic_marking_syntax<Op>(Op&, h264_context&);                                \
    template void deblocking_and_slice_group_syntax<Op>(Op&, h264_context&, const seq_parameter_set&); \
    template void slice_layer_syntax<Op>(Op&, h264_context&);
INSTANTIATE(parse_op)
INSTANTIATE(emit_op)
INSTANTIATE(dump_op)

H264_CONTEXT_OPS(slice_layer)
H264_CONTEXT_OPS(slice_header)
H264_CONTEXT_OPS(ref_pic_list_reordering)
H264_CONTEXT_OPS(pred_weight_table)
H264_CONTEXT_OPS(dec_ref_pic_marking)
H264_CONTEXT_OPS(slice_trailing_bits)
