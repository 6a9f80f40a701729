/*
 * Builds H.264 parameter set units bit by bit and checks what the h264bs library reads from them,
 * prints and writes back. A test fills an sps_fields record or a test_bits writer, turns it into a
 * NAL unit and hands it to dump_lines or parse_unit with an h264_ctx, then compares the context's
 * records and tables with the values written. Many tests finish with expect_round_trip, which also
 * takes the units that the tested one depends on. Parsed state stays in the context, so a PPS
 * whose layout depends on an SPS needs that SPS parsed into the same context first. The last two
 * tests probe the bounds on reading and on writing.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "h264bs/pps.h"
#include "h264bs/sps.h"
#include "unit/h264bs/h264_test_util.h"
#include "unit/h264bs/h264_vectors.h"

namespace {

// dump_lines fills the context and also returns the printed fields, so one call serves the checks
// on the record and on the text. The missing chroma_format_idc line shows that the field was not
// read, yet the record must hold 1, the value H.264 infers when the field is absent.
TEST(H264Sps, BaselineHasNoChromaFieldsAndFillsOnlyItsTableEntry) {
    h264_ctx h;
    sps_fields s;
    s.id = 3;
    const auto nal = sps_unit(s);
    int r = 0;
    const auto lines = dump_lines(h, nal, &r);
    ASSERT_EQ(r, static_cast<int>(nal.size()));
    EXPECT_EQ(h->sps.chroma_format_idc, 1);
    EXPECT_EQ(h->sps.bit_depth_luma_minus8, 0);
    EXPECT_EQ(h->sps.seq_scaling_matrix_present_flag, 0);
    EXPECT_TRUE(lines_with(lines, "sps->chroma_format_idc").empty());
    // log2_max_frame_num_minus4 follows the id directly.
    auto id = std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.find("sps->seq_parameter_set_id") != std::string::npos; });
    ASSERT_NE(id, lines.end());
    EXPECT_NE((id + 1)->find("sps->log2_max_frame_num_minus4: 0 "), std::string::npos);
    // SPS ids run from 0 to 31, so this walks the whole table and catches an entry stored under a
    // wrong id as well as a missing one.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(h->sps_table.has(i), i == 3) << i;
    // memcmp covers the whole record, padding included, so the table entry has to be a bytewise
    // copy of the current SPS.
    EXPECT_EQ(memcmp(&h->sps_table.get(3), &h->sps, sizeof h->sps), 0);
}

TEST(H264Sps, ScalingListsCountByChromaFormatAndRoundTrip) {
    for (int chroma : {1, 3}) {
        sps_fields s;
        s.profile_idc = 100;
        s.chroma_format_idc = chroma;
        s.scaling = true;
        const auto nal = sps_unit(s);
        h264_ctx h;
        const auto lines = dump_lines(h, nal);
        // Six 4x4 lists are followed by two 8x8 lists, or by six of them when chroma_format_idc is
        // 3, hence 6 + 2 = 8 and 6 + 6 = 12 flags.
        EXPECT_EQ(lines_with(lines, "sps->seq_scaling_list_present_flag[ i ]").size(), chroma == 3 ? 12u : 8u);
        // The last value starts at 8, so a first delta of -8 gives a next value of 0, which
        // selects the default matrix. The reader then repeats the last value, so the array holds
        // sixteen 8s rather than the default matrix, and a user of the list must look at the flag.
        EXPECT_EQ(h->sps.UseDefaultScalingMatrix4x4Flag[4], 1);  // the single delta -8
        for (int j = 0; j < 16; ++j) EXPECT_EQ(h->sps.ScalingList4x4[4][j], 8);
        // Indexes 15 and 63 are the final entries of a 4x4 and an 8x8 list, so these two checks
        // fail if a list is read too short.
        EXPECT_EQ(h->sps.ScalingList4x4[0][15], 31);
        EXPECT_EQ(h->sps.ScalingList8x8[0][63], 79);
        expect_round_trip({}, nal, true, "chroma " + std::to_string(chroma));
    }
}

TEST(H264Sps, ScalingListWriterAndReader) {
    // Sixteen entries of 16: deltas 8, 0, 0, ...
    int32_t list[16];
    for (int& v : list) v = 16;
    int32_t use_default = 0;
    uint8_t buf[16] = {};
    bit_stream w(buf, sizeof buf);
    emit_scaling_list(list, 16, &use_default, &w);
    test_bits want;
    want.se(8);
    for (int i = 1; i < 16; ++i) want.se(0);
    // index is the current byte and bits_left what remains of it, 8 when it is untouched, so the
    // expression counts the bits written. Here se(8) takes 9 bits and fifteen se(0) take one each:
    // 24 bits, index 3, bits_left 8.
    EXPECT_EQ(w.index * 8 + 8 - w.bits_left, want.size());
    int32_t back[16] = {};
    // Starts at a value that is neither 0 nor 1, so the check below proves that the reader clears
    // the flag and does not just leave it alone.
    int32_t back_default = 7;
    bit_stream r(buf, sizeof buf);
    parse_scaling_list(back, 16, &back_default, &r);
    EXPECT_EQ(std::vector<int32_t>(back, back + 16), std::vector<int32_t>(list, list + 16));
    EXPECT_EQ(back_default, 0);
    // The UseDefault flag writes the single delta -8.
    use_default = 1;
    uint8_t one[4] = {};
    bit_stream w2(one, sizeof one);
    emit_scaling_list(list, 16, &use_default, &w2);
    // The list still holds sixteen 16s, but with the flag set its contents do not matter: the
    // output is one 9-bit code.
    EXPECT_EQ(w2.index * 8 + 8 - w2.bits_left, test_bits().se(-8).size());
    // A step past 127 is written wrapped into the range a reader accepts.
    int32_t wide[16] = {8, 200, 8};
    for (int j = 3; j < 16; ++j) wide[j] = 8;
    use_default = 0;
    uint8_t wbuf[32] = {};
    bit_stream w3(wbuf, sizeof wbuf);
    // The step from 8 to 200 is 192, written as 192 - 256 = -64, and the step back is -192,
    // written as 64. The reader works modulo 256, so 8 - 64 + 256 = 200 and 200 + 64 - 256 = 8
    // bring back the same values.
    emit_scaling_list(wide, 16, &use_default, &w3);
    bit_stream r3(wbuf, sizeof wbuf);
    parse_scaling_list(back, 16, &back_default, &r3);
    EXPECT_FALSE(r3.error);
    EXPECT_EQ(std::vector<int32_t>(back, back + 16), std::vector<int32_t>(wide, wide + 16));
}

TEST(H264Sps, VuiAspectRatioAndUnsignedTiming) {
    // aspect_ratio_idc 255 means that an explicit width and height follow. 254 is the neighbour
    // that must not trigger them, which catches a comparison that is too wide.
    for (int idc : {255, 254}) {
        sps_fields s;
        // The SPS data without its last bit (vui_parameters_present_flag 0),
        // then the flag 1 and a VUI.
        test_bits full = nal_header(3, 7);
        test_bits data;
        write_sps_data(data, s);
        const auto bytes = data.bytes();
        // Copies bit by bit, highest bit first, because the SPS data need not end on a byte
        // boundary. Bit 10, for example, is in byte 1 at shift 5. Stopping one bit early drops the
        // VUI flag of 0 so that a 1 can take its place.
        for (size_t i = 0; i + 1 < data.size(); ++i) full.u(1, (bytes[i / 8] >> (7 - i % 8)) & 1);
        full.u(1, 1);
        full.u(1, 1).u(8, idc);
        if (idc == 255) full.u(16, 4).u(16, 3);
        full.u(1, 0).u(1, 0).u(1, 0);                      // overscan, signal type, chroma loc
        full.u(1, 1).u(32, 0x80000000u).u(32, 50).u(1, 1);  // timing
        full.u(1, 0).u(1, 0).u(1, 0).u(1, 0);              // hrd, hrd, pic_struct, restriction
        const auto nal = full.trailing().nal();
        h264_ctx h;
        const auto lines = dump_lines(h, nal);
        EXPECT_EQ(lines_with(lines, "sps->vui.sar_width").size(), idc == 255 ? 1u : 0u);
        EXPECT_EQ(h->sps.vui.sar_width, idc == 255 ? 4 : 0);
        // The field is 32 bits wide in the stream and its top bit is set. The record keeps the bit
        // pattern, so the cast gives 2147483648 back, while the dump prints the same bits as a
        // signed number, -2147483648.
        EXPECT_EQ(static_cast<uint32_t>(h->sps.vui.num_units_in_tick), 2147483648u);
        const auto tick = lines_with(lines, "sps->vui.num_units_in_tick");
        ASSERT_EQ(tick.size(), 1u);
        EXPECT_NE(tick[0].find(": -2147483648 "), std::string::npos);
        expect_round_trip({}, nal, true, "aspect " + std::to_string(idc));
    }
}

// A dump line starts with the byte index and the bits left in that byte before the field is read,
// the NAL header being byte 0. The offset -3 takes 5 bits, so from 4.2 it uses two bits of byte 4
// and three of byte 5, and the next field starts at 5.5.
TEST(H264Sps, PicOrderCountTypeOneVector) {
    sps_fields s;
    s.poc_type = 1;
    s.offsets_for_ref_frame = {1, -2, 3};
    const auto nal = sps_unit(s);
    h264_ctx h;
    const auto lines = dump_lines(h, nal);
    // Byte 4 holds the id, log2_max_frame_num_minus4 and the type (010).
    const std::vector<std::string> want = {
        "4.3: sps->delta_pic_order_always_zero_flag: 0 ", "4.2: sps->offset_for_non_ref_pic: -3 ",
        "5.5: sps->offset_for_top_to_bottom_field: 5 ",    "6.6: sps->num_ref_frames_in_pic_order_cnt_cycle: 3 ",
        "6.1: sps->offset_for_ref_frame[ i ]: 1 ",         "7.6: sps->offset_for_ref_frame[ i ]: -2 ",
        "7.1: sps->offset_for_ref_frame[ i ]: 3 ",         "8.4: sps->num_ref_frames: 2 ",
    };
    auto at = std::find(lines.begin(), lines.end(), "4.6: sps->pic_order_cnt_type: 1 ");
    ASSERT_NE(at, lines.end()) << join_lines(lines);
    // Comparing a run of consecutive lines checks order and position together: one field of a
    // wrong width would shift the positions after it.
    EXPECT_EQ(std::vector<std::string>(at + 1, at + 1 + want.size()), want);
    expect_round_trip({}, nal, true, "poc type 1");
}

// A subset SPS of the scalable profile with its SVC extension and SVC VUI.
std::vector<uint8_t> subset_sps_unit(int id, int esi, bool with_vui, int vui_entries = 2) {
    test_bits b = nal_header(3, 15);
    sps_fields s;
    s.profile_idc = 83;
    s.id = id;
    write_sps_data(b, s);
    // The fields from here on exist because profile_idc is 83. For other profiles the parser goes
    // straight from the SPS data to additional_extension2_flag.
    b.u(1, 1).u(2, esi);     // inter-layer deblocking flag, extended_spatial_scalability_idc
    b.u(1, 1).u(2, 2);       // chroma phase x flag, y (chroma 1)
    // The reference layer's chroma phase and its left, top, right and bottom offsets are present
    // just for extended_spatial_scalability_idc 1. Mixed signs and distinct values make a swapped
    // or unsigned read visible.
    if (esi == 1) b.u(1, 0).u(2, 1).se(-2).se(4).se(6).se(-8);
    b.u(1, 1).u(1, 1).u(1, 0);  // tcoeff level prediction, adaptive, slice_header_restriction_flag
    b.u(1, with_vui);
    if (with_vui) {
        // The stream carries the entry count minus one, so vui_entries must be at least 1. The
        // bounds test passes 128 and 129 to get the coded values 127 and 128.
        b.ue(vui_entries - 1);
        for (int i = 0; i < vui_entries; ++i) {
            b.u(3, i).u(4, 1).u(3, 2).u(1, 1).u(32, 1001).u(32, 60000).u(1, 1);
            b.u(1, 1);  // nal hrd
            // One HRD with cpb_cnt_minus1 0, so there is a single set of rate, size and cbr_flag.
            // The low delay flag on the next line is present because an HRD is.
            b.ue(0).u(4, 2).u(4, 3).ue(5000).ue(9000).u(1, 1).u(5, 23).u(5, 23).u(5, 23).u(5, 24);
            b.u(1, 0).u(1, 0).u(1, 1);  // vcl hrd, low delay, pic struct
        }
    }
    b.u(1, 0);  // additional_extension2_flag
    return b.trailing().nal();
}

TEST(H264Sps, SubsetSpsWithSvcExtensionAndVui) {
    const auto nal = subset_sps_unit(1, 1, true);
    h264_ctx h;
    int r = 0;
    const auto lines = dump_lines(h, nal, &r);
    ASSERT_EQ(r, static_cast<int>(nal.size())) << join_lines(lines);
    EXPECT_EQ(h->sps_subset.sps_svc_ext.seq_scaled_ref_layer_bottom_offset, -8);
    EXPECT_EQ(h->sps_subset.sps_svc_ext.vui.vui_ext_num_entries_minus1, 1);
    EXPECT_EQ(h->sps_subset.sps_svc_ext.vui.vui_ext_time_scale[1], 60000u);
    EXPECT_EQ(h->sps_subset.sps_svc_ext.vui.vui_ext_nal_hrd[1].bit_rate_value_minus1[0], 5000);
    EXPECT_EQ(lines_with(lines, "sps_svc_ext->vui.vui_ext_dependency_id[i]").size(), 2u);
    // Two VUI entries with one NAL HRD of one buffer each give two cbr_flag lines. A VCL HRD read
    // by mistake would change the count.
    EXPECT_EQ(lines_with(lines, "hrd->cbr_flag[ SchedSelIdx ]").size(), 2u);
    EXPECT_EQ(lines_with(lines, "sps_subset->additional_extension2_flag").size(), 1u);
    expect_round_trip({}, nal, true, "subset sps");
    // Extended spatial scalability 2: no reference-layer chroma phase, no offsets.
    const auto esi2 = subset_sps_unit(2, 2, false);
    // Uses the same context again on purpose, so that ids 1 and 2 are both stored when the table
    // entries are compared below.
    const auto lines2 = dump_lines(h, esi2, &r);
    ASSERT_EQ(r, static_cast<int>(esi2.size()));
    EXPECT_TRUE(lines_with(lines2, "sps_svc_ext->seq_ref_layer_chroma_phase_y_plus1").empty());
    EXPECT_TRUE(lines_with(lines2, "sps_svc_ext->seq_scaled_ref_layer_left_offset").empty());
    // Both entries kept apart; freeing the context frees each part once (ASan).
    EXPECT_EQ(h->sps_subset_table.get(1).sps_svc_ext.extended_spatial_scalability_idc, 1);
    EXPECT_EQ(h->sps_subset_table.get(2).sps_svc_ext.extended_spatial_scalability_idc, 2);
}

TEST(H264Sps, SubsetSpsOfOtherProfilesReadsTheFlagDirectly) {
    test_bits b = nal_header(3, 15);
    sps_fields s;
    s.profile_idc = 118;
    write_sps_data(b, s);
    // The 1 announces data flags that run up to the trailing bits. The parser has to find the stop
    // bit to know that the four bits 0110 are data and the rest is not.
    b.u(1, 1).bits("0110");  // additional_extension2_flag 1, then data flags
    const auto nal = b.trailing().nal();
    h264_ctx h;
    int r = 0;
    const auto lines = dump_lines(h, nal, &r);
    ASSERT_EQ(r, static_cast<int>(nal.size()));
    EXPECT_TRUE(lines_with(lines, "sps_svc_ext->svc_vui_parameters_present_flag").empty());
    // The extension flag and the four data flags are printed under the same name, so 1 + 4 = 5
    // lines. They also share one field in the record, which therefore ends up with the last bit,
    // 0.
    EXPECT_EQ(lines_with(lines, "sps_subset->additional_extension2_flag").size(), 5u);
    EXPECT_EQ(h->sps_subset.additional_extension2_flag, 0);  // the last data flag read
}

TEST(H264Pps, SliceGroupsAndOptionalPart) {
    // label names the dump line to count for a map type and group_lines says how often it must
    // appear. For types that lack the field the count is 0, which shows that it was not read.
    // id_bits is the width of one slice_group_id, used by type 6 alone.
    struct pps_case {
        const char* name;
        int groups_minus1, map_type;
        size_t group_lines;  // lines of the map's arrays
        const char* label;
        int id_bits;
    } cases[] = {
        {"no groups", 0, 0, 0, "pps->slice_group_map_type", 0},
        {"type 0", 3, 0, 4, "pps->run_length_minus1[ i_group ]", 0},
        {"type 1", 3, 1, 0, "pps->top_left[ i_group ]", 0},
        {"type 2", 3, 2, 3, "pps->top_left[ i_group ]", 0},
        {"type 3", 3, 3, 1, "pps->slice_group_change_rate_minus1", 0},
        {"type 4", 2, 4, 1, "pps->slice_group_change_direction_flag", 0},
        {"type 5", 1, 5, 1, "pps->slice_group_change_rate_minus1", 0},
        {"type 6, 4 groups", 3, 6, 10, "pps->slice_group_id[ i ]", 2},
        {"type 6, 5 groups", 4, 6, 10, "pps->slice_group_id[ i ]", 3},
    };
    for (const auto& c : cases) {
        test_bits b = nal_header(3, 8);
        // No SPS has been parsed into this context. A PPS without the optional part does not
        // depend on one, so it must be accepted even though it names SPS 0.
        b.ue(5).ue(0).u(1, 0).u(1, 0).ue(c.groups_minus1);
        if (c.groups_minus1 > 0) {
            b.ue(c.map_type);
            if (c.map_type == 0)
                for (int i = 0; i <= c.groups_minus1; ++i) b.ue(10 + i);
            // The loop stops before the last group, which is the background and has no rectangle
            // of its own. Four groups therefore give three pairs of corners.
            if (c.map_type == 2)
                for (int i = 0; i < c.groups_minus1; ++i) b.ue(i).ue(40 + i);
            if (c.map_type >= 3 && c.map_type <= 5) b.u(1, 1).ue(7);
            if (c.map_type == 6) {
                // The coded 9 means ten map units, hence ten ids. Their width is the number of
                // bits needed for the group count: 2 bits for four groups, 3 bits for five, since
                // ids 0 to 4 do not fit in two.
                b.ue(9);
                for (int i = 0; i < 10; ++i) b.u(c.id_bits, i % (c.groups_minus1 + 1));
            }
        }
        // num_ref_idx_l0_active_minus1 is 2 here and comes right after the slice group fields, so
        // the check on it below fails if the map was read with a wrong length.
        b.ue(2).ue(0).u(1, 0).u(2, 0).se(-1).se(0).se(2).u(1, 1).u(1, 0).u(1, 0);
        const auto nal = b.trailing().nal();
        h264_ctx h;
        int r = 0;
        const auto lines = dump_lines(h, nal, &r);
        ASSERT_EQ(r, static_cast<int>(nal.size())) << c.name;
        EXPECT_EQ(lines_with(lines, c.label).size(), c.group_lines) << c.name;
        EXPECT_EQ(h->pps.num_ref_idx_l0_active_minus1, 2) << c.name;
        // No optional part: its fields stay 0 and it is not written back.
        EXPECT_TRUE(lines_with(lines, "pps->transform_8x8_mode_flag").empty()) << c.name;
        EXPECT_EQ(memcmp(&h->pps_table.get(5), &h->pps, sizeof h->pps), 0) << c.name;
        expect_round_trip({}, nal, true, c.name);
    }
}

TEST(H264Pps, ScalingListCountFollowsTransformFlagAndTheSpsChromaFormat) {
    // There are always six 4x4 flags. The 8x8 flags count only when transform_8x8_mode_flag is 1:
    // two more for chroma format 1, six more for format 3.
    struct { int chroma; int t8x8; size_t flags; } cases[] = {{1, 1, 8}, {1, 0, 6}, {3, 1, 12}, {3, 0, 6}};
    for (const auto& c : cases) {
        sps_fields s;
        s.profile_idc = 244;
        s.chroma_format_idc = c.chroma;
        const auto sps = sps_unit(s);
        test_bits b = nal_header(3, 8);
        b.ue(0).ue(0).u(1, 1).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0).u(1, 1).u(1, 0).u(1, 0);
        b.u(1, c.t8x8).u(1, 1);
        for (size_t i = 0; i < c.flags; ++i) {
            b.u(1, 1);
            // The deltas give 17, 18, 19, 18, 19, 20, 19 and so on, a net step of one for every
            // three entries. The value never reaches 0, which would end the list early, so the
            // full 16 or 64 deltas are consumed.
            for (int j = 0; j < (i < 6 ? 16 : 64); ++j) b.se(j == 0 ? 9 : (j % 3 ? 1 : -1));
        }
        // Follows the last list directly, so reading it as -2 shows that the parser consumed
        // exactly the expected number of lists.
        b.se(-2);
        const auto nal = b.trailing().nal();
        h264_ctx h;
        // The SPS must come first: the parser takes chroma_format_idc from it to decide how many
        // 8x8 flags to expect.
        ASSERT_GT(parse_unit(h, sps), 0);
        int r = 0;
        const auto lines = dump_lines(h, nal, &r);
        ASSERT_EQ(r, static_cast<int>(nal.size())) << c.chroma << " " << c.t8x8;
        EXPECT_EQ(lines_with(lines, "pps->pic_scaling_list_present_flag[ i ]").size(), c.flags);
        EXPECT_EQ(h->pps.second_chroma_qp_index_offset, -2);
        expect_round_trip({sps}, nal, true, "pps lists");
    }
}

TEST(H264Pps, TrailingBitsAndFillerData) {
    // At a byte boundary the trailing bits are one byte 0x80; after three
    // bits, the five bits 10000.
    uint8_t buf[2] = {};
    bit_stream w(buf, sizeof buf);
    emit_rbsp_trailing_bits(&w);
    EXPECT_EQ(buf[0], 0x80);
    EXPECT_EQ(w.index, 1u);
    // 0xE0 is 111 00000. After three bits are read, the writer continues from the same position
    // and puts 1 0000 behind them, which gives 111 10000, or 0xF0.
    uint8_t b2[1] = {0xE0};
    bit_stream w2(b2, 1);
    w2.read_u(3);
    emit_rbsp_trailing_bits(&w2);
    EXPECT_EQ(b2[0], 0xF0);
    EXPECT_EQ(w2.index, 1u);
    dump_capture cap;
    uint8_t t[] = {0xF0};
    bit_stream r(t, 1);
    r.read_u(3);
    dump_rbsp_trailing_bits(&r);
    EXPECT_EQ(cap.text(),
              "0.5: rbsp_stop_one_bit: 1 \n0.4: rbsp_alignment_zero_bit: 0 \n0.3: rbsp_alignment_zero_bit: 0 \n"
              "0.2: rbsp_alignment_zero_bit: 0 \n0.1: rbsp_alignment_zero_bit: 0 \n");
    uint8_t filler[] = {0xFF, 0xFF, 0x80};
    h264_ctx h;
    bit_stream f(filler, sizeof filler);
    // Reading stops at the first byte that is not 0xFF and leaves it in place, so index 2 points
    // at the 0x80 that belongs to the trailing bits.
    parse_filler_data(h, &f);
    EXPECT_EQ(f.index, 2u);
    EXPECT_TRUE(f.byte_aligned());
    uint8_t none[4] = {};
    bit_stream fw(none, sizeof none);
    // The emit side adds no filler bytes, so the position stays at the start.
    emit_filler_data(h, &fw);
    EXPECT_EQ(fw.index, 0u);
}

TEST(H264Prefix, PrefixNalUnitWithBasePictureMarking) {
    // Type 14 with SVC header extension (use_ref_base_pic_flag 1, idr 0).
    test_bits b = nal_header(2, 14);
    b.u(1, 1);                                                                 // svc_extension_flag
    // These fields take 24 bits together with the flag before them, so the prefix data starts on
    // byte 4. With idr 0 and use_ref_base_pic_flag 1 the marking flag is present even though
    // store_ref_base_pic_flag is 0.
    b.u(1, 0).u(6, 5).u(1, 1).u(3, 1).u(4, 0).u(3, 2).u(1, 1).u(1, 0).u(1, 1).u(2, 3);
    b.u(1, 0);                                  // store_ref_base_pic_flag
    b.u(1, 1).ue(1).ue(6).ue(2).ue(9).ue(0);    // marking: ops 1, 2, 0
    b.u(1, 0);                                  // additional_prefix_nal_unit_extension_flag
    const auto nal = b.trailing().nal();
    h264_ctx h;
    int r = 0;
    const auto lines = dump_lines(h, nal, &r);
    ASSERT_EQ(r, static_cast<int>(nal.size())) << join_lines(lines);
    const std::vector<std::string> want = {
        "4.8: nal->prefix_nal_svc->store_ref_base_pic_flag: 0 ",
        "4.7: nal->prefix_nal_svc->adaptive_ref_base_pic_marking_mode_flag: 1 ",
        "4.6: nal->prefix_nal_svc->memory_management_base_control_operation: 1 ",
        "4.3: nal->prefix_nal_svc->difference_of_base_pic_nums_minus1: 6 ",
        "5.6: nal->prefix_nal_svc->memory_management_base_control_operation: 2 ",
        "5.3: nal->prefix_nal_svc->long_term_base_pic_num: 9 ",
        "6.4: nal->prefix_nal_svc->memory_management_base_control_operation: 0 ",
        "6.3: nal->prefix_nal_svc->additional_prefix_nal_unit_extension_flag: 0 ",
    };
    auto at = std::find(lines.begin(), lines.end(), "3.2: nal_svc_ext->reserved_three_2bits: 3 ");
    ASSERT_NE(at, lines.end()) << join_lines(lines);
    EXPECT_EQ(std::vector<std::string>(at + 1, at + 1 + want.size()), want) << join_lines(lines);
    const auto& p = h->nal.prefix_nal_svc;
    // The record has one slot for the operation and one for each operand, not a list. After the
    // loop the operation is the terminating 0, while 6 and 9 remain from operations 1 and 2.
    EXPECT_EQ(p.memory_management_base_control_operation, 0u);
    EXPECT_EQ(p.difference_of_base_pic_nums_minus1, 6u);
    EXPECT_EQ(p.long_term_base_pic_num, 9u);
    // Emitted back as the flag and the terminating 0: the operands stay.
    const auto out = emit_unit(h);
    ASSERT_FALSE(out.empty());
    // A fresh context, so that nothing left over from the first parse can make these checks pass.
    h264_ctx h2;
    ASSERT_EQ(parse_unit(h2, out), static_cast<int>(out.size()));
    EXPECT_EQ(h2->nal.prefix_nal_svc.adaptive_ref_base_pic_marking_mode_flag, 1);
    EXPECT_EQ(h2->nal.prefix_nal_svc.memory_management_base_control_operation, 0u);
    EXPECT_EQ(h2->nal.nal_svc_ext.priority_id, 5);
    // A stored operation is written with its operand and the terminating 0.
    h->nal.prefix_nal_svc.memory_management_base_control_operation = 2;
    const auto out2 = emit_unit(h);
    h264_ctx h3;
    ASSERT_EQ(parse_unit(h3, out2), static_cast<int>(out2.size()));
    // Operation 2 has the long-term number as its operand. The stale difference of 6 in the source
    // record does not belong to it and is not written, so it reads back as 0.
    EXPECT_EQ(h3->nal.prefix_nal_svc.long_term_base_pic_num, 9u);
    EXPECT_EQ(h3->nal.prefix_nal_svc.difference_of_base_pic_nums_minus1, 0u);
}

// Each hostile unit is refused with nothing stored, and the valid unit after
// it in the same context still parses.
TEST(H264Hostile, ParameterSetBoundsAreRefused) {
    auto sps_with = [](auto edit) {
        sps_fields s;
        edit(s);
        return sps_unit(s);
    };
    auto hrd_sps = [](int cpb_cnt_minus1) {
        test_bits b = nal_header(3, 7);
        test_bits data;
        sps_fields s;
        write_sps_data(data, s);
        const auto bytes = data.bytes();
        // Copies the SPS data without its final VUI flag, as in the aspect ratio test, so that a
        // VUI can be appended.
        for (size_t i = 0; i + 1 < data.size(); ++i) b.u(1, (bytes[i / 8] >> (7 - i % 8)) & 1);
        b.u(1, 1).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 1);  // VUI up to nal hrd present
        b.ue(cpb_cnt_minus1).u(4, 0).u(4, 0);
        // Writes as many entries as the count claims, 32 or 33 in the cases below. The refused
        // unit is thus complete, and the count itself has to be the reason for the refusal.
        for (int i = 0; i <= std::min(cpb_cnt_minus1, 40); ++i) b.ue(1).ue(1).u(1, 0);
        b.u(5, 0).u(5, 0).u(5, 0).u(5, 0).u(1, 0).u(1, 0).u(1, 0).u(1, 0);
        return b.trailing().nal();
    };
    auto pps_groups = [](int groups_minus1, int map_units_minus1) {
        test_bits b = nal_header(3, 8);
        b.ue(0).ue(0).u(1, 0).u(1, 0).ue(groups_minus1);
        if (groups_minus1 > 0) {
            b.ue(6).ue(map_units_minus1);
            // The ids are really present, so with 257 map units the parser cannot fail just
            // because the data ran out.
            for (int i = 0; i <= map_units_minus1; ++i) b.u(intlog2(groups_minus1 + 1), 0);
        }
        b.ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0).u(1, 0).u(1, 0).u(1, 0);
        return b.trailing().nal();
    };
    auto scaling_delta = [](int delta) {
        test_bits b = nal_header(3, 8);
        b.ue(0).ue(0).u(1, 0).u(1, 0).ue(0).ue(0).ue(0).u(1, 0).u(2, 0).se(0).se(0).se(0).u(1, 0).u(1, 0).u(1, 0);
        // Turns on the optional part without 8x8 transforms and makes the first of six lists
        // present. Five zero flags for the other lists and the chroma offset follow the deltas.
        b.u(1, 0).u(1, 1).u(1, 1).se(delta);
        for (int j = 1; j < 16; ++j) b.se(0);
        b.u(5, 0).se(0);
        return b.trailing().nal();
    };
    struct hostile {
        const char* name;
        std::vector<uint8_t> unit;
        bool accepted;
    };
    // Most bounds come in pairs, the last legal value and the first illegal one, so a limit that
    // is off by one in either direction shows up. The id 2^32-2 is -2 when held in a signed 32-bit
    // integer, which an upper limit alone would let through.
    std::vector<hostile> cases = {
        {"sps id 32", sps_with([](sps_fields& s) { s.id = 32; }), false},
        {"sps id 31", sps_with([](sps_fields& s) { s.id = 31; }), true},
        {"sps id 2^32-2", sps_with([](sps_fields& s) { s.id = 0xFFFFFFFEll; }), false},
        {"subset sps id 64", subset_sps_unit(64, 0, false), false},
        {"subset sps id 63", subset_sps_unit(63, 0, false), true},
        {"pps id 256", pps_unit(256, 0), false},
        {"pps id 255", pps_unit(255, 0), true},
        {"poc cycle 256", sps_with([](sps_fields& s) { s.poc_type = 1; s.offsets_for_ref_frame.assign(256, 1); }), false},
        {"poc cycle 255", sps_with([](sps_fields& s) { s.poc_type = 1; s.offsets_for_ref_frame.assign(255, 1); }), true},
        {"cpb_cnt_minus1 32", hrd_sps(32), false},
        {"cpb_cnt_minus1 31", hrd_sps(31), true},
        {"vui entries 128", subset_sps_unit(1, 0, true, 129), false},
        {"vui entries 127", subset_sps_unit(1, 0, true, 128), true},
        {"slice groups 8", pps_groups(8, 3), false},
        {"map units 256", pps_groups(3, 256), false},
        {"map units 255", pps_groups(3, 255), true},
        {"log2_max_frame_num 13", sps_with([](sps_fields& s) { s.log2_max_frame_num_minus4 = 13; }), false},
        {"log2_max_frame_num 12", sps_with([](sps_fields& s) { s.log2_max_frame_num_minus4 = 12; }), true},
        {"log2_max_poc_lsb 13", sps_with([](sps_fields& s) { s.poc_type = 0; s.log2_max_poc_lsb_minus4 = 13; }), false},
        {"delta_scale 128", scaling_delta(128), false},
        {"delta_scale -129", scaling_delta(-129), false},
        {"delta_scale 127", scaling_delta(127), true},
    };
    const auto good = pps_unit(7, 1);
    for (const auto& c : cases) {
        // A new context for each case, so the count of stored entries below starts from zero.
        h264_ctx h;
        const int r = parse_unit(h, c.unit);
        if (c.accepted) {
            EXPECT_EQ(r, static_cast<int>(c.unit.size())) << c.name;
            continue;
        }
        EXPECT_EQ(r, -1) << c.name;
        int stored = 0;
        // Adds up the entries of the three tables over their full id ranges, 32, 64 and 256, so an
        // entry stored under any id is noticed.
        for (int i = 0; i < 32; ++i) stored += h->sps_table.has(i);
        for (int i = 0; i < 64; ++i) stored += h->sps_subset_table.has(i);
        for (int i = 0; i < 256; ++i) stored += h->pps_table.has(i);
        EXPECT_EQ(stored, 0) << c.name;
        int d = 0;
        // The dump has a result of its own and must refuse the same units as the parser.
        dump_lines(h, c.unit, &d);
        EXPECT_EQ(d, -1) << c.name;
        EXPECT_EQ(parse_unit(h, good), static_cast<int>(good.size())) << c.name;
        EXPECT_TRUE(h->pps_table.has(7)) << c.name;
    }
}

TEST(H264Hostile, EmitRefusesRecordsBeyondTheBounds) {
    h264_ctx h;
    sps_fields s;
    ASSERT_GT(parse_unit(h, sps_unit(s)), 0);
    h->nal.nal_unit_type = 7;
    // Type 1 is what brings the cycle count into the written syntax. With another type the count
    // would be left out and its value would not matter.
    h->sps.pic_order_cnt_type = 1;
    h->sps.num_ref_frames_in_pic_order_cnt_cycle = 1000;
    EXPECT_TRUE(emit_unit(h).empty());
    // A negative count needs its own check, since it passes a comparison with the upper limit. The
    // 2 that follows shows that the record is writable again once the count is in range.
    h->sps.num_ref_frames_in_pic_order_cnt_cycle = -1;
    EXPECT_TRUE(emit_unit(h).empty());
    h->sps.num_ref_frames_in_pic_order_cnt_cycle = 2;
    EXPECT_FALSE(emit_unit(h).empty());
    // Three quarters of the room for the RBSP.
    EXPECT_TRUE(emit_unit(h, 8).empty());
}

}  // namespace
