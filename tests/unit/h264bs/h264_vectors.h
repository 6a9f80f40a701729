// Hand-built parameter sets of the tests, written by the test writer from
// H.264's syntax: the fields that vary are arguments.
#pragma once
#include <cstdint>
#include <vector>

#include "unit/h264bs/test_bit_writer.h"

// The defaults describe a progressive 4:2:0 picture of 20 x 15 macroblocks, 320x240, in the
// Baseline profile.
struct sps_fields {
    int profile_idc = 66;
    int64_t id = 0;
    // Has no effect with the default profile 66: this, scaling and separate_colour_plane are
    // written only for the profiles listed in write_sps_data.
    int chroma_format_idc = 1;
    bool scaling = false;  // high profiles: seq_scaling_matrix_present_flag
    int log2_max_frame_num_minus4 = 0;
    int poc_type = 2;
    int log2_max_poc_lsb_minus4 = 0;
    std::vector<int> offsets_for_ref_frame;  // poc type 1
    // In macroblocks and map units, written minus 1. With frame_mbs_only false a map unit covers
    // two macroblock rows, so 15 units are 480 lines.
    int width_mbs = 20, height_map_units = 15;
    bool frame_mbs_only = true;
    bool separate_colour_plane = false;
};

// The SPS data (no header, no trailing bits).
inline void write_sps_data(test_bits& b, const sps_fields& s) {
    b.u(8, s.profile_idc).u(6, 0).u(2, 0).u(8, 30).ue(s.id);
    const int p = s.profile_idc;
    // The profiles whose SPS carries chroma format, bit depth and scaling fields. A reader with a
    // different list would lose its place from here on.
    if (p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 || p == 118 || p == 128 ||
        p == 138 || p == 139 || p == 134) {
        b.ue(s.chroma_format_idc);
        if (s.chroma_format_idc == 3) b.u(1, s.separate_colour_plane);
        b.ue(0).ue(0).u(1, 0).u(1, s.scaling);
        if (s.scaling) {
            // 4:4:4 has 8x8 lists for Cb and Cr as well: six 4x4 and six 8x8, against six and two
            // otherwise.
            const int lists = s.chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                // Odd lists are absent, so the fall-back rule is exercised too.
                const bool present = i % 2 == 0;
                b.u(1, present);
                if (!present) continue;
                // A list that rises by one per entry, then a -8 default list.
                const int size = i < 6 ? 16 : 64;
                // The running scale starts at 8, so a first delta of -8 makes it 0, which selects
                // the default list and ends this one after a single code.
                if (i == 4) {
                    b.se(-8);
                    continue;
                }
                // 8 + 8 = 16, then one more each time: a 4x4 list ends on 31, an 8x8 list on 79.
                for (int j = 0; j < size; ++j) b.se(j == 0 ? 8 : 1);
            }
        }
    }
    b.ue(s.log2_max_frame_num_minus4).ue(s.poc_type);
    if (s.poc_type == 0) b.ue(s.log2_max_poc_lsb_minus4);
    if (s.poc_type == 1) {
        // The count comes from the vector itself, so it matches the offsets that follow.
        b.u(1, 0).se(-3).se(5).ue(s.offsets_for_ref_frame.size());
        for (int o : s.offsets_for_ref_frame) b.se(o);
    }
    b.ue(2).u(1, 0).ue(s.width_mbs - 1).ue(s.height_map_units - 1).u(1, s.frame_mbs_only);
    if (!s.frame_mbs_only) b.u(1, 0);
    // direct_8x8_inference_flag is 1, which H.264 requires when frame_mbs_only is false. Cropping
    // and VUI are absent.
    b.u(1, 1).u(1, 0).u(1, 0);
}

inline std::vector<uint8_t> sps_unit(const sps_fields& s) {
    test_bits b = nal_header(3, 7);
    write_sps_data(b, s);
    return b.trailing().nal();
}

inline std::vector<uint8_t> pps_unit(int pps_id, int sps_id, bool cabac = false, int num_ref_idx_l0 = 0,
                                     bool weighted = false, int bipred = 0, bool pic_order_present = false) {
    test_bits b = nal_header(3, 8);
    b.ue(pps_id).ue(sps_id).u(1, cabac).u(1, pic_order_present).ue(0);
    b.ue(num_ref_idx_l0).ue(0).u(1, weighted).u(2, bipred).se(0).se(0).se(0).u(1, 1).u(1, 0).u(1, 0);
    return b.trailing().nal();
}

// Unlike the overload with positional arguments, this form can also set slice groups, the L1
// count, deblocking control and redundant_pic_cnt.
struct pps_fields {
    int64_t id = 0;
    int64_t sps_id = 0;
    bool cabac = false;
    bool pic_order_present = false;
    int slice_groups_minus1 = 0;
    int map_type = 0;
    // Written only when slice_groups_minus1 is above 0 and map_type is 3, 4 or 5.
    int64_t change_rate_minus1 = 0;
    int64_t num_ref_idx_l0 = 0, num_ref_idx_l1 = 0;
    bool weighted = false;
    int bipred = 0;
    bool deblocking_control = true;
    bool redundant_pic_cnt = false;
};

inline std::vector<uint8_t> pps_unit(const pps_fields& p) {
    test_bits b = nal_header(3, 8);
    b.ue(p.id).ue(p.sps_id).u(1, p.cabac).u(1, p.pic_order_present).ue(p.slice_groups_minus1);
    if (p.slice_groups_minus1 > 0) {
        b.ue(p.map_type);
        if (p.map_type >= 3 && p.map_type <= 5) b.u(1, 0).ue(p.change_rate_minus1);
    }
    b.ue(p.num_ref_idx_l0).ue(p.num_ref_idx_l1).u(1, p.weighted).u(2, p.bipred).se(0).se(0).se(0);
    b.u(1, p.deblocking_control).u(1, 0).u(1, p.redundant_pic_cnt);
    return b.trailing().nal();
}
