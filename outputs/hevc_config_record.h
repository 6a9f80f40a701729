// The HEVCDecoderConfigurationRecord (ISO/IEC 14496-15) of an H.265 stream,
// built from the VPS, SPS and PPS of its Annex B parameter-set header.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// What the record takes from the SPS.
struct hevc_sps_fields {
    uint32_t profile_space = 0;
    uint32_t tier = 0;
    uint32_t profile_idc = 0;
    uint32_t compatibility = 0;  // general_profile_compatibility_flags
    uint64_t constraints = 0;    // the 48 general constraint indicator bits
    uint32_t level_idc = 0;
    uint32_t chroma_format = 0;
    uint32_t bit_depth_luma = 8;
    uint32_t bit_depth_chroma = 8;
    uint32_t sub_layers = 1;  // sps_max_sub_layers_minus1 + 1
    uint32_t temporal_id_nested = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Reads an SPS NAL unit (with its two-byte header); false when it is cut
// short or holds values out of range.
bool read_hevc_sps(const uint8_t* nal, size_t length, hevc_sps_fields* out);

// The record with 4-byte NAL lengths, or empty when the header lacks a VPS,
// SPS or PPS or its first SPS cannot be read.
std::vector<uint8_t> hevc_config_record(const uint8_t* header, size_t length, hevc_sps_fields* sps = nullptr);
