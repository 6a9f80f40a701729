// Hand-built slices of what no encoder here writes: each vector is written
// by the tests' own writer, which also notes the dump line a reader must
// print for every element; the library's dump must print exactly those, and
// parse then emit must give the unit back.
#include <gtest/gtest.h>

#include <cstring>

#include "h264bs/slice_header.h"
#include "unit/h264bs/h264_test_util.h"
#include "unit/h264bs/h264_vectors.h"

namespace {

// Slice data behind a header: the rest of the header's byte and two bytes
// with a stop bit, as a CAVLC slice would carry.
void slice_data(test_bits& b) {
    while (b.size() % 8) b.u(1, 1);
    b.u(16, 0xA5C1);
}

struct slice_case {
    std::string name;
    std::vector<std::vector<uint8_t>> prelude;
    test_bits unit;
};

std::vector<std::string> header_lines(const std::vector<std::string>& dump) {
    std::vector<std::string> out;
    for (const auto& l : dump)
        if (!l.empty()) out.push_back(l);
    return out;
}

void check(const slice_case& c) {
    test_bits bits = c.unit;
    const auto nal = bits.nal();
    h264_ctx h;
    for (const auto& p : c.prelude) ASSERT_GT(parse_unit(h, p), 0) << c.name;
    int r = 0;
    const auto dump = header_lines(dump_lines(h, nal, &r));
    EXPECT_EQ(r, static_cast<int>(nal.size())) << c.name;
    EXPECT_EQ(join_lines(dump), join_lines(c.unit.lines())) << c.name;
    expect_round_trip(c.prelude, nal, true, c.name);
}

sps_fields frame_sps() {
    sps_fields s;
    s.poc_type = 0;
    s.log2_max_poc_lsb_minus4 = 2;
    return s;
}

TEST(H264SliceHeader, HandBuiltPlainSlices) {
    std::vector<slice_case> cases;
    const auto sps0 = sps_unit(frame_sps());
    {
        // IDR I slice (type 7 = 2): idr_pic_id, the two marking flags, no
        // reordering, no weights, no cabac_init_idc.
        pps_fields p;
        p.cabac = true;
        test_bits b = labelled_header(3, 5);
        b.fue(0, "sh->first_mb_in_slice").fue(7, "sh->slice_type").fue(0, "sh->pic_parameter_set_id");
        b.f(4, 0, "sh->frame_num").fue(3, "sh->idr_pic_id").f(6, 0, "sh->pic_order_cnt_lsb");
        b.f(1, 0, "sh->drpm.no_output_of_prior_pics_flag").f(1, 1, "sh->drpm.long_term_reference_flag");
        b.fse(-4, "sh->slice_qp_delta").fue(0, "sh->disable_deblocking_filter_idc");
        b.fse(2, "sh->slice_alpha_c0_offset_div2").fse(-1, "sh->slice_beta_offset_div2");
        slice_data(b);
        cases.push_back({"IDR I slice", {sps0, pps_unit(p)}, b});
    }
    {
        // SI slice (4), no reference: slice_qs_delta, no sp_for_switch_flag.
        pps_fields p;
        test_bits b = labelled_header(0, 1);
        b.fue(3, "sh->first_mb_in_slice").fue(9, "sh->slice_type").fue(0, "sh->pic_parameter_set_id");
        b.f(4, 5, "sh->frame_num").f(6, 9, "sh->pic_order_cnt_lsb");
        b.fse(1, "sh->slice_qp_delta").fse(-3, "sh->slice_qs_delta").fue(1, "sh->disable_deblocking_filter_idc");
        slice_data(b);
        cases.push_back({"SI slice", {sps0, pps_unit(p)}, b});
    }
    {
        // SP slice (3): override, reordering commands 0, 2, 3, sp_for_switch_flag.
        pps_fields p;
        p.redundant_pic_cnt = true;
        test_bits b = labelled_header(2, 1);
        b.fue(0, "sh->first_mb_in_slice").fue(3, "sh->slice_type").fue(0, "sh->pic_parameter_set_id");
        b.f(4, 2, "sh->frame_num").f(6, 4, "sh->pic_order_cnt_lsb").fue(1, "sh->redundant_pic_cnt");
        b.f(1, 1, "sh->num_ref_idx_active_override_flag").fue(2, "sh->num_ref_idx_l0_active_minus1");
        b.f(1, 1, "sh->rplr.ref_pic_list_reordering_flag_l0");
        b.fue(0, "sh->rplr.reorder_l0.reordering_of_pic_nums_idc[ n ]")
            .fue(4, "sh->rplr.reorder_l0.abs_diff_pic_num_minus1[ n ]");
        b.fue(2, "sh->rplr.reorder_l0.reordering_of_pic_nums_idc[ n ]")
            .fue(1, "sh->rplr.reorder_l0.long_term_pic_num[ n ]");
        b.fue(3, "sh->rplr.reorder_l0.reordering_of_pic_nums_idc[ n ]");
        b.f(1, 0, "sh->drpm.adaptive_ref_pic_marking_mode_flag");
        b.fse(0, "sh->slice_qp_delta").f(1, 1, "sh->sp_for_switch_flag").fse(5, "sh->slice_qs_delta");
        b.fue(1, "sh->disable_deblocking_filter_idc");
        slice_data(b);
        cases.push_back({"SP slice with reordering", {sps0, pps_unit(p)}, b});
    }
    {
        // B slice with a list-1 weight table (weighted_bipred_idc 1).
        pps_fields p;
        p.bipred = 1;
        p.num_ref_idx_l0 = 1;
        test_bits b = labelled_header(0, 1);
        b.fue(0, "sh->first_mb_in_slice").fue(1, "sh->slice_type").fue(0, "sh->pic_parameter_set_id");
        b.f(4, 3, "sh->frame_num").f(6, 6, "sh->pic_order_cnt_lsb").f(1, 1, "sh->direct_spatial_mv_pred_flag");
        b.f(1, 1, "sh->num_ref_idx_active_override_flag").fue(0, "sh->num_ref_idx_l0_active_minus1");
        b.fue(1, "sh->num_ref_idx_l1_active_minus1");
        b.f(1, 0, "sh->rplr.ref_pic_list_reordering_flag_l0").f(1, 1, "sh->rplr.ref_pic_list_reordering_flag_l1");
        b.fue(1, "sh->rplr.reorder_l1.reordering_of_pic_nums_idc[ n ]")
            .fue(0, "sh->rplr.reorder_l1.abs_diff_pic_num_minus1[ n ]");
        b.fue(3, "sh->rplr.reorder_l1.reordering_of_pic_nums_idc[ n ]");
        b.fue(5, "sh->pwt.luma_log2_weight_denom").fue(4, "sh->pwt.chroma_log2_weight_denom");
        b.f(1, 1, "sh->pwt.luma_weight_l0_flag[i]").fse(33, "sh->pwt.luma_weight_l0[ i ]");
        b.fse(-2, "sh->pwt.luma_offset_l0[ i ]").f(1, 0, "sh->pwt.chroma_weight_l0_flag[i]");
        for (int i = 0; i < 2; ++i) {
            b.f(1, i, "sh->pwt.luma_weight_l1_flag[i]");
            if (i) b.fse(30, "sh->pwt.luma_weight_l1[ i ]").fse(1, "sh->pwt.luma_offset_l1[ i ]");
            b.f(1, 1, "sh->pwt.chroma_weight_l1_flag[i]");
            for (int j = 0; j < 2; ++j)
                b.fse(14 + j, "sh->pwt.chroma_weight_l1[ i ][ j ]").fse(-j, "sh->pwt.chroma_offset_l1[ i ][ j ]");
        }
        b.fse(2, "sh->slice_qp_delta").fue(1, "sh->disable_deblocking_filter_idc");
        slice_data(b);
        cases.push_back({"B slice with list-1 weights", {sps0, pps_unit(p)}, b});
    }
    {
        // Field picture: frame_mbs_only_flag 0, bottom field; no
        // delta_pic_order_cnt_bottom in a field although the PPS has the flag.
        sps_fields s = frame_sps();
        s.frame_mbs_only = false;
        pps_fields p;
        p.pic_order_present = true;
        test_bits b = labelled_header(2, 1);
        b.fue(0, "sh->first_mb_in_slice").fue(5, "sh->slice_type").fue(0, "sh->pic_parameter_set_id");
        b.f(4, 1, "sh->frame_num").f(1, 1, "sh->field_pic_flag").f(1, 1, "sh->bottom_field_flag");
        b.f(6, 3, "sh->pic_order_cnt_lsb").f(1, 0, "sh->num_ref_idx_active_override_flag");
        b.f(1, 0, "sh->rplr.ref_pic_list_reordering_flag_l0").f(1, 0, "sh->drpm.adaptive_ref_pic_marking_mode_flag");
        b.fse(0, "sh->slice_qp_delta").fue(1, "sh->disable_deblocking_filter_idc");
        slice_data(b);
        cases.push_back({"bottom field", {sps_unit(s), pps_unit(p)}, b});
    }
    {
        // Picture order count type 1 with both deltas.
        sps_fields s;
        s.poc_type = 1;
        s.offsets_for_ref_frame = {2};
        pps_fields p;
        p.pic_order_present = true;
        test_bits b = labelled_header(2, 1);
        b.fue(0, "sh->first_mb_in_slice").fue(0, "sh->slice_type").fue(0, "sh->pic_parameter_set_id");
        b.f(4, 1, "sh->frame_num").fse(-5, "sh->delta_pic_order_cnt[ 0 ]").fse(3, "sh->delta_pic_order_cnt[ 1 ]");
        b.f(1, 0, "sh->num_ref_idx_active_override_flag");
        b.f(1, 0, "sh->rplr.ref_pic_list_reordering_flag_l0").f(1, 0, "sh->drpm.adaptive_ref_pic_marking_mode_flag");
        b.fse(0, "sh->slice_qp_delta").fue(1, "sh->disable_deblocking_filter_idc");
        slice_data(b);
        cases.push_back({"poc type 1", {sps_unit(s), pps_unit(p)}, b});
    }
    {
        // Long-term marking operations 2 to 6, then 0; frame_num of 16 bits.
        sps_fields s = frame_sps();
        s.log2_max_frame_num_minus4 = 12;
        pps_fields p;
        test_bits b = labelled_header(1, 1);
        b.fue(0, "sh->first_mb_in_slice").fue(5, "sh->slice_type").fue(0, "sh->pic_parameter_set_id");
        b.f(16, 40000, "sh->frame_num").f(6, 3, "sh->pic_order_cnt_lsb");
        b.f(1, 0, "sh->num_ref_idx_active_override_flag").f(1, 0, "sh->rplr.ref_pic_list_reordering_flag_l0");
        b.f(1, 1, "sh->drpm.adaptive_ref_pic_marking_mode_flag");
        const std::string m = "sh->drpm.";
        b.fue(2, m + "memory_management_control_operation[ n ]").fue(7, m + "long_term_pic_num[ n ]");
        b.fue(3, m + "memory_management_control_operation[ n ]").fue(1, m + "difference_of_pic_nums_minus1[ n ]");
        b.fue(2, m + "long_term_frame_idx[ n ]");
        b.fue(4, m + "memory_management_control_operation[ n ]").fue(3, m + "max_long_term_frame_idx_plus1[ n ]");
        b.fue(5, m + "memory_management_control_operation[ n ]");
        b.fue(6, m + "memory_management_control_operation[ n ]").fue(1, m + "long_term_frame_idx[ n ]");
        b.fue(0, m + "memory_management_control_operation[ n ]");
        b.fse(0, "sh->slice_qp_delta").fue(1, "sh->disable_deblocking_filter_idc");
        slice_data(b);
        cases.push_back({"long-term marking", {sps_unit(s), pps_unit(p)}, b});
    }
    {
        // Slice groups of map type 4: 300 map units, change rate 10, so
        // slice_group_change_cycle takes Ceil(Log2(300 / 10 + 1)) = 5 bits.
        pps_fields p;
        p.slice_groups_minus1 = 1;
        p.map_type = 4;
        p.change_rate_minus1 = 9;
        test_bits b = labelled_header(0, 1);
        b.fue(0, "sh->first_mb_in_slice").fue(2, "sh->slice_type").fue(0, "sh->pic_parameter_set_id");
        b.f(4, 1, "sh->frame_num").f(6, 3, "sh->pic_order_cnt_lsb");
        b.fse(0, "sh->slice_qp_delta").fue(1, "sh->disable_deblocking_filter_idc");
        b.f(5, 17, "sh->slice_group_change_cycle");
        slice_data(b);
        cases.push_back({"slice group change cycle", {sps0, pps_unit(p)}, b});
    }
    {
        // P slice overriding to 3 references while the PPS says 0: four
        // weight entries; a flag 0 leaves its weight and offset out.
        pps_fields p;
        p.weighted = true;
        test_bits b = labelled_header(2, 1);
        b.fue(0, "sh->first_mb_in_slice").fue(0, "sh->slice_type").fue(0, "sh->pic_parameter_set_id");
        b.f(4, 1, "sh->frame_num").f(6, 3, "sh->pic_order_cnt_lsb");
        b.f(1, 1, "sh->num_ref_idx_active_override_flag").fue(3, "sh->num_ref_idx_l0_active_minus1");
        b.f(1, 0, "sh->rplr.ref_pic_list_reordering_flag_l0");
        b.fue(6, "sh->pwt.luma_log2_weight_denom").fue(6, "sh->pwt.chroma_log2_weight_denom");
        for (int i = 0; i < 4; ++i) {
            b.f(1, i % 2, "sh->pwt.luma_weight_l0_flag[i]");
            if (i % 2) b.fse(70, "sh->pwt.luma_weight_l0[ i ]").fse(-7, "sh->pwt.luma_offset_l0[ i ]");
            b.f(1, 0, "sh->pwt.chroma_weight_l0_flag[i]");
        }
        b.f(1, 0, "sh->drpm.adaptive_ref_pic_marking_mode_flag");
        b.fse(0, "sh->slice_qp_delta").fue(1, "sh->disable_deblocking_filter_idc");
        slice_data(b);
        cases.push_back({"override to four weights", {sps0, pps_unit(p)}, b});
    }
    for (const auto& c : cases) check(c);

    // The weight record of the last case: entries with flag 0 stay 0.
    h264_ctx h;
    for (const auto& p : cases.back().prelude) ASSERT_GT(parse_unit(h, p), 0);
    ASSERT_GT(parse_unit(h, cases.back().unit.nal()), 0);
    EXPECT_EQ(h->sh.pwt.luma_weight_l0[0], 0);
    EXPECT_EQ(h->sh.pwt.luma_offset_l0[0], 0);
    EXPECT_EQ(h->sh.pwt.luma_weight_l0[1], 70);
    EXPECT_EQ(h->sh.pwt.luma_weight_l0[3], 70);
    EXPECT_EQ(h->sh.pwt.luma_weight_l0_flag[4], 0);
}

TEST(H264SliceHeader, SliceTypesFiveToNineBehaveAsZeroToFour) {
    const auto sps = sps_unit(frame_sps());
    pps_fields p;
    p.weighted = true;
    p.bipred = 1;
    const auto pps = pps_unit(p);
    for (int t = 0; t < 5; ++t) {
        std::vector<std::string> lines[2];
        for (int k = 0; k < 2; ++k) {
            test_bits b = nal_header(2, 1);
            b.ue(0).ue(t + 5 * k).ue(0).u(4, 1).u(6, 0);
            if (t == 1) b.u(1, 0);
            if (t == 0 || t == 1 || t == 3) b.u(1, 0);
            if (t != 2 && t != 4) b.u(1, 0);
            if (t == 1) b.u(1, 0);
            if (t == 0 || t == 1 || t == 3) {  // weights for one reference per list
                b.ue(0).ue(0).u(1, 0).u(1, 0);
                if (t == 1) b.u(1, 0).u(1, 0);
            }
            b.u(1, 0).se(0);
            if (t == 3) b.u(1, 0);
            if (t == 3 || t == 4) b.se(0);
            b.ue(1);
            slice_data(b);
            h264_ctx h;
            ASSERT_GT(parse_unit(h, sps), 0);
            ASSERT_GT(parse_unit(h, pps), 0);
            int r = 0;
            // Elements and values; positions differ by the slice type's code.
            for (const auto& l : dump_lines(h, b.nal(), &r))
                if (l.find("sh->slice_type") == std::string::npos && !l.empty())
                    lines[k].push_back(l.substr(l.find(' ') + 1));
            EXPECT_GT(r, 0) << t << " " << k;
        }
        EXPECT_EQ(join_lines(lines[0]), join_lines(lines[1])) << "slice type " << t;
    }
}

TEST(H264SliceHeader, PayloadBoundariesAndRepeatedParses) {
    // An I slice header of 8 + 13 bits + the picture order count LSB: with
    // an LSB of 11 bits it ends on the byte boundary, with 6 bits 3 bits
    // into a byte, whose other 5 bits (10100) belong to the slice data.
    auto unit = [](int lsb_bits, int data_bytes) {
        test_bits b = nal_header(0, 1);
        b.ue(0).ue(2).ue(0).u(4, 1).u(lsb_bits, 0).se(0).ue(1);
        if (b.size() % 8) b.bits("101");
        while (b.size() % 8) b.u(1, 0);
        for (int i = 0; i < data_bytes; ++i) b.u(8, 0x40 + i);
        return b;
    };
    struct pc {
        const char* name;
        int lsb_bits, bytes;
        int32_t want_length, want_skipped;
        uint32_t want_value;
    } cases[] = {
        {"ends on a byte boundary", 11, 2, 2, 0, 0},
        {"ends inside a byte", 6, 2, 2, 5, 0x14},
        {"rest of the byte only", 6, 0, 0, 5, 0x14},
    };
    for (const auto& c : cases) {
        sps_fields s = frame_sps();
        s.log2_max_poc_lsb_minus4 = c.lsb_bits - 4;
        const auto sps = sps_unit(s);
        const auto pps = pps_unit(pps_fields());
        const auto nal = unit(c.lsb_bits, c.bytes).nal();
        h264_ctx h;
        ASSERT_GT(parse_unit(h, sps), 0);
        ASSERT_GT(parse_unit(h, pps), 0);
        ASSERT_EQ(parse_unit(h, nal), static_cast<int>(nal.size())) << c.name;
        EXPECT_EQ(h->slice_payload->length, c.want_length) << c.name;
        EXPECT_EQ(h->slice_payload->skipped_bits, c.want_skipped) << c.name;
        EXPECT_EQ(h->slice_payload->skipped_value, c.want_value) << c.name;
        if (c.want_length) {
            EXPECT_EQ(h->slice_payload->bytes[0], 0x40) << c.name;
        }
        // Parsing the same slice twice gives the same record.
        slice_header first = h->sh;
        h->sh.frame_num = 9;
        h->sh.pwt.luma_weight_l0[5] = 3;
        ASSERT_GT(parse_unit(h, nal), 0);
        EXPECT_EQ(memcmp(&first, &h->sh, sizeof first), 0) << c.name;
        expect_round_trip({sps, pps}, nal, true, c.name);
    }
    const auto sps = sps_unit(frame_sps());
    // Without a slice_payload record the slice trailing bits follow the
    // header; a CABAC slice gets no zero words on emit.
    pps_fields cabac;
    cabac.cabac = true;
    h264_ctx h;
    ASSERT_GT(parse_unit(h, sps), 0);
    ASSERT_GT(parse_unit(h, pps_unit(cabac)), 0);
    h->slice_payload.reset();
    test_bits b = nal_header(0, 1);
    b.ue(0).ue(2).ue(0).u(4, 1).u(6, 0).se(0).ue(1);
    b.trailing().u(16, 0).u(16, 0);  // two cabac_zero_words
    const auto nal = b.nal();
    dump_capture cap;
    EXPECT_EQ(dump_nal_unit(h, nal.data(), static_cast<int>(nal.size())), static_cast<int>(nal.size()));
    const auto lines = cap.lines();
    EXPECT_EQ(lines_with(lines, "cabac_zero_word").size(), 2u);
    EXPECT_EQ(lines_with(lines, "rbsp_stop_one_bit").size(), 1u);
    const auto out = emit_unit(h, 64);
    EXPECT_EQ(out.size(), 4u);  // header byte and the 24 header/trailing bits
}

// A slice whose kept data is only the rest of the header's last byte (its
// trailing bits), emitted after the header changed length, must still end
// with trailing bits and parse again; found by the round-trip fuzz target
// (a CABAC slice came out without any).
TEST(H264SliceHeader, ChangedHeaderWithOnlyTrailingBitsStillParses) {
    for (bool cabac : {true, false}) {
        // 7 and 8 take 7 bits: the header then ends on the byte boundary.
        for (int new_idr_pic_id : {0, 7, 8, 2000, 70000}) {
            pps_fields p;
            p.cabac = cabac;
            const auto sps = sps_unit(frame_sps());
            const auto pps = pps_unit(p);
            test_bits b = nal_header(3, 5);
            b.ue(0).ue(7).ue(0).u(4, 0).ue(1000).u(6, 0).u(1, 0).u(1, 0).se(0).ue(1);
            const auto nal = b.trailing().nal();
            h264_ctx h;
            ASSERT_GT(parse_unit(h, sps), 0);
            ASSERT_GT(parse_unit(h, pps), 0);
            ASSERT_EQ(parse_unit(h, nal), static_cast<int>(nal.size()));
            ASSERT_EQ(h->slice_payload->length, 0);
            ASSERT_GT(h->slice_payload->skipped_bits, 0);
            h->sh.idr_pic_id = new_idr_pic_id;
            const auto out = emit_unit(h);
            ASSERT_FALSE(out.empty());
            h264_ctx again;
            ASSERT_GT(parse_unit(again, sps), 0);
            ASSERT_GT(parse_unit(again, pps), 0);
            EXPECT_EQ(parse_unit(again, out), static_cast<int>(out.size())) << cabac << " " << new_idr_pic_id;
            EXPECT_EQ(again->sh.idr_pic_id, new_idr_pic_id);
        }
    }
}

}  // namespace
