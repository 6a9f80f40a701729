// Hand-built scalable slices (Annex G) against the lines the tests' writer
// notes, and their round trip.
#include <gtest/gtest.h>

#include "unit/h264bs/h264_test_util.h"
#include "unit/h264bs/h264_vectors.h"

namespace {

// Builds slice units of type 20 bit by bit and checks that the reader prints exactly the elements
// written. The labelled writer calls add the bits and note the expected dump line in one step, so
// the order of the calls is the syntax order under test. A case picks header flags, writes the
// slice header they lead to and hands it to check with the parameter sets that must be parsed
// first. Elements that a flag leaves out are simply not written, so a reader that takes one too
// many or too few falls out of step.
std::vector<uint8_t> subset_sps(int esi) {
    // Profile 83, id 1, chroma 1; inter-layer deblocking control 1, the given
    // extended_spatial_scalability_idc, adaptive tcoeff prediction 1,
    // slice_header_restriction_flag 0.
    test_bits b = nal_header(3, 15);
    sps_fields s;
    s.profile_idc = 83;
    s.id = 1;
    write_sps_data(b, s);
    // After the deblocking control and the idc come the chroma phase elements, x flag 1 and y
    // value 2, present because chroma format is 1.
    b.u(1, 1).u(2, esi).u(1, 1).u(2, 2);
    // Idc 1 places the reference layer's chroma phase and four offsets in the SPS; with idc 2 they
    // are in the slice header instead.
    if (esi == 1) b.u(1, 0).u(2, 1).se(0).se(0).se(0).se(0);
    // The first two bits switch on coefficient level prediction and its per-slice choice, which is
    // why slices here carry tcoeff_level_prediction_flag. The last three switch off header
    // restriction, VUI and further extension data.
    b.u(1, 1).u(1, 1).u(1, 0).u(1, 0).u(1, 0);
    return b.trailing().nal();
}

struct svc_header {
    int ref_idc, idr, no_inter, quality, use_ref_base;
};

// The extension adds 1+1+6, 1+3+4 and 3+1+1+1+2 bits, three whole bytes, so the slice header
// starts at byte 4. dependency_id is fixed at 1.
test_bits scalable_unit(const svc_header& x) {
    test_bits b = labelled_header(x.ref_idc, 20);
    const std::string e = "nal_svc_ext->";
    b.f(1, 1, "nal->svc_extension_flag").f(1, x.idr, e + "idr_flag").f(6, 0, e + "priority_id");
    b.f(1, x.no_inter, e + "no_inter_layer_pred_flag").f(3, 1, e + "dependency_id").f(4, x.quality, e + "quality_id");
    b.f(3, 0, e + "temporal_id").f(1, x.use_ref_base, e + "use_ref_base_pic_flag").f(1, 0, e + "discardable_flag");
    b.f(1, 1, e + "output_flag").f(2, 3, e + "reserved_three_2bits");
    return b;
}

// Written without labels, so no dump lines are expected for it. One bits fill up the last header
// byte, and the data ends in a nonzero byte.
void slice_data(test_bits& b) {
    while (b.size() % 8) b.u(1, 0);
    b.u(16, 0x7781);
}

// b is taken by value, so the data added here does not reach the caller's copy. The prelude is
// parsed first, as the slice can be read only with its parameter sets known.
void check(const std::string& name, const std::vector<std::vector<uint8_t>>& prelude, test_bits b) {
    slice_data(b);
    const auto nal = b.nal();
    h264_ctx h;
    for (const auto& p : prelude) ASSERT_GT(parse_unit(h, p), 0) << name;
    int r = 0;
    auto dump = dump_lines(h, nal, &r);
    // Empty lines in the dump have no counterpart in the writer's notes and are dropped before
    // comparing.
    dump.erase(std::remove(dump.begin(), dump.end(), std::string()), dump.end());
    // Success is the full size of the unit, with emulation prevention bytes counted.
    EXPECT_EQ(r, static_cast<int>(nal.size())) << name;
    EXPECT_EQ(join_lines(dump), join_lines(b.lines())) << name;
    expect_round_trip(prelude, nal, true, name);
}

// Label prefixes that tell the ordinary slice header fields from those of the scalable extension.
const std::string sh = "sh->";
const std::string sx = "sh_svc_ext->";

TEST(H264ScalableSlice, HandBuiltScalableSlices) {
    const auto plain_sps = sps_unit(sps_fields());
    pps_fields p;
    // Ties the PPS to id 1, the id written by subset_sps.
    p.sps_id = 1;
    const auto pps = pps_unit(p);
    {
        // EI IDR slice with inter-layer prediction: IDR marking, the base
        // picture store flag (no base marking in an IDR), the inter-layer
        // elements with the chroma phase and offsets of esi 2.
        test_bits b = scalable_unit({3, 1, 0, 0, 0});
        // slice_type 7 is 7 % 5 = 2, an intra slice; values from 5 up also say that all slices of
        // the picture share the type.
        b.fue(0, sh + "first_mb_in_slice").fue(7, sh + "slice_type").fue(0, sh + "pic_parameter_set_id");
        b.f(4, 0, sh + "frame_num").fue(4, sh + "idr_pic_id");
        b.f(1, 0, sh + "drpm.no_output_of_prior_pics_flag").f(1, 0, sh + "drpm.long_term_reference_flag");
        b.f(1, 1, sx + "store_ref_base_pic_flag");
        // Idc 1 leaves out the ordinary deblocking offsets, while the inter-layer idc 0 below
        // keeps its own two.
        b.fse(3, sh + "slice_qp_delta").fue(1, sh + "disable_deblocking_filter_idc");
        b.fue(16, sx + "ref_layer_dq_id").fue(0, sx + "disable_inter_layer_deblocking_filter_idc");
        b.fse(-1, sx + "inter_layer_slice_alpha_c0_offset_div2").fse(2, sx + "inter_layer_slice_beta_offset_div2");
        b.f(1, 1, sx + "constrained_intra_resampling_flag").f(1, 1, sx + "ref_layer_chroma_phase_x_plus1_flag");
        // Both signs are used because they code differently: -4 is written as ue(8) and 4 as
        // ue(7).
        b.f(2, 2, sx + "ref_layer_chroma_phase_y_plus1").fse(-4, sx + "scaled_ref_layer_left_offset");
        b.fse(4, sx + "scaled_ref_layer_top_offset").fse(-8, sx + "scaled_ref_layer_right_offset");
        b.fse(8, sx + "scaled_ref_layer_bottom_offset").f(1, 0, sx + "slice_skip_flag");
        b.f(1, 0, sx + "adaptive_base_mode_flag").f(1, 0, sx + "default_base_mode_flag");
        // With the adaptive motion flag 0 a default follows; the adaptive residual flag is 1, so
        // its default is absent.
        b.f(1, 0, sx + "adaptive_motion_prediction_flag").f(1, 1, sx + "default_motion_prediction_flag");
        b.f(1, 1, sx + "adaptive_residual_prediction_flag").f(1, 1, sx + "tcoeff_level_prediction_flag");
        b.f(4, 0, sx + "scan_idx_start").f(4, 15, sx + "scan_idx_end");
        check("EI IDR", {plain_sps, subset_sps(2), pps}, b);
    }
    {
        // EP slice with quality_id 1: no reference list, weight, marking or
        // ref_layer_dq_id; slice_skip_flag 1 leaves the prediction flags and
        // the scan indices out.
        test_bits b = scalable_unit({2, 0, 0, 1, 0});
        b.fue(0, sh + "first_mb_in_slice").fue(5, sh + "slice_type").fue(0, sh + "pic_parameter_set_id");
        b.f(4, 3, sh + "frame_num").fse(0, sh + "slice_qp_delta").fue(1, sh + "disable_deblocking_filter_idc");
        b.f(1, 1, sx + "slice_skip_flag").fue(299, sx + "num_mbs_in_slice_minus1");
        // Still present in a skipped slice, because the subset SPS leaves this choice to the
        // slice.
        b.f(1, 0, sx + "tcoeff_level_prediction_flag");
        check("EP quality 1, skipped", {plain_sps, subset_sps(2), pps}, b);
    }
    {
        // EB slice without inter-layer prediction: the weight table directly
        // (chroma from the plain SPS), and the base picture marking
        // (use_ref_base_pic_flag 1, not IDR).
        pps_fields wp = p;
        // Changes a copy, so p stays as it is for the later cases.
        wp.bipred = 1;
        test_bits b = scalable_unit({2, 0, 1, 0, 1});
        b.fue(0, sh + "first_mb_in_slice").fue(1, sh + "slice_type").fue(0, sh + "pic_parameter_set_id");
        b.f(4, 2, sh + "frame_num").f(1, 1, sh + "direct_spatial_mv_pred_flag");
        b.f(1, 0, sh + "num_ref_idx_active_override_flag");
        b.f(1, 0, sh + "rplr.ref_pic_list_reordering_flag_l0").f(1, 0, sh + "rplr.ref_pic_list_reordering_flag_l1");
        b.fue(2, sh + "pwt.luma_log2_weight_denom").fue(1, sh + "pwt.chroma_log2_weight_denom");
        // The flag 1 brings a weight and an offset; the three flags at 0 after it bring nothing.
        b.f(1, 1, sh + "pwt.luma_weight_l0_flag[i]").fse(5, sh + "pwt.luma_weight_l0[ i ]");
        b.fse(0, sh + "pwt.luma_offset_l0[ i ]").f(1, 0, sh + "pwt.chroma_weight_l0_flag[i]");
        b.f(1, 0, sh + "pwt.luma_weight_l1_flag[i]").f(1, 0, sh + "pwt.chroma_weight_l1_flag[i]");
        b.f(1, 0, sh + "drpm.adaptive_ref_pic_marking_mode_flag").f(1, 0, sx + "store_ref_base_pic_flag");
        const std::string m = "nal->prefix_nal_svc->";
        b.f(1, 1, m + "adaptive_ref_base_pic_marking_mode_flag");
        // Operation 1 carries one operand, and the operation 0 after it ends the list.
        b.fue(1, m + "memory_management_base_control_operation").fue(3, m + "difference_of_base_pic_nums_minus1");
        b.fue(0, m + "memory_management_base_control_operation");
        b.fse(-2, sh + "slice_qp_delta").fue(1, sh + "disable_deblocking_filter_idc");
        // Without inter-layer prediction the layer reference, skip flag and prediction flags are
        // all absent, so the scan range follows the deblocking idc.
        b.f(4, 1, sx + "scan_idx_start").f(4, 14, sx + "scan_idx_end");
        // The record keeps one operation: the operand survives, the list
        // comes back as the flag and the terminating 0.
        test_bits full = b;
        // check is not used here, because this unit's marking list is not expected to come back
        // unchanged.
        slice_data(full);
        h264_ctx h;
        for (const auto& u : {plain_sps, subset_sps(2), pps_unit(wp)}) ASSERT_GT(parse_unit(h, u), 0);
        int r = 0;
        auto dump = dump_lines(h, full.nal(), &r);
        dump.erase(std::remove(dump.begin(), dump.end(), std::string()), dump.end());
        EXPECT_EQ(join_lines(dump), join_lines(b.lines()));
        // The closing 0 overwrote operation 1 in the record, but its operand 3 was kept.
        EXPECT_EQ(h->nal.prefix_nal_svc.difference_of_base_pic_nums_minus1, 3u);
        EXPECT_EQ(h->nal.prefix_nal_svc.memory_management_base_control_operation, 0u);
        const auto out = emit_unit(h);
        h264_ctx h2;
        for (const auto& u : {plain_sps, subset_sps(2), pps_unit(wp)}) ASSERT_GT(parse_unit(h2, u), 0);
        // Measured against the emitted unit, whose length may differ from the hand-built one.
        ASSERT_EQ(parse_unit(h2, out), static_cast<int>(out.size()));
        EXPECT_EQ(h2->sh.pwt.luma_weight_l0[0], 5);
        // The last header element: reading it right shows that the rewritten marking list did not
        // shift what follows.
        EXPECT_EQ(h2->sh_svc_ext->scan_idx_end, 14);
    }
    {
        // adaptive_base_mode_flag 1 leaves default_base_mode_flag 0, so the
        // motion prediction flag is read; disable_inter_layer 1 has no offsets.
        test_bits b = scalable_unit({0, 0, 0, 0, 0});
        // nal_ref_idc 0 means no marking and no store flag, so slice_qp_delta comes right after
        // the list flag.
        b.fue(0, sh + "first_mb_in_slice").fue(0, sh + "slice_type").fue(0, sh + "pic_parameter_set_id");
        b.f(4, 1, sh + "frame_num").f(1, 0, sh + "num_ref_idx_active_override_flag");
        b.f(1, 0, sh + "rplr.ref_pic_list_reordering_flag_l0");
        b.fse(0, sh + "slice_qp_delta").fue(1, sh + "disable_deblocking_filter_idc");
        b.fue(0, sx + "ref_layer_dq_id").fue(1, sx + "disable_inter_layer_deblocking_filter_idc");
        // With esi 0 neither chroma phase nor offsets stand between these two flags.
        b.f(1, 0, sx + "constrained_intra_resampling_flag").f(1, 0, sx + "slice_skip_flag");
        b.f(1, 1, sx + "adaptive_base_mode_flag").f(1, 1, sx + "adaptive_motion_prediction_flag");
        b.f(1, 0, sx + "adaptive_residual_prediction_flag").f(1, 1, sx + "default_residual_prediction_flag");
        b.f(1, 1, sx + "tcoeff_level_prediction_flag");
        b.f(4, 0, sx + "scan_idx_start").f(4, 15, sx + "scan_idx_end");
        check("EP adaptive base mode, esi 0", {plain_sps, subset_sps(0), pps}, b);
    }
    {
        // EB with weighted_bipred_idc 1, inter-layer prediction and
        // base_pred_weight_table_flag 1: no weight table.
        pps_fields wp = p;
        wp.bipred = 1;
        test_bits b = scalable_unit({0, 0, 0, 0, 0});
        b.fue(0, sh + "first_mb_in_slice").fue(6, sh + "slice_type").fue(0, sh + "pic_parameter_set_id");
        b.f(4, 1, sh + "frame_num").f(1, 0, sh + "direct_spatial_mv_pred_flag");
        b.f(1, 0, sh + "num_ref_idx_active_override_flag");
        b.f(1, 0, sh + "rplr.ref_pic_list_reordering_flag_l0").f(1, 0, sh + "rplr.ref_pic_list_reordering_flag_l1");
        // Written because inter-layer prediction is on; the EB slice without it goes straight to
        // its weight table.
        b.f(1, 1, sx + "base_pred_weight_table_flag");
        b.fse(0, sh + "slice_qp_delta").fue(1, sh + "disable_deblocking_filter_idc");
        b.fue(0, sx + "ref_layer_dq_id").fue(1, sx + "disable_inter_layer_deblocking_filter_idc");
        b.f(1, 0, sx + "constrained_intra_resampling_flag").f(1, 0, sx + "slice_skip_flag");
        // A default_base_mode_flag of 1 drops both motion prediction flags, so the residual flag
        // comes next.
        b.f(1, 0, sx + "adaptive_base_mode_flag").f(1, 1, sx + "default_base_mode_flag");
        b.f(1, 1, sx + "adaptive_residual_prediction_flag").f(1, 0, sx + "tcoeff_level_prediction_flag");
        b.f(4, 0, sx + "scan_idx_start").f(4, 15, sx + "scan_idx_end");
        check("EB base weights", {plain_sps, subset_sps(0), pps_unit(wp)}, b);
    }
}

}  // namespace
