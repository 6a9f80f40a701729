/*
 * Decodes the leading fields of an H.265 SPS and assembles a decoder configuration record from
 * them and the parameter sets. hevc_config_record splits the Annex B header into units, sorts them
 * by type, has read_hevc_sps decode the first SPS, then writes the fixed fields followed by the
 * three arrays. Nothing is kept between calls, and a failure returns before the caller's output is
 * touched.
 */
#include "outputs/hevc_config_record.h"

#include "outputs/annexb_units.h"
#include "outputs/rbsp_bit_reader.h"

namespace {

constexpr int nal_vps = 32;
constexpr int nal_sps = 33;
constexpr int nal_pps = 34;

// The type is the six bits below the top bit of the first byte: 0x42 >> 1 is 33, an SPS. The
// caller must have checked that there is a byte to read.
int nal_type(const uint8_t* nal) { return (nal[0] >> 1) & 0x3f; }

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

}  // namespace

// Fields are read in bitstream order, unused ones included, because each starts where the last one
// ended. Running out of data is tested once, after the last read.
bool read_hevc_sps(const uint8_t* nal, size_t length, hevc_sps_fields* out) {
    if (length < 3 || nal_type(nal) != nal_sps) return false;
    rbsp_bit_reader r(nal + 2, length - 2);
    hevc_sps_fields f;
    r.bits(4);  // sps_video_parameter_set_id
    const uint32_t max_sub_layers_minus1 = r.bits(3);
    if (max_sub_layers_minus1 > 6) return false;
    f.sub_layers = max_sub_layers_minus1 + 1;
    f.temporal_id_nested = r.bits(1);
    // profile_tier_level(1, sps_max_sub_layers_minus1)
    f.profile_space = r.bits(2);
    f.tier = r.bits(1);
    f.profile_idc = r.bits(5);
    f.compatibility = r.bits(32);
    f.constraints = (uint64_t(r.bits(32)) << 16) | r.bits(16);
    f.level_idc = r.bits(8);
    bool profile_present[8] = {}, level_present[8] = {};
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        profile_present[i] = r.bits(1) != 0;
        level_present[i] = r.bits(1) != 0;
    }
    // The flag pairs are padded to eight entries: with 2 sub-layers in the loop, 4 bits were read
    // and 12 are skipped, 16 in all.
    if (max_sub_layers_minus1 > 0) r.skip(2 * (8 - max_sub_layers_minus1));
    for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
        // A sub-layer profile has the same layout as the general one above: 2 + 1 + 5 + 32 + 48 =
        // 88 bits.
        if (profile_present[i]) r.skip(88);
        if (level_present[i]) r.skip(8);
    }
    if (r.ue() > 15) return false;  // sps_seq_parameter_set_id
    f.chroma_format = r.ue();
    if (f.chroma_format > 3) return false;
    if (f.chroma_format == 3) r.bits(1);  // separate_colour_plane_flag
    f.width = r.ue();
    f.height = r.ue();
    // The offsets are read only to reach the bit depths, so width and height stay the coded size
    // before cropping.
    if (r.bits(1)) {  // conformance window
        for (int i = 0; i < 4; ++i) r.ue();
    }
    const uint32_t luma_minus8 = r.ue();
    const uint32_t chroma_minus8 = r.ue();
    // The record has three bits for each.
    if (luma_minus8 > 7 || chroma_minus8 > 7 || r.overrun() || f.width == 0 || f.height == 0) return false;
    f.bit_depth_luma = luma_minus8 + 8;
    f.bit_depth_chroma = chroma_minus8 + 8;
    *out = f;
    return true;
}

std::vector<uint8_t> hevc_config_record(const uint8_t* header, size_t length, hevc_sps_fields* sps) {
    struct unit {
        const uint8_t* bytes;
        size_t length;
    };
    std::vector<unit> sets[3];  // VPS, SPS, PPS in header order
    size_t at = 0;
    const uint8_t* nal = nullptr;
    size_t n = 0;
    while (header && next_annexb_unit(header, length, &at, &nal, &n)) {
        // The record stores a unit's length in 16 bits, so a longer one could not be written.
        if (n < 3 || n > 0xffff) continue;
        const int type = nal_type(nal);
        if (type >= nal_vps && type <= nal_pps) sets[type - nal_vps].push_back({nal, n});
    }
    hevc_sps_fields f;
    if (sets[0].empty() || sets[1].empty() || sets[2].empty() ||
        !read_hevc_sps(sets[1][0].bytes, sets[1][0].length, &f))
        return {};

    std::vector<uint8_t> out;
    out.push_back(1);  // configurationVersion
    out.push_back(uint8_t((f.profile_space << 6) | (f.tier << 5) | f.profile_idc));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(f.compatibility >> shift));
    for (int shift = 40; shift >= 0; shift -= 8) out.push_back(uint8_t(f.constraints >> shift));
    out.push_back(uint8_t(f.level_idc));
    // No promise on spatial segmentation or parallelism, frame rate unknown.
    put16(out, 0xf000);
    out.push_back(0xfc);
    out.push_back(uint8_t(0xfc | f.chroma_format));
    out.push_back(uint8_t(0xf8 | (f.bit_depth_luma - 8)));
    out.push_back(uint8_t(0xf8 | (f.bit_depth_chroma - 8)));
    put16(out, 0);
    // One sub-layer with nesting set gives 8 + 4 + 3 = 0x0f.
    out.push_back(uint8_t((f.sub_layers << 3) | (f.temporal_id_nested << 2) | 3));  // 4-byte lengths
    out.push_back(3);
    for (int i = 0; i < 3; ++i) {
        // Key pictures repeat their parameter sets in the stream: the arrays
        // are not complete.
        out.push_back(uint8_t(nal_vps + i));
        put16(out, uint32_t(sets[i].size()));
        for (const unit& u : sets[i]) {
            put16(out, uint32_t(u.length));
            out.insert(out.end(), u.bytes, u.bytes + u.length);
        }
    }
    if (sps) *sps = f;
    return out;
}
