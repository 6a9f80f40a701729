// Sequence parameter sets: SPS data with scaling lists, VUI and HRD; the
// subset SPS with its SVC extension and SVC VUI extension.
#pragma once
#include <cstdint>

#include "h264bs/bit_stream.h"

// Buffer limits for one HRD. The three arrays run in parallel: entry i of each describes the same
// buffer, and entries 0 to cpb_cnt_minus1 are in use, so that count must not exceed 31.
struct hrd_parameters {
    int32_t cpb_cnt_minus1;
    // The scales are exponents shared by the entries below. A bit rate is (bit_rate_value_minus1 +
    // 1) << (6 + bit_rate_scale), so 15624 with scale 0 gives 15625 * 64 = 1000000 bits per
    // second. Buffer sizes shift by 4 instead of 6.
    int32_t bit_rate_scale;
    int32_t cpb_size_scale;
    int32_t bit_rate_value_minus1[32];
    int32_t cpb_size_value_minus1[32];
    int32_t cbr_flag[32];
    // These are bit widths of fields in timing SEI messages, so changing one changes how those
    // messages must be read. The first three are stored less one, 23 meaning 24 bits;
    // time_offset_length is the width itself.
    int32_t initial_cpb_removal_delay_length_minus1;
    int32_t cpb_removal_delay_length_minus1;
    int32_t dpb_output_delay_length_minus1;
    int32_t time_offset_length;
};

struct vui_parameters {
    int32_t aspect_ratio_info_present_flag;
    int32_t aspect_ratio_idc;
    // Width and height are coded when aspect_ratio_idc is 255; the other codes need no explicit
    // ratio.
    int32_t sar_width;
    int32_t sar_height;
    int32_t overscan_info_present_flag;
    int32_t overscan_appropriate_flag;
    int32_t video_signal_type_present_flag;
    int32_t video_format;
    int32_t video_full_range_flag;
    int32_t colour_description_present_flag;
    int32_t colour_primaries;
    int32_t transfer_characteristics;
    int32_t matrix_coefficients;
    int32_t chroma_loc_info_present_flag;
    int32_t chroma_sample_loc_type_top_field;
    int32_t chroma_sample_loc_type_bottom_field;
    int32_t timing_info_present_flag;
    // At a fixed frame rate two ticks make one frame: 1 here with a time_scale of 50 gives 50 / (2
    // * 1) = 25 frames per second.
    int32_t num_units_in_tick;
    int32_t time_scale;
    int32_t fixed_frame_rate_flag;
    // The data these two flags announce lives in hrd_nal and hrd_vcl of seq_parameter_set, not in
    // this struct.
    int32_t nal_hrd_parameters_present_flag;
    int32_t vcl_hrd_parameters_present_flag;
    int32_t low_delay_hrd_flag;
    int32_t pic_struct_present_flag;
    int32_t bitstream_restriction_flag;
    int32_t motion_vectors_over_pic_boundaries_flag;
    int32_t max_bytes_per_pic_denom;
    int32_t max_bits_per_mb_denom;
    int32_t log2_max_mv_length_horizontal;
    int32_t log2_max_mv_length_vertical;
    int32_t num_reorder_frames;
    int32_t max_dec_frame_buffering;
};

struct seq_parameter_set {
    int32_t profile_idc;
    int32_t constraint_set0_flag;
    int32_t constraint_set1_flag;
    int32_t constraint_set2_flag;
    int32_t constraint_set3_flag;
    int32_t constraint_set4_flag;
    int32_t constraint_set5_flag;
    int32_t level_idc;
    int32_t seq_parameter_set_id;
    int32_t chroma_format_idc;
    // Decides whether a slice header carries the two bits of colour_plane_id.
    int32_t residual_colour_transform_flag;
    int32_t bit_depth_luma_minus8;
    int32_t bit_depth_chroma_minus8;
    int32_t qpprime_y_zero_transform_bypass_flag;
    int32_t seq_scaling_matrix_present_flag;
    // Entries 0 to 5 announce the 4x4 lists and 6 to 11 the 8x8 lists, so 8x8 list i goes with
    // entry i + 6.
    int32_t seq_scaling_list_present_flag[12];
    int32_t ScalingList4x4[6][16];
    int32_t UseDefaultScalingMatrix4x4Flag[6];
    int32_t ScalingList8x8[6][64];
    int32_t UseDefaultScalingMatrix8x8Flag[6];
    // Slice headers read frame_num with this value plus 4 bits: 0 means 4 bits, 12 means 16. A
    // wrong value shifts every later field of the slice header.
    int32_t log2_max_frame_num_minus4;
    int32_t pic_order_cnt_type;
    int32_t log2_max_pic_order_cnt_lsb_minus4;
    int32_t delta_pic_order_always_zero_flag;
    int32_t offset_for_non_ref_pic;
    int32_t offset_for_top_to_bottom_field;
    int32_t num_ref_frames_in_pic_order_cnt_cycle;
    int32_t offset_for_ref_frame[256];
    int32_t num_ref_frames;
    int32_t gaps_in_frame_num_value_allowed_flag;
    // Sizes count 16-sample macroblocks less one: 119 gives 120 * 16 = 1920. The height also
    // doubles when frame_mbs_only_flag is 0, as a map unit then spans two macroblock rows.
    int32_t pic_width_in_mbs_minus1;
    int32_t pic_height_in_map_units_minus1;
    int32_t frame_mbs_only_flag;
    int32_t mb_adaptive_frame_field_flag;
    int32_t direct_8x8_inference_flag;
    int32_t frame_cropping_flag;
    // Offsets are in crop units, not samples. For 4:2:0 frame-only video a unit is two luma rows,
    // so a bottom offset of 4 trims 1088 rows to 1080.
    int32_t frame_crop_left_offset;
    int32_t frame_crop_right_offset;
    int32_t frame_crop_top_offset;
    int32_t frame_crop_bottom_offset;
    int32_t vui_parameters_present_flag;
    vui_parameters vui;
    hrd_parameters hrd_nal;
    hrd_parameters hrd_vcl;
};

// Timing and HRD data for each described layer combination. Index i selects the same entry in
// every array, so vui_ext_num_entries_minus1 must stay at 127 or below even though its type can
// hold more.
struct svc_vui_parameters_extension {
    uint16_t vui_ext_num_entries_minus1;
    uint8_t vui_ext_dependency_id[128];
    uint8_t vui_ext_quality_id[128];
    uint8_t vui_ext_temporal_id[128];
    uint8_t vui_ext_timing_info_present_flag[128];
    uint32_t vui_ext_num_units_in_tick[128];
    uint32_t vui_ext_time_scale[128];
    uint8_t vui_ext_fixed_frame_rate_flag[128];
    uint8_t vui_ext_nal_hrd_parameters_present_flag[128];
    uint8_t vui_ext_vcl_hrd_parameters_present_flag[128];
    uint8_t vui_ext_low_delay_hrd_flag[128];
    uint8_t vui_ext_pic_struct_present_flag[128];
    // One HRD record takes 412 bytes, so these two arrays alone add about 105 KB to each subset
    // SPS. Mind that before copying one or placing it on the stack.
    hrd_parameters vui_ext_vcl_hrd[128];
    hrd_parameters vui_ext_nal_hrd[128];
};

struct seq_parameter_set_svc_extension {
    uint8_t inter_layer_deblocking_filter_control_present_flag;
    // Makes slice headers with quality_id 0 and inter-layer prediction carry the inter-layer
    // deblocking fields.
    uint8_t extended_spatial_scalability_idc;
    uint8_t chroma_phase_x_plus1_flag;
    uint8_t chroma_phase_y_plus1;
    uint8_t seq_ref_layer_chroma_phase_x_plus1_flag;
    uint8_t seq_ref_layer_chroma_phase_y_plus1;
    // Signed, as a reference layer may reach beyond the current picture. With
    // extended_spatial_scalability_idc at 2, slice headers carry offsets of their own.
    int32_t seq_scaled_ref_layer_left_offset;
    int32_t seq_scaled_ref_layer_top_offset;
    int32_t seq_scaled_ref_layer_right_offset;
    int32_t seq_scaled_ref_layer_bottom_offset;
    uint8_t seq_tcoeff_level_prediction_flag;
    uint8_t adaptive_tcoeff_level_prediction_flag;
    // When set, slice headers omit store_ref_base_pic_flag and the scan index range.
    uint8_t slice_header_restriction_flag;
    uint8_t svc_vui_parameters_present_flag;
    svc_vui_parameters_extension vui;
};

// Holds its two parts by value: a copy is deep, and each part is freed once.
struct subset_seq_parameter_set {
    seq_parameter_set sps;
    seq_parameter_set_svc_extension sps_svc_ext;
    uint8_t additional_extension2_flag;
};

// Ids beyond these have no table entry and are refused.
constexpr uint32_t h264_max_sps_id = 31;
constexpr uint32_t h264_max_subset_sps_id = 63;

// Each structure has a parse, emit and dump form. They return nothing, so a refusal shows in the
// stream's error flag. A dump reads the stream and fills the record just as a parse does, which is
// why it needs a writable record.
void parse_seq_parameter_set(seq_parameter_set* sps, bit_stream* b);
void emit_seq_parameter_set(seq_parameter_set* sps, bit_stream* b);
void dump_seq_parameter_set(seq_parameter_set* sps, bit_stream* b);
// The caller passes 16 or 64 as size to match the array behind list, which carries no length of
// its own.
void parse_scaling_list(int32_t* list, int size, int32_t* use_default, bit_stream* b);
void emit_scaling_list(int32_t* list, int size, int32_t* use_default, bit_stream* b);
void dump_scaling_list(int32_t* list, int size, int32_t* use_default, bit_stream* b);
// Takes the whole SPS because the HRD records sit beside the VUI record.
void parse_vui_parameters(seq_parameter_set* sps, bit_stream* b);
void emit_vui_parameters(seq_parameter_set* sps, bit_stream* b);
void dump_vui_parameters(seq_parameter_set* sps, bit_stream* b);
void parse_hrd_parameters(hrd_parameters* hrd, bit_stream* b);
void emit_hrd_parameters(hrd_parameters* hrd, bit_stream* b);
void dump_hrd_parameters(hrd_parameters* hrd, bit_stream* b);
void parse_subset_seq_parameter_set(subset_seq_parameter_set* s, bit_stream* b);
void emit_subset_seq_parameter_set(subset_seq_parameter_set* s, bit_stream* b);
void dump_subset_seq_parameter_set(subset_seq_parameter_set* s, bit_stream* b);
void parse_seq_parameter_set_svc_extension(subset_seq_parameter_set* s, bit_stream* b);
void emit_seq_parameter_set_svc_extension(subset_seq_parameter_set* s, bit_stream* b);
void dump_seq_parameter_set_svc_extension(subset_seq_parameter_set* s, bit_stream* b);
void parse_svc_vui_parameters_extension(seq_parameter_set_svc_extension* e, bit_stream* b);
void emit_svc_vui_parameters_extension(seq_parameter_set_svc_extension* e, bit_stream* b);
void dump_svc_vui_parameters_extension(seq_parameter_set_svc_extension* e, bit_stream* b);

// The templates behind the operations, for the structures that embed them.
template <class Op>
void scaling_list_syntax(Op& op, int32_t* list, int size, int32_t& use_default);
// Just declared here, so each policy used must be instantiated where the body is, or the link
// fails.
template <class Op>
void seq_parameter_set_syntax(Op& op, seq_parameter_set& s);
template <class Op>
void subset_seq_parameter_set_syntax(Op& op, subset_seq_parameter_set& s);
