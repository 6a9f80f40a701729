/*
 * Describes sequence parameter sets once, as templates over an operation type, so that parsing,
 * emitting and dumping follow the same field order. The order of the calls is the bitstream order,
 * and fields handled early decide which later ones exist. sps_data_syntax is the common body of
 * the plain and subset sets and calls down into scaling lists, VUI and HRD; the subset form then
 * adds the scalable extension. A value beyond its limit ends the current function early, and
 * callers test op.failed() before they go on. Explicit instantiations and plain functions at the
 * end expose the templates to other code.
 */
#include "h264bs/sps.h"

#include <cstring>

#include "h264bs/syntax_op.h"

// Codes a list as differences between neighbouring entries, modulo 256. Once the running value
// becomes 0, nothing more is coded and the rest repeats the last entry. Reading deltas 2, 3, -13
// gives 10, then 13, then (13 - 13 + 256) % 256 = 0, so entry 2 and all later ones become 13.
template <class Op>
void scaling_list_syntax(Op& op, int32_t* list, int size, int32_t& use_default) {
    // The first difference is taken from 8, so a first entry of 10 is coded as 2. `next` starts
    // nonzero so that the first entry always gets a delta.
    int32_t last = 8;
    int32_t next = 8;
    for (int j = 0; j < size; ++j) {
        // After a 0 the stream holds no more deltas for this list; coding one here would shift
        // every field that follows.
        if (next != 0) {
            int32_t delta = 0;
            if constexpr (Op::writing) {
                // With the default flag set, the first pass codes 0 - 8 = -8 and the loop then
                // codes nothing more. A reader turns that -8 back into 0 at entry 0 and so
                // recovers the flag. Otherwise every nonzero entry gets its own delta, even where
                // a repeated tail could be cut short.
                next = use_default ? 0 : list[j];
                // Wrapped into -128..127, the range a reader accepts; the
                // entries it gives back are the same modulo 256.
                int64_t d = (static_cast<int64_t>(next) - last) % 256;
                // The remainder keeps the sign of the difference and lies in -255..255, so one
                // correction is enough. From 10 to 200 the difference 190 becomes -66, and the
                // reader gets (10 - 66 + 256) % 256 = 200.
                if (d > 127) d -= 256;
                if (d < -128) d += 256;
                delta = static_cast<int32_t>(d);
                op.se(delta, "delta_scale: %d \n");
            } else {
                op.se(delta, "delta_scale: %d \n");
                // The limit also keeps the sum below from going negative: `last` is at least 1
                // when reading, so last + delta + 256 is at least 129. On refusal the entries from
                // j on stay as they were.
                if (op.refuse(delta < -128 || delta > 127)) return;
                next = (last + delta + 256) % 256;
                // Only a 0 at the first entry selects the default matrix; a later 0 just starts
                // the repeated tail. Since a 0 stops the coding, no later pass can clear a flag
                // set here.
                use_default = (j == 0 && next == 0) ? 1 : 0;
            }
        }
        // A stored entry is never 0 after reading. When the default matrix is selected, the whole
        // list is filled with 8, so users must look at the flag and not at these values. Writing
        // leaves the list untouched.
        if constexpr (Op::reading) list[j] = next == 0 ? last : next;
        last = list[j];
    }
}

// Used for the NAL and VCL parameters of the VUI and for each entry of the scalable VUI. It
// returns nothing, so callers check op.failed() after it.
template <class Op>
void hrd_parameters_syntax(Op& op, hrd_parameters& h) {
    // The count is checked before it drives the loop: 31 means 32 schedules, the most the loop may
    // visit.
    if (!op.ue_max(h.cpb_cnt_minus1, 31, "hrd->cpb_cnt_minus1: %d \n")) return;
    op.u(4, h.bit_rate_scale, "hrd->bit_rate_scale: %d \n");
    op.u(4, h.cpb_size_scale, "hrd->cpb_size_scale: %d \n");
    for (int i = 0; i <= h.cpb_cnt_minus1; ++i) {
        op.ue(h.bit_rate_value_minus1[i], "hrd->bit_rate_value_minus1[ SchedSelIdx ]: %d \n");
        op.ue(h.cpb_size_value_minus1[i], "hrd->cpb_size_value_minus1[ SchedSelIdx ]: %d \n");
        op.u(1, h.cbr_flag[i], "hrd->cbr_flag[ SchedSelIdx ]: %d \n");
    }
    // These lengths give the bit widths of timing fields sent in other messages. The first three
    // are stored less one, so 23 means 24 bits; time_offset_length is the width itself, and 0
    // means the field is absent.
    op.u(5, h.initial_cpb_removal_delay_length_minus1, "hrd->initial_cpb_removal_delay_length_minus1: %d \n");
    op.u(5, h.cpb_removal_delay_length_minus1, "hrd->cpb_removal_delay_length_minus1: %d \n");
    op.u(5, h.dpb_output_delay_length_minus1, "hrd->dpb_output_delay_length_minus1: %d \n");
    op.u(5, h.time_offset_length, "hrd->time_offset_length: %d \n");
}

// Takes the whole parameter set and not just its VUI record, because the two HRD records sit
// beside the VUI. Each presence flag is handled before the fields it guards. When sps_data_syntax
// reads, fields left out keep the 0 it put there.
template <class Op>
void vui_parameters_syntax(Op& op, seq_parameter_set& s) {
    vui_parameters& v = s.vui;
    op.u(1, v.aspect_ratio_info_present_flag, "sps->vui.aspect_ratio_info_present_flag: %d \n");
    if (v.aspect_ratio_info_present_flag) {
        op.u(8, v.aspect_ratio_idc, "sps->vui.aspect_ratio_idc: %d \n");
        // 255 means the sample aspect ratio is spelled out as width and height; other values are
        // codes that need no further fields.
        if (v.aspect_ratio_idc == 255) {
            op.u(16, v.sar_width, "sps->vui.sar_width: %d \n");
            op.u(16, v.sar_height, "sps->vui.sar_height: %d \n");
        }
    }
    op.u(1, v.overscan_info_present_flag, "sps->vui.overscan_info_present_flag: %d \n");
    if (v.overscan_info_present_flag)
        op.u(1, v.overscan_appropriate_flag, "sps->vui.overscan_appropriate_flag: %d \n");
    op.u(1, v.video_signal_type_present_flag, "sps->vui.video_signal_type_present_flag: %d \n");
    if (v.video_signal_type_present_flag) {
        op.u(3, v.video_format, "sps->vui.video_format: %d \n");
        op.u(1, v.video_full_range_flag, "sps->vui.video_full_range_flag: %d \n");
        op.u(1, v.colour_description_present_flag, "sps->vui.colour_description_present_flag: %d \n");
        if (v.colour_description_present_flag) {
            op.u(8, v.colour_primaries, "sps->vui.colour_primaries: %d \n");
            op.u(8, v.transfer_characteristics, "sps->vui.transfer_characteristics: %d \n");
            op.u(8, v.matrix_coefficients, "sps->vui.matrix_coefficients: %d \n");
        }
    }
    op.u(1, v.chroma_loc_info_present_flag, "sps->vui.chroma_loc_info_present_flag: %d \n");
    if (v.chroma_loc_info_present_flag) {
        op.ue(v.chroma_sample_loc_type_top_field, "sps->vui.chroma_sample_loc_type_top_field: %d \n");
        op.ue(v.chroma_sample_loc_type_bottom_field, "sps->vui.chroma_sample_loc_type_bottom_field: %d \n");
    }
    op.u(1, v.timing_info_present_flag, "sps->vui.timing_info_present_flag: %d \n");
    if (v.timing_info_present_flag) {
        // A tick lasts num_units_in_tick / time_scale seconds, and a frame normally spans two
        // ticks: 1 and 50 give 25 frames per second.
        op.u(32, v.num_units_in_tick, "sps->vui.num_units_in_tick: %d \n");
        op.u(32, v.time_scale, "sps->vui.time_scale: %d \n");
        op.u(1, v.fixed_frame_rate_flag, "sps->vui.fixed_frame_rate_flag: %d \n");
    }
    op.u(1, v.nal_hrd_parameters_present_flag, "sps->vui.nal_hrd_parameters_present_flag: %d \n");
    if (v.nal_hrd_parameters_present_flag) hrd_parameters_syntax(op, s.hrd_nal);
    // After a refusal inside the HRD the stream position no longer matches the syntax, so nothing
    // further may be taken from it.
    if (op.failed()) return;
    op.u(1, v.vcl_hrd_parameters_present_flag, "sps->vui.vcl_hrd_parameters_present_flag: %d \n");
    if (v.vcl_hrd_parameters_present_flag) hrd_parameters_syntax(op, s.hrd_vcl);
    if (op.failed()) return;
    // One flag serves both HRD records, so it is coded once if either is present and left out if
    // neither is.
    if (v.nal_hrd_parameters_present_flag || v.vcl_hrd_parameters_present_flag)
        op.u(1, v.low_delay_hrd_flag, "sps->vui.low_delay_hrd_flag: %d \n");
    op.u(1, v.pic_struct_present_flag, "sps->vui.pic_struct_present_flag: %d \n");
    op.u(1, v.bitstream_restriction_flag, "sps->vui.bitstream_restriction_flag: %d \n");
    if (v.bitstream_restriction_flag) {
        op.u(1, v.motion_vectors_over_pic_boundaries_flag, "sps->vui.motion_vectors_over_pic_boundaries_flag: %d \n");
        op.ue(v.max_bytes_per_pic_denom, "sps->vui.max_bytes_per_pic_denom: %d \n");
        op.ue(v.max_bits_per_mb_denom, "sps->vui.max_bits_per_mb_denom: %d \n");
        op.ue(v.log2_max_mv_length_horizontal, "sps->vui.log2_max_mv_length_horizontal: %d \n");
        op.ue(v.log2_max_mv_length_vertical, "sps->vui.log2_max_mv_length_vertical: %d \n");
        op.ue(v.num_reorder_frames, "sps->vui.num_reorder_frames: %d \n");
        op.ue(v.max_dec_frame_buffering, "sps->vui.max_dec_frame_buffering: %d \n");
    }
}

// Tells which profiles code the chroma format, bit depths and scaling matrices. For the others
// those fields are absent from the stream, so a wrong answer here would misplace everything after
// the parameter set id.
static bool has_chroma_format(int32_t profile_idc) {
    switch (profile_idc) {
        case 100: case 110: case 122: case 244: case 44: case 83:
        case 86: case 118: case 128: case 138: case 139: case 134:
            return true;
        default:
            return false;
    }
}

// Common body of both kinds of parameter set; `max_id` is all that differs between them. It can
// return early at several limits, leaving a partly filled record, so a caller that continues must
// check op.failed() first.
template <class Op>
void sps_data_syntax(Op& op, seq_parameter_set& s, uint32_t max_id) {
    if constexpr (Op::reading) {
        // Clears whatever an earlier parse left, so that each field absent from the stream reads
        // as 0. This requires the record to remain plain data without constructors or owned
        // memory.
        memset(&s, 0, sizeof s);
        // Profiles that do not code the chroma format are 4:2:0, which is 1, while the cleared
        // value 0 would mean monochrome. It must follow the memset.
        s.chroma_format_idc = 1;
    }
    op.u(8, s.profile_idc, "sps->profile_idc: %d \n");
    op.u(1, s.constraint_set0_flag, "sps->constraint_set0_flag: %d \n");
    op.u(1, s.constraint_set1_flag, "sps->constraint_set1_flag: %d \n");
    op.u(1, s.constraint_set2_flag, "sps->constraint_set2_flag: %d \n");
    op.u(1, s.constraint_set3_flag, "sps->constraint_set3_flag: %d \n");
    op.u(1, s.constraint_set4_flag, "sps->constraint_set4_flag: %d \n");
    op.u(1, s.constraint_set5_flag, "sps->constraint_set5_flag: %d \n");
    // The reserved bits have no field in the record; they are passed over with the constant 0 to
    // keep the level on its byte boundary.
    op.skip_u(2, 0, "reserved_zero_2bits: %d \n");
    op.u(8, s.level_idc, "sps->level_idc: %d \n");
    if (!op.ue_max(s.seq_parameter_set_id, max_id, "sps->seq_parameter_set_id: %d \n")) return;
    if (has_chroma_format(s.profile_idc)) {
        op.ue(s.chroma_format_idc, "sps->chroma_format_idc: %d \n");
        // 3 is 4:4:4, the one format for which this flag is coded.
        if (s.chroma_format_idc == 3)
            op.u(1, s.residual_colour_transform_flag, "sps->residual_colour_transform_flag: %d \n");
        op.ue(s.bit_depth_luma_minus8, "sps->bit_depth_luma_minus8: %d \n");
        op.ue(s.bit_depth_chroma_minus8, "sps->bit_depth_chroma_minus8: %d \n");
        op.u(1, s.qpprime_y_zero_transform_bypass_flag, "sps->qpprime_y_zero_transform_bypass_flag: %d \n");
        op.u(1, s.seq_scaling_matrix_present_flag, "sps->seq_scaling_matrix_present_flag: %d \n");
        if (s.seq_scaling_matrix_present_flag) {
            // Six 4x4 lists always come first. Two 8x8 lists follow, or six for 4:4:4, where each
            // chroma component has its own.
            const int lists = s.chroma_format_idc != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                op.u(1, s.seq_scaling_list_present_flag[i], "sps->seq_scaling_list_present_flag[ i ]: %d \n");
                // On reading, a list that is not present keeps its zeros, so its entries mean
                // nothing without this flag.
                if (!s.seq_scaling_list_present_flag[i]) continue;
                // The loop index runs through both tables: i = 7 is ScalingList8x8[1], and i = 11
                // is ScalingList8x8[5].
                if (i < 6)
                    scaling_list_syntax(op, s.ScalingList4x4[i], 16, s.UseDefaultScalingMatrix4x4Flag[i]);
                else
                    scaling_list_syntax(op, s.ScalingList8x8[i - 6], 64, s.UseDefaultScalingMatrix8x8Flag[i - 6]);
                if (op.failed()) return;
            }
        }
    }
    // Wider fields would let a slice header read more than 32 bits.
    if (!op.ue_max(s.log2_max_frame_num_minus4, 12, "sps->log2_max_frame_num_minus4: %d \n")) return;
    // Types 0 and 1 each bring their own fields; any other value adds none here.
    op.ue(s.pic_order_cnt_type, "sps->pic_order_cnt_type: %d \n");
    if (s.pic_order_cnt_type == 0) {
        // The width is this value plus 4, so the limit of 12 keeps the slice header's
        // pic_order_cnt_lsb to 16 bits.
        if (!op.ue_max(s.log2_max_pic_order_cnt_lsb_minus4, 12, "sps->log2_max_pic_order_cnt_lsb_minus4: %d \n"))
            return;
    } else if (s.pic_order_cnt_type == 1) {
        op.u(1, s.delta_pic_order_always_zero_flag, "sps->delta_pic_order_always_zero_flag: %d \n");
        op.se(s.offset_for_non_ref_pic, "sps->offset_for_non_ref_pic: %d \n");
        op.se(s.offset_for_top_to_bottom_field, "sps->offset_for_top_to_bottom_field: %d \n");
        // Must be checked before the loop that fills offset_for_ref_frame. It is a plain count,
        // not a count less one, so 0 means no offsets and 255 means indices 0 to 254.
        if (!op.ue_max(s.num_ref_frames_in_pic_order_cnt_cycle, 255,
                       "sps->num_ref_frames_in_pic_order_cnt_cycle: %d \n"))
            return;
        for (int i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i)
            op.se(s.offset_for_ref_frame[i], "sps->offset_for_ref_frame[ i ]: %d \n");
    }
    op.ue(s.num_ref_frames, "sps->num_ref_frames: %d \n");
    op.u(1, s.gaps_in_frame_num_value_allowed_flag, "sps->gaps_in_frame_num_value_allowed_flag: %d \n");
    // Sizes are in 16-sample macroblocks, less one: 119 gives 120 * 16 = 1920 samples. The height
    // counts map units, which are one macroblock row high if frame_mbs_only_flag is set and two
    // rows otherwise.
    op.ue(s.pic_width_in_mbs_minus1, "sps->pic_width_in_mbs_minus1: %d \n");
    op.ue(s.pic_height_in_map_units_minus1, "sps->pic_height_in_map_units_minus1: %d \n");
    op.u(1, s.frame_mbs_only_flag, "sps->frame_mbs_only_flag: %d \n");
    if (!s.frame_mbs_only_flag)
        op.u(1, s.mb_adaptive_frame_field_flag, "sps->mb_adaptive_frame_field_flag: %d \n");
    op.u(1, s.direct_8x8_inference_flag, "sps->direct_8x8_inference_flag: %d \n");
    op.u(1, s.frame_cropping_flag, "sps->frame_cropping_flag: %d \n");
    // Offsets count crop units, not samples. In 4:2:0 with frame macroblocks only, a unit is 2
    // lines, so a bottom offset of 4 cuts 1088 lines to 1080.
    if (s.frame_cropping_flag) {
        op.ue(s.frame_crop_left_offset, "sps->frame_crop_left_offset: %d \n");
        op.ue(s.frame_crop_right_offset, "sps->frame_crop_right_offset: %d \n");
        op.ue(s.frame_crop_top_offset, "sps->frame_crop_top_offset: %d \n");
        op.ue(s.frame_crop_bottom_offset, "sps->frame_crop_bottom_offset: %d \n");
    }
    op.u(1, s.vui_parameters_present_flag, "sps->vui_parameters_present_flag: %d \n");
    // Nothing follows in this function, so a failure in the VUI is left for the caller to test.
    if (s.vui_parameters_present_flag) vui_parameters_syntax(op, s);
}

// Stops at the end of the common fields; the scalable extension belongs to the subset form only.
template <class Op>
void seq_parameter_set_syntax(Op& op, seq_parameter_set& s) {
    sps_data_syntax(op, s, h264_max_sps_id);
}

template <class Op>
void svc_vui_parameters_extension_syntax(Op& op, seq_parameter_set_svc_extension& e) {
    svc_vui_parameters_extension& v = e.vui;
    // Checked before the loop because it bounds the index into all the per-entry arrays: 127 means
    // 128 entries.
    if (!op.ue_max(v.vui_ext_num_entries_minus1, 127, "sps_svc_ext->vui.vui_ext_num_entries_minus1: %d \n")) return;
    for (int i = 0; i <= v.vui_ext_num_entries_minus1; ++i) {
        // These three numbers name the layer that entry i describes; the timing and HRD fields
        // below then apply to that layer.
        op.u(3, v.vui_ext_dependency_id[i], "sps_svc_ext->vui.vui_ext_dependency_id[i]: %d \n");
        op.u(4, v.vui_ext_quality_id[i], "sps_svc_ext->vui.vui_ext_quality_id[i]: %d \n");
        op.u(3, v.vui_ext_temporal_id[i], "sps_svc_ext->vui.vui_ext_temporal_id[i]: %d \n");
        op.u(1, v.vui_ext_timing_info_present_flag[i], "sps_svc_ext->vui.vui_ext_timing_info_present_flag[i]: %d \n");
        if (v.vui_ext_timing_info_present_flag[i]) {
            op.u(32, v.vui_ext_num_units_in_tick[i], "sps_svc_ext->vui.vui_ext_num_units_in_tick[i]: %d \n");
            op.u(32, v.vui_ext_time_scale[i], "sps_svc_ext->vui.vui_ext_time_scale[i]: %d \n");
            op.u(1, v.vui_ext_fixed_frame_rate_flag[i], "sps_svc_ext->vui.vui_ext_fixed_frame_rate_flag[i]: %d \n");
        }
        op.u(1, v.vui_ext_nal_hrd_parameters_present_flag[i],
             "sps_svc_ext->vui.vui_ext_nal_hrd_parameters_present_flag[i]: %d \n");
        if (v.vui_ext_nal_hrd_parameters_present_flag[i]) hrd_parameters_syntax(op, v.vui_ext_nal_hrd[i]);
        // Leaves the loop as well as the entry, since the following entries would be read from the
        // wrong position.
        if (op.failed()) return;
        op.u(1, v.vui_ext_vcl_hrd_parameters_present_flag[i],
             "sps_svc_ext->vui.vui_ext_vcl_hrd_parameters_present_flag[i]: %d \n");
        if (v.vui_ext_vcl_hrd_parameters_present_flag[i]) hrd_parameters_syntax(op, v.vui_ext_vcl_hrd[i]);
        if (op.failed()) return;
        // Follows the same rule as the plain VUI, but for each entry on its own.
        if (v.vui_ext_nal_hrd_parameters_present_flag[i] || v.vui_ext_vcl_hrd_parameters_present_flag[i])
            op.u(1, v.vui_ext_low_delay_hrd_flag[i], "sps_svc_ext->vui.vui_ext_low_delay_hrd_flag[i]: %d \n");
        op.u(1, v.vui_ext_pic_struct_present_flag[i], "sps_svc_ext->vui.vui_ext_pic_struct_present_flag[i]: %d \n");
    }
}

// Takes the whole subset record because the chroma format in its SPS decides which phase fields
// exist. That SPS must be filled in first, also when this part is called on its own.
template <class Op>
void seq_parameter_set_svc_extension_syntax(Op& op, subset_seq_parameter_set& s) {
    seq_parameter_set_svc_extension& e = s.sps_svc_ext;
    const int32_t chroma = s.sps.chroma_format_idc;
    op.u(1, e.inter_layer_deblocking_filter_control_present_flag,
         "sps_svc_ext->inter_layer_deblocking_filter_control_present_flag: %d \n");
    op.u(2, e.extended_spatial_scalability_idc, "sps_svc_ext->extended_spatial_scalability_idc: %d \n");
    // The horizontal phase matters where chroma is subsampled horizontally, in 4:2:0 and 4:2:2.
    // The vertical phase below is needed only for 4:2:0, the one format also subsampled
    // vertically.
    if (chroma == 1 || chroma == 2)
        op.u(1, e.chroma_phase_x_plus1_flag, "sps_svc_ext->chroma_phase_x_plus1_flag: %d \n");
    if (chroma == 1) op.u(2, e.chroma_phase_y_plus1, "sps_svc_ext->chroma_phase_y_plus1: %d \n");
    // With 1 the reference layer's position is fixed here for the whole sequence; with 2 it comes
    // in each slice header instead.
    if (e.extended_spatial_scalability_idc == 1) {
        // Monochrome has no chroma phase, but the four position offsets below are still coded.
        if (chroma > 0) {
            op.u(1, e.seq_ref_layer_chroma_phase_x_plus1_flag,
                 "sps_svc_ext->seq_ref_layer_chroma_phase_x_plus1_flag: %d \n");
            op.u(2, e.seq_ref_layer_chroma_phase_y_plus1, "sps_svc_ext->seq_ref_layer_chroma_phase_y_plus1: %d \n");
        }
        op.se(e.seq_scaled_ref_layer_left_offset, "sps_svc_ext->seq_scaled_ref_layer_left_offset: %d \n");
        op.se(e.seq_scaled_ref_layer_top_offset, "sps_svc_ext->seq_scaled_ref_layer_top_offset: %d \n");
        op.se(e.seq_scaled_ref_layer_right_offset, "sps_svc_ext->seq_scaled_ref_layer_right_offset: %d \n");
        op.se(e.seq_scaled_ref_layer_bottom_offset, "sps_svc_ext->seq_scaled_ref_layer_bottom_offset: %d \n");
    }
    op.u(1, e.seq_tcoeff_level_prediction_flag, "sps_svc_ext->seq_tcoeff_level_prediction_flag: %d \n");
    if (e.seq_tcoeff_level_prediction_flag)
        op.u(1, e.adaptive_tcoeff_level_prediction_flag, "sps_svc_ext->adaptive_tcoeff_level_prediction_flag: %d \n");
    op.u(1, e.slice_header_restriction_flag, "sps_svc_ext->slice_header_restriction_flag: %d \n");
}

template <class Op>
void subset_seq_parameter_set_syntax(Op& op, subset_seq_parameter_set& s) {
    sps_data_syntax(op, s.sps, h264_max_subset_sps_id);
    // profile_idc and the chroma format steer everything below, so a refused SPS must not get any
    // further.
    if (op.failed()) return;
    // The scalable extension is coded only for the two scalable profiles, 83 and 86.
    if (s.sps.profile_idc == 83 || s.sps.profile_idc == 86) {
        seq_parameter_set_svc_extension_syntax(op, s);
        // This flag is stored in the extension record but handled here, so
        // seq_parameter_set_svc_extension_syntax ends just before it.
        op.u(1, s.sps_svc_ext.svc_vui_parameters_present_flag,
             "sps_svc_ext->svc_vui_parameters_present_flag: %d \n");
        if (s.sps_svc_ext.svc_vui_parameters_present_flag) svc_vui_parameters_extension_syntax(op, s.sps_svc_ext);
        if (op.failed()) return;
    }
    op.u(1, s.additional_extension2_flag, "sps_subset->additional_extension2_flag: %d \n");
    // The record keeps no count of the extension data flags: none are written.
    if constexpr (Op::reading) {
        if (s.additional_extension2_flag)
            while (more_rbsp_data(op.b))
                op.u(1, s.additional_extension2_flag, "sps_subset->additional_extension2_flag: %d \n");
    }
}

// The template bodies live in this file, so code elsewhere can link only to the versions
// instantiated here. The other templates need no line because they are used only within this file.
#define INSTANTIATE(Op)                                                                          \
    template void scaling_list_syntax<Op>(Op&, int32_t*, int, int32_t&);                         \
    template void seq_parameter_set_syntax<Op>(Op&, seq_parameter_set&);                         \
    template void subset_seq_parameter_set_syntax<Op>(Op&, subset_seq_parameter_set&);
// A new kind of operation needs its own line here.
INSTANTIATE(parse_op)
INSTANTIATE(emit_op)
INSTANTIATE(dump_op)

H264_SYNTAX_OPS(seq_parameter_set, seq_parameter_set)
H264_SYNTAX_OPS(vui_parameters, seq_parameter_set)
H264_SYNTAX_OPS(hrd_parameters, hrd_parameters)
H264_SYNTAX_OPS(subset_seq_parameter_set, subset_seq_parameter_set)
H264_SYNTAX_OPS(seq_parameter_set_svc_extension, subset_seq_parameter_set)
H264_SYNTAX_OPS(svc_vui_parameters_extension, seq_parameter_set_svc_extension)

void parse_scaling_list(int32_t* list, int size, int32_t* use_default, bit_stream* b) {
    // Written out by hand because a scaling list needs an array, a size and a flag where the other
    // structures take a single record. `use_default` is dereferenced and must not be null.
    parse_op op(b);
    scaling_list_syntax(op, list, size, *use_default);
}
void emit_scaling_list(int32_t* list, int size, int32_t* use_default, bit_stream* b) {
    // Writing changes neither the list nor the flag; a set flag makes the entries irrelevant to
    // what is written.
    emit_op op(b);
    scaling_list_syntax(op, list, size, *use_default);
}
void dump_scaling_list(int32_t* list, int size, int32_t* use_default, bit_stream* b) {
    // `size` is the loop's only bound, so it must not exceed the entries behind `list`;
    // sps_data_syntax passes 16 and 64.
    dump_op op(b);
    scaling_list_syntax(op, list, size, *use_default);
}
