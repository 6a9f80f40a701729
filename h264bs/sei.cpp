/*
 * Reads, writes and dumps the payload of one SEI message, the one h.sei points to, and keeps a
 * small process-wide change flag. The public functions wrap the bit cursor in a parse, emit or
 * dump Op and pass it to one shared templated walk. That walk sends payload type 24 to the
 * scalability record and treats other types as raw bytes. A read frees what the message held,
 * allocates anew and records kind and type, plus the size for raw bytes. An emit checks that
 * record before it writes anything, so a message has to be filled consistently first.
 */
#include "h264bs/sei.h"

#include <stdio.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "h264bs/h264_context.h"
#include "h264bs/syntax_op.h"

// The zeroed record starts with kind sei_data_none and a null data pointer, so it can be read into
// or freed at once. The result is null when memory runs out, and the caller releases it with
// sei_message_free.
sei_message* sei_message_new() { return static_cast<sei_message*>(calloc(1, sizeof(sei_message))); }

// One free suits both kinds of data: the raw bytes and the scalability record each come from a
// single calloc, and the record holds its arrays inline.
void sei_message_free(sei_message* s) {
    if (!s) return;
    free(s->data);
    free(s);
}

// Writes v + 1 in its own bit length, preceded by one zero fewer than that length. For v = 4, w is
// 5 (binary 101) and len is 3, so two zeros and 101 go out as 00101. A value above 65535 sets the
// error flag and writes nothing.
void sei_write_ue(bit_stream* b, uint32_t v) {
    if (v > 0xFFFF) {
        b->error = true;
        return;
    }
    // Adding 1 cannot wrap here because v is at most 65535, but it can give 65536, which needs the
    // separate 17-bit case.
    const uint32_t w = v + 1;
    // 65536 lies past the table's reach by its high byte: 17 bits.
    const int len = w > 0xFFFF ? 17 : (w > 0xFF ? h264_bit_length[w >> 8] + 8 : h264_bit_length[w]);
    // For v = 0 the length is 1, so this writes no zeros and the code is the single bit 1.
    b->write_u(len - 1, 0);
    b->write_u(len, w);
}

namespace {

// No uint32_t compares greater than this, so fields that pass no max are never refused for their
// size.
constexpr uint32_t no_bound = 0xFFFFFFFFu;

// ue(v) into a 16-bit field (the low 16 bits kept); `max` bounds counts on
// the code value before it is narrowed.
template <class Op, class T>
bool sei_ue(Op& op, T& f, const char* label, uint32_t max = no_bound) {
    // The result matters for counts: false means the value was refused, and the caller has to
    // return before using the field as a loop limit. An emit applies the same bound as a read, so
    // a record filled by hand cannot drive a loop past its array.
    if constexpr (Op::writing) {
        const uint32_t v = f;
        if (op.refuse(v > max)) return false;
        sei_write_ue(op.b, v);
        return true;
    } else {
        return op.ue_max(f, max, label);
    }
}

// Walks one layer in bitstream order. The presence flags come early and choose the groups that
// follow, so on a read each flag must be stored before it is tested. On an emit the flags come
// from the record, and changing one changes which fields are written. Fields skipped by a read
// stay zero, since the record was allocated zeroed.
template <class Op>
void layer_syntax(Op& op, scalability_layer& l) {
    sei_ue(op, l.layer_id, "sei_svc->layers[i].layer_id: %d \n");
    op.u(6, l.priority_id, "sei_svc->layers[i].priority_id: %d \n");
    op.u(1, l.discardable_flag, "sei_svc->layers[i].discardable_flag: %d \n");
    op.u(3, l.dependency_id, "sei_svc->layers[i].dependency_id: %d \n");
    op.u(4, l.quality_id, "sei_svc->layers[i].quality_id: %d \n");
    op.u(3, l.temporal_id, "sei_svc->layers[i].temporal_id: %d \n");
    op.u(1, l.sub_pic_layer_flag, "sei_svc->layers[i].sub_pic_layer_flag: %d \n");
    op.u(1, l.sub_region_layer_flag, "sei_svc->layers[i].sub_region_layer_flag: %d \n");
    op.u(1, l.iroi_division_info_present_flag, "sei_svc->layers[i].iroi_division_info_present_flag: %d \n");
    op.u(1, l.profile_level_info_present_flag, "sei_svc->layers[i].profile_level_info_present_flag: %d \n");
    op.u(1, l.bitrate_info_present_flag, "sei_svc->layers[i].bitrate_info_present_flag: %d \n");
    op.u(1, l.frm_rate_info_present_flag, "sei_svc->layers[i].frm_rate_info_present_flag: %d \n");
    op.u(1, l.frm_size_info_present_flag, "sei_svc->layers[i].frm_size_info_present_flag: %d \n");
    op.u(1, l.layer_dependency_info_present_flag, "sei_svc->layers[i].layer_dependency_info_present_flag: %d \n");
    op.u(1, l.parameter_sets_info_present_flag, "sei_svc->layers[i].parameter_sets_info_present_flag: %d \n");
    op.u(1, l.bitstream_restriction_info_present_flag,
         "sei_svc->layers[i].bitstream_restriction_info_present_flag: %d \n");
    op.u(1, l.exact_inter_layer_pred_flag, "sei_svc->layers[i].exact_inter_layer_pred_flag: %d \n");
    if (l.sub_pic_layer_flag || l.iroi_division_info_present_flag)
        op.u(1, l.exact_sample_value_match_flag, "sei_svc->layers[i].exact_sample_value_match_flag: %d \n");
    op.u(1, l.layer_conversion_flag, "sei_svc->layers[i].layer_conversion_flag: %d \n");
    op.u(1, l.layer_output_flag, "sei_svc->layers[i].layer_output_flag: %d \n");
    if (l.profile_level_info_present_flag)
        op.u(24, l.layer_profile_level_idc, "sei_svc->layers[i].layer_profile_level_idc: %d \n");
    if (l.bitrate_info_present_flag) {
        op.u(16, l.avg_bitrate, "sei_svc->layers[i].avg_bitrate: %d \n");
        op.u(16, l.max_bitrate_layer, "sei_svc->layers[i].max_bitrate_layer: %d \n");
        op.u(16, l.max_bitrate_layer_representation, "sei_svc->layers[i].max_bitrate_layer_representation: %d \n");
        op.u(16, l.max_bitrate_calc_window, "sei_svc->layers[i].max_bitrate_calc_window: %d \n");
    }
    if (l.frm_rate_info_present_flag) {
        op.u(2, l.constant_frm_rate_idc, "sei_svc->layers[i].constant_frm_rate_idc: %d \n");
        op.u(16, l.avg_frm_rate, "sei_svc->layers[i].avg_frm_rate: %d \n");
    }
    // The frame size is also carried when only the iroi flag is set, so testing the size flag
    // alone would shift each later field.
    if (l.frm_size_info_present_flag || l.iroi_division_info_present_flag) {
        sei_ue(op, l.frm_width_in_mbs_minus1, "sei_svc->layers[i].frm_width_in_mbs_minus1: %d \n");
        sei_ue(op, l.frm_height_in_mbs_minus1, "sei_svc->layers[i].frm_height_in_mbs_minus1: %d \n");
    }
    if (l.sub_region_layer_flag) {
        sei_ue(op, l.base_region_layer_id, "sei_svc->layers[i].base_region_layer_id: %d \n");
        op.u(1, l.dynamic_rect_flag, "sei_svc->layers[i].dynamic_rect_flag: %d \n");
        if (l.dynamic_rect_flag) {
            op.u(16, l.horizontal_offset, "sei_svc->layers[i].horizontal_offset: %d \n");
            op.u(16, l.vertical_offset, "sei_svc->layers[i].vertical_offset: %d \n");
            op.u(16, l.region_width, "sei_svc->layers[i].region_width: %d \n");
            op.u(16, l.region_height, "sei_svc->layers[i].region_height: %d \n");
        }
    }
    if (l.sub_pic_layer_flag) sei_ue(op, l.roi_id, "sei_svc->layers[i].roi_id: %d \n");
    if (l.iroi_division_info_present_flag) {
        op.u(1, l.iroi_grid_flag, "sei_svc->layers[i].iroi_grid_flag: %d \n");
        if (l.iroi_grid_flag) {
            sei_ue(op, l.grid_width_in_mbs_minus1, "sei_svc->layers[i].grid_width_in_mbs_minus1: %d \n");
            sei_ue(op, l.grid_height_in_mbs_minus1, "sei_svc->layers[i].grid_height_in_mbs_minus1: %d \n");
        } else {
            // The loop below includes the last index, so 127 is the largest value that fits
            // roi[128]. After a refusal the function leaves at once, and scalability_syntax
            // notices through op.failed().
            if (!sei_ue(op, l.num_rois_minus1, "sei_svc->layers[i].num_rois_minus1: %d \n", 127)) return;
            for (int j = 0; j <= l.num_rois_minus1; ++j) {
                sei_ue(op, l.roi[j].first_mb_in_roi, "sei_svc->layers[i].roi[j].first_mb_in_roi: %d \n");
                sei_ue(op, l.roi[j].roi_width_in_mbs_minus1,
                       "sei_svc->layers[i].roi[j].roi_width_in_mbs_minus1: %d \n");
                sei_ue(op, l.roi[j].roi_height_in_mbs_minus1,
                       "sei_svc->layers[i].roi[j].roi_height_in_mbs_minus1: %d \n");
            }
        }
    }
    if (l.layer_dependency_info_present_flag) {
        // This is a plain count and not a minus1 value, so the limit is 128 and the loop stops
        // before it.
        if (!sei_ue(op, l.num_directly_dependent_layers, "sei_svc->layers[i].num_directly_dependent_layers: %d \n",
                    128))
            return;
        for (int j = 0; j < l.num_directly_dependent_layers; ++j)
            sei_ue(op, l.directly_dependent_layer_id_delta_minus1[j],
                   "sei_svc->layers[i].directly_dependent_layer_id_delta_minus1[j]: %d \n");
    } else {
        // Without its own dependency list the layer carries a delta to a source layer. The
        // parameter set group below has the same either-or form.
        sei_ue(op, l.layer_dependency_info_src_layer_id_delta,
               "sei_svc->layers[i].layer_dependency_info_src_layer_id_delta: %d \n");
    }
    if (l.parameter_sets_info_present_flag) {
        if (!sei_ue(op, l.num_seq_parameter_sets, "sei_svc->layers[i].num_seq_parameter_sets: %d \n", 128)) return;
        for (int j = 0; j < l.num_seq_parameter_sets; ++j)
            sei_ue(op, l.seq_parameter_set_id_delta[j], "sei_svc->layers[i].seq_parameter_set_id_delta[j]: %d \n");
        if (!sei_ue(op, l.num_subset_seq_parameter_sets, "sei_svc->layers[i].num_subset_seq_parameter_sets: %d \n",
                    128))
            return;
        for (int j = 0; j < l.num_subset_seq_parameter_sets; ++j)
            sei_ue(op, l.subset_seq_parameter_set_id_delta[j],
                   "sei_svc->layers[i].subset_seq_parameter_set_id_delta[j]: %d \n");
        // Back to a minus1 value: 127 means 128 entries, and 0 still means one entry.
        if (!sei_ue(op, l.num_pic_parameter_sets_minus1, "sei_svc->layers[i].num_pic_parameter_sets_minus1: %d \n",
                    127))
            return;
        for (int j = 0; j <= l.num_pic_parameter_sets_minus1; ++j)
            sei_ue(op, l.pic_parameter_set_id_delta[j], "sei_svc->layers[i].pic_parameter_set_id_delta[j]: %d \n");
    } else {
        sei_ue(op, l.parameter_sets_info_src_layer_id_delta,
               "sei_svc->layers[i].parameter_sets_info_src_layer_id_delta: %d \n");
    }
    if (l.bitstream_restriction_info_present_flag) {
        op.u(1, l.motion_vectors_over_pic_boundaries_flag,
             "sei_svc->layers[i].motion_vectors_over_pic_boundaries_flag: %d \n");
        sei_ue(op, l.max_bytes_per_pic_denom, "sei_svc->layers[i].max_bytes_per_pic_denom: %d \n");
        sei_ue(op, l.max_bits_per_mb_denom, "sei_svc->layers[i].max_bits_per_mb_denom: %d \n");
        sei_ue(op, l.log2_max_mv_length_horizontal, "sei_svc->layers[i].log2_max_mv_length_horizontal: %d \n");
        sei_ue(op, l.log2_max_mv_length_vertical, "sei_svc->layers[i].log2_max_mv_length_vertical: %d \n");
        sei_ue(op, l.max_num_reorder_frames, "sei_svc->layers[i].max_num_reorder_frames: %d \n");
        sei_ue(op, l.max_dec_frame_buffering, "sei_svc->layers[i].max_dec_frame_buffering: %d \n");
    }
    if (l.layer_conversion_flag) {
        sei_ue(op, l.conversion_type_idc, "sei_svc->layers[i].conversion_type_idc: %d \n");
        for (int j = 0; j < 2; ++j) {
            op.u(1, l.rewriting_info_flag[j], "sei_svc->layers[i].rewriting_info_flag[j]: %d \n");
            // A cleared flag skips the three rewriting fields of this entry, but the flag of the
            // second entry still follows in the stream.
            if (!l.rewriting_info_flag[j]) continue;
            op.u(24, l.rewriting_profile_level_idc[j], "sei_svc->layers[i].rewriting_profile_level_idc[j]: %d \n");
            op.u(16, l.rewriting_avg_bitrate[j], "sei_svc->layers[i].rewriting_avg_bitrate[j]: %d \n");
            op.u(16, l.rewriting_max_bitrate[j], "sei_svc->layers[i].rewriting_max_bitrate[j]: %d \n");
        }
    }
}

// Walks the whole scalability record: the head flags, the layers, then the optional priority
// table. At least one layer is present, because num_layers_minus1 = 0 still runs the loop once.
template <class Op>
void scalability_syntax(Op& op, scalability_info& s) {
    op.u(1, s.temporal_id_nesting_flag, "sei_svc->temporal_id_nesting_flag: %d \n");
    op.u(1, s.priority_layer_info_present_flag, "sei_svc->priority_layer_info_present_flag: %d \n");
    op.u(1, s.priority_id_setting_flag, "sei_svc->priority_id_setting_flag: %d \n");
    if (!sei_ue(op, s.num_layers_minus1, "sei_svc->num_layers_minus1: %d \n", 127)) return;
    for (int i = 0; i <= s.num_layers_minus1; ++i) {
        layer_syntax(op, s.layers[i]);
        // layer_syntax returns nothing, so a refusal inside it is visible only here. Going on
        // would read the next layer from a wrong position.
        if (op.failed()) return;
    }
    if (!s.priority_layer_info_present_flag) return;
    if (!sei_ue(op, s.pr_num_dIds_minus1, "sei_svc->pr_num_dIds_minus1: %d \n", 127)) return;
    for (int i = 0; i <= s.pr_num_dIds_minus1; ++i) {
        scalability_pr& p = s.pr[i];
        op.u(3, p.pr_dependency_id, "sei_svc->pr[i].pr_dependency_id: %d \n");
        // Bounds the inner loop to pr_info[128], just as the outer limit of 127 keeps i inside
        // pr[128].
        if (!sei_ue(op, p.pr_num_minus1, "sei_svc->pr[i].pr_num_minus1: %d \n", 127)) return;
        for (int j = 0; j <= p.pr_num_minus1; ++j) {
            sei_ue(op, p.pr_info[j].pr_id, "sei_svc->pr[i].pr_info[j].pr_id: %d \n");
            op.u(24, p.pr_info[j].pr_profile_level_idc, "sei_svc->pr[i].pr_info[j].pr_profile_level_idc: %d \n");
            op.u(16, p.pr_info[j].pr_avg_bitrate, "sei_svc->pr[i].pr_info[j].pr_avg_bitrate: %d \n");
            op.u(16, p.pr_info[j].pr_max_bitrate, "sei_svc->pr[i].pr_info[j].pr_max_bitrate: %d \n");
        }
    }
}

// Leaves the message empty but keeps payloadType, payloadSize and data_type. Clearing the pointer
// and kind prevents a second free and makes a later emit refuse the message if the new read fails.
void free_data(sei_message* s) {
    free(s->data);
    s->data = nullptr;
    s->data_kind = sei_data_none;
    s->data_size = 0;
}

// The scalability record of the current message: allocated by a read,
// required by an emit.
template <class Op>
void scalability_info_op(Op& op, h264_context& h) {
    sei_message* s = h.sei;
    if (op.refuse(!s)) return;
    if constexpr (Op::reading) {
        // The old data goes first, whichever kind it was, so reading the same message again does
        // not leak.
        free_data(s);
        s->data = calloc(1, sizeof(scalability_info));
        if (op.refuse(!s->data)) return;
        // The kind is set once the allocation has succeeded, so sei_data_scalability implies a
        // record behind the pointer. data_size stays 0, because the written size of this kind is
        // measured when it is emitted.
        s->data_kind = sei_data_scalability;
        s->data_type = s->payloadType;
    } else {
        // The cast below relies on this test: raw bytes must not be read as a scalability_info,
        // which is far larger than a typical payload.
        if (op.refuse(s->data_kind != sei_data_scalability || !s->data)) return;
    }
    scalability_syntax(op, *static_cast<scalability_info*>(s->data));
}

template <class Op>
void sei_payload_op(Op& op, h264_context& h) {
    sei_message* s = h.sei;
    if (op.refuse(!s)) return;
    if constexpr (Op::writing) {
        // Only data read for this payload type is written back.
        if (op.refuse(s->data_type != s->payloadType)) return;
    }
    // The type alone selects the format. On this path payloadSize is not consulted;
    // emit_sei_nal_unit works out the size itself.
    if (s->payloadType == 24) {
        scalability_info_op(op, h);
        return;
    }
    bit_stream* b = op.b;
    if constexpr (Op::writing) {
        // The size announced in the message header has to match the bytes held, or the reader of
        // the stream would lose its place. Changing payloadSize alone therefore makes the emit
        // refuse the message.
        if (op.refuse(s->data_kind != sei_data_raw || s->payloadSize != s->data_size)) return;
        const uint8_t* d = static_cast<const uint8_t*>(s->data);
        for (int32_t i = 0; i < s->data_size; ++i) b->write_u(8, d[i]);
    } else {
        free_data(s);
        s->data_kind = sei_data_raw;
        s->data_type = s->payloadType;
        // An empty payload is valid: it keeps kind raw, a null pointer and size 0, and an emit
        // then passes the checks and writes nothing.
        if (s->payloadSize <= 0) return;
        uint8_t* d = static_cast<uint8_t*>(calloc(1, static_cast<size_t>(s->payloadSize)));
        if (op.refuse(!d)) {
            // Takes back the kind set above, so that a message without its bytes is not taken for
            // an empty raw one.
            s->data_kind = sei_data_none;
            return;
        }
        s->data = d;
        s->data_size = s->payloadSize;
        // Whole bytes can be copied at once when the cursor is aligned. With payloadSize 10 and 4
        // bytes left, 4 are copied, 6 stay zero and the index moves by 10, past the end. A dump
        // avoids this path because it prints a line for each byte.
        if (!Op::dumping && b->byte_aligned()) {
            // Bytes past the end stay zero; the cursor moves over them all.
            const size_t n = static_cast<size_t>(s->payloadSize);
            if (b->index < b->size) memcpy(d, b->start + b->index, b->size - b->index < n ? b->size - b->index : n);
            b->index += n;
            return;
        }
        // The slow path takes 8 bits at a time, which also works when the cursor stands inside a
        // byte.
        for (int32_t i = 0; i < s->payloadSize; ++i) op.u(8, d[i], "s->data[i]: %d \n");
    }
}

// change_requested is what callers asked for last, and change_taken is what change_flag_take last
// handed out. Just the first is atomic, so set and clear may run on other threads, while calls of
// take and state need to be kept to one thread or serialized.
std::atomic<int32_t> change_requested{0};
int32_t change_taken = 0;

}  // namespace

// h is dereferenced without a test, so it must not be null; a null h->sei, in contrast, is refused
// by the walk.
void parse_sei_payload(h264_context* h, bit_stream* b) {
    parse_op op(b);
    sei_payload_op(op, *h);
}
void emit_sei_payload(h264_context* h, bit_stream* b) {
    emit_op op(b);
    sei_payload_op(op, *h);
}
void dump_sei_payload(h264_context* h, bit_stream* b) {
    dump_op op(b, stdout);
    sei_payload_op(op, *h);
}
void parse_scalability_info(h264_context* h, bit_stream* b) {
    parse_op op(b);
    scalability_info_op(op, *h);
}
void emit_scalability_info(h264_context* h, bit_stream* b) {
    emit_op op(b);
    scalability_info_op(op, *h);
}
void dump_scalability_info(h264_context* h, bit_stream* b) {
    dump_op op(b, stdout);
    scalability_info_op(op, *h);
}

// Inside a byte, a 1 and then zeros up to the boundary are expected; a wrong bit is reported on
// stderr, but reading goes on and no error is set. On a boundary this part is skipped, and the
// RBSP trailing bits are read in both cases.
void parse_sei_end_bits(bit_stream* b) {
    if (!b->byte_aligned()) {
        if (b->read_u1() == 0) fprintf(stderr, "WARNING: bit_equal_to_one is 0!!!!\n");
        while (!b->byte_aligned())
            if (b->read_u1() == 1) fprintf(stderr, "WARNING: bit_equal_to_zero is 1!!!!\n");
    }
    parse_rbsp_trailing_bits(b);
}

void change_flag_set() { change_requested.store(1); }
void change_flag_clear() { change_requested.store(0); }
// Reports a change of the requested state, not the state itself. After a set, the first call
// returns true and the next false; after a clear, it returns true once more. A set followed by a
// clear with no take between them goes unnoticed.
bool change_flag_take() {
    const int32_t requested = change_requested.load();
    if (requested == change_taken) return false;
    change_taken = requested;
    return true;
}
// Gives the state as of the last take, so a set becomes visible here after change_flag_take has
// run.
bool change_flag_state() { return change_taken != 0; }
