/*
 * Walks the slice header of a scalable extension in bitstream order, with one template serving
 * parse, emit and dump. The PPS id comes early because it activates the parameter sets that decide
 * the widths and presence of what follows. Further choices come from the NAL header extension,
 * which must be filled in beforehand. Results go to h.sh and h.sh_svc_ext, and a refused value or
 * failed helper ends the walk with the stream's error flag set.
 */
#include <cstring>

#include "h264bs/slice_header.h"
#include "h264bs/slice_parts.h"

template <class Op>
void slice_header_in_scalable_extension_syntax(Op& op, h264_context& h) {
    slice_header& s = h.sh;
    // The extension record must already exist in the context; without it the stream is marked as
    // failed and nothing is read or written.
    if (op.refuse(!h.sh_svc_ext)) return;
    svc_slice_header_ext& e = *h.sh_svc_ext;
    // Parse and dump start from zero, so a field absent from the stream reads as 0 and tests
    // further down can rely on that. Emit must skip this, or it would wipe the values it is about
    // to write.
    if constexpr (Op::reading) {
        memset(&s, 0, sizeof s);
        memset(&e, 0, sizeof e);
    }
    const nal_unit_header_svc_extension& nx = h.nal.nal_svc_ext;
    op.ue(s.first_mb_in_slice, "sh->first_mb_in_slice: %d \n");
    op.ue(s.slice_type, "sh->slice_type: %d \n");
    // The bound is checked before activation uses the id. Past it, the field keeps the 0 set
    // above.
    if (!op.ue_max(s.pic_parameter_set_id, h264_max_pps_id, "sh->pic_parameter_set_id: %d \n")) return;
    // Must succeed before anything below is read: even the width of frame_num depends on it. From
    // here on the header follows h.sps_subset, not h.sps.
    if (!activate_parameter_sets(op, h, true)) return;
    const seq_parameter_set& sps = h.sps_subset.sps;
    const seq_parameter_set_svc_extension& sx = h.sps_subset.sps_svc_ext;
    const pic_parameter_set& pps = h.pps;
    // The tests below treat 0 as P, 1 as B and 2 as I.
    const int t = reduced_slice_type(s.slice_type);
    if (sps.residual_colour_transform_flag) op.u(2, s.colour_plane_id, "sh->colour_plane_id: %d \n");
    op.u(sps.log2_max_frame_num_minus4 + 4, s.frame_num, "sh->frame_num: %d \n");
    // Frame-only streams carry neither flag, and a bottom flag makes sense only for a field
    // picture.
    if (!sps.frame_mbs_only_flag) {
        op.u(1, s.field_pic_flag, "sh->field_pic_flag: %d \n");
        if (s.field_pic_flag) op.u(1, s.bottom_field_flag, "sh->bottom_field_flag: %d \n");
    }
    if (nx.idr_flag) op.ue(s.idr_pic_id, "sh->idr_pic_id: %d \n");
    picture_order_fields_syntax(op, h, sps);
    // Layers with a quality_id above 0 carry none of this reference and weighting data and go
    // straight on to cabac_init_idc.
    if (nx.quality_id == 0) {
        if (t == 1) op.u(1, s.direct_spatial_mv_pred_flag, "sh->direct_spatial_mv_pred_flag: %d \n");
        if (t == 0 || t == 1) {
            op.u(1, s.num_ref_idx_active_override_flag, "sh->num_ref_idx_active_override_flag: %d \n");
            if (s.num_ref_idx_active_override_flag) {
                // A limit of 63 admits up to 64 entries. Larger counts stop here, before the
                // reference list and weight table helpers run.
                if (!op.ue_max(s.num_ref_idx_l0_active_minus1, 63, "sh->num_ref_idx_l0_active_minus1: %d \n"))
                    return;
                if (t == 1 &&
                    !op.ue_max(s.num_ref_idx_l1_active_minus1, 63, "sh->num_ref_idx_l1_active_minus1: %d \n"))
                    return;
            }
        }
        ref_pic_list_reordering_syntax(op, h);
        // Stops before later fields are chosen from values that were not properly read.
        if (op.failed()) return;
        // Only a weighted_bipred_idc of 1 brings an explicit table for B slices; 2 derives the
        // weights without one.
        if ((pps.weighted_pred_flag && t == 0) || (pps.weighted_bipred_idc == 1 && t == 1)) {
            if (!nx.no_inter_layer_pred_flag)
                op.u(1, e.base_pred_weight_table_flag, "sh_svc_ext->base_pred_weight_table_flag: %d \n");
            // Without inter-layer prediction the base flag is not coded, so the table always
            // follows. With it, a base flag of 1 takes the weights from the base layer and leaves
            // the table out.
            if (nx.no_inter_layer_pred_flag || !e.base_pred_weight_table_flag) pred_weight_table_syntax(op, h);
            if (op.failed()) return;
        }
        if (h.nal.nal_ref_idc != 0) {
            dec_ref_pic_marking_syntax(op, h);
            if (op.failed()) return;
            if (!sx.slice_header_restriction_flag) {
                op.u(1, e.store_ref_base_pic_flag, "sh_svc_ext->store_ref_base_pic_flag: %d \n");
                // Either flag can call for base picture marking, but an IDR picture never carries
                // it. The helper gets h.nal rather than the slice records.
                if ((nx.use_ref_base_pic_flag || e.store_ref_base_pic_flag) && !nx.idr_flag)
                    dec_ref_base_pic_marking_syntax(op, h.nal);
            }
        }
    }
    if (pps.entropy_coding_mode_flag && t != 2) op.ue(s.cabac_init_idc, "sh->cabac_init_idc: %d \n");
    op.se(s.slice_qp_delta, "sh->slice_qp_delta: %d \n");
    deblocking_and_slice_group_syntax(op, h, sps);
    if (op.failed()) return;
    if (!nx.no_inter_layer_pred_flag) {
        if (nx.quality_id == 0) {
            // Combines the reference layer's ids as dependency_id * 16 + quality_id, so 16 names
            // dependency 1, quality 0.
            op.ue(e.ref_layer_dq_id, "sh_svc_ext->ref_layer_dq_id: %d \n");
            if (sx.inter_layer_deblocking_filter_control_present_flag) {
                op.ue(e.disable_inter_layer_deblocking_filter_idc,
                      "sh_svc_ext->disable_inter_layer_deblocking_filter_idc: %d \n");
                // The value 1 switches the filter off, so no offsets follow it.
                if (e.disable_inter_layer_deblocking_filter_idc != 1) {
                    op.se(e.inter_layer_slice_alpha_c0_offset_div2,
                          "sh_svc_ext->inter_layer_slice_alpha_c0_offset_div2: %d \n");
                    op.se(e.inter_layer_slice_beta_offset_div2,
                          "sh_svc_ext->inter_layer_slice_beta_offset_div2: %d \n");
                }
            }
            op.u(1, e.constrained_intra_resampling_flag, "sh_svc_ext->constrained_intra_resampling_flag: %d \n");
            // At 2 the scaling geometry is sent per slice; chroma phases are left out for
            // monochrome video.
            if (sx.extended_spatial_scalability_idc == 2) {
                if (sps.chroma_format_idc > 0) {
                    op.u(1, e.ref_layer_chroma_phase_x_plus1_flag,
                         "sh_svc_ext->ref_layer_chroma_phase_x_plus1_flag: %d \n");
                    op.u(2, e.ref_layer_chroma_phase_y_plus1, "sh_svc_ext->ref_layer_chroma_phase_y_plus1: %d \n");
                }
                op.se(e.scaled_ref_layer_left_offset, "sh_svc_ext->scaled_ref_layer_left_offset: %d \n");
                op.se(e.scaled_ref_layer_top_offset, "sh_svc_ext->scaled_ref_layer_top_offset: %d \n");
                op.se(e.scaled_ref_layer_right_offset, "sh_svc_ext->scaled_ref_layer_right_offset: %d \n");
                op.se(e.scaled_ref_layer_bottom_offset, "sh_svc_ext->scaled_ref_layer_bottom_offset: %d \n");
            }
        }
        op.u(1, e.slice_skip_flag, "sh_svc_ext->slice_skip_flag: %d \n");
        // A skipped slice sends its macroblock count less one and no prediction flags, which stay
        // 0 after a read.
        if (e.slice_skip_flag) {
            op.ue(e.num_mbs_in_slice_minus1, "sh_svc_ext->num_mbs_in_slice_minus1: %d \n");
        } else {
            op.u(1, e.adaptive_base_mode_flag, "sh_svc_ext->adaptive_base_mode_flag: %d \n");
            if (!e.adaptive_base_mode_flag)
                op.u(1, e.default_base_mode_flag, "sh_svc_ext->default_base_mode_flag: %d \n");
            // An adaptive flag of 1 leaves the choice to each macroblock and its default uncoded.
            // After a read that default is 0, so the motion flags follow. Emit tests the record
            // itself: a leftover default of 1 beside an adaptive 1 would drop the motion flags and
            // put a later parse out of step.
            if (!e.default_base_mode_flag) {
                op.u(1, e.adaptive_motion_prediction_flag, "sh_svc_ext->adaptive_motion_prediction_flag: %d \n");
                if (!e.adaptive_motion_prediction_flag)
                    op.u(1, e.default_motion_prediction_flag, "sh_svc_ext->default_motion_prediction_flag: %d \n");
            }
            op.u(1, e.adaptive_residual_prediction_flag, "sh_svc_ext->adaptive_residual_prediction_flag: %d \n");
            if (!e.adaptive_residual_prediction_flag)
                op.u(1, e.default_residual_prediction_flag, "sh_svc_ext->default_residual_prediction_flag: %d \n");
        }
        if (sx.adaptive_tcoeff_level_prediction_flag)
            op.u(1, e.tcoeff_level_prediction_flag, "sh_svc_ext->tcoeff_level_prediction_flag: %d \n");
    }
    // Without inter-layer prediction slice_skip_flag was never read and is still 0, so the range
    // is read. Emit needs the same 0 in its record.
    if (!sx.slice_header_restriction_flag && !e.slice_skip_flag) {
        op.u(4, e.scan_idx_start, "sh_svc_ext->scan_idx_start: %d \n");
        op.u(4, e.scan_idx_end, "sh_svc_ext->scan_idx_end: %d \n");
    }
}

// The macro below uses all three policies, and these lines also make them available to other
// sources.
template void slice_header_in_scalable_extension_syntax<parse_op>(parse_op&, h264_context&);
template void slice_header_in_scalable_extension_syntax<emit_op>(emit_op&, h264_context&);
template void slice_header_in_scalable_extension_syntax<dump_op>(dump_op&, h264_context&);

// The generated functions dereference the context pointer unchecked, so it must not be null.
H264_CONTEXT_OPS(slice_header_in_scalable_extension)
