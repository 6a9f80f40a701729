// SEI messages: the message record, raw payloads, the scalability
// information message (payload type 24), the end-of-payload check, and a
// small process-wide change flag. Dump lines of this module go to standard
// output whatever h264_debug_stream is. The SEI NAL unit itself (message
// headers and the loop over messages) is read and written by the
// operations of sei_nal_unit.h.
#pragma once
#include <cstdint>

#include "h264bs/bit_stream.h"

struct scalability_roi {
    uint16_t first_mb_in_roi;
    uint16_t roi_width_in_mbs_minus1;
    uint16_t roi_height_in_mbs_minus1;
};

struct scalability_layer {
    uint16_t layer_id;
    uint8_t priority_id;
    uint8_t discardable_flag;
    uint8_t dependency_id;
    uint8_t quality_id;
    uint8_t temporal_id;
    uint8_t sub_pic_layer_flag;
    uint8_t sub_region_layer_flag;
    uint8_t iroi_division_info_present_flag;
    uint8_t profile_level_info_present_flag;
    uint8_t bitrate_info_present_flag;
    uint8_t frm_rate_info_present_flag;
    uint8_t frm_size_info_present_flag;
    uint8_t layer_dependency_info_present_flag;
    uint8_t parameter_sets_info_present_flag;
    uint8_t bitstream_restriction_info_present_flag;
    uint8_t exact_inter_layer_pred_flag;
    uint8_t exact_sample_value_match_flag;
    uint8_t layer_conversion_flag;
    uint8_t layer_output_flag;
    uint32_t layer_profile_level_idc;
    uint16_t avg_bitrate;
    uint16_t max_bitrate_layer;
    uint16_t max_bitrate_layer_representation;
    uint16_t max_bitrate_calc_window;
    uint8_t constant_frm_rate_idc;
    uint16_t avg_frm_rate;
    uint16_t frm_width_in_mbs_minus1;
    uint16_t frm_height_in_mbs_minus1;
    uint16_t base_region_layer_id;
    uint8_t dynamic_rect_flag;
    uint16_t horizontal_offset;
    uint16_t vertical_offset;
    uint16_t region_width;
    uint16_t region_height;
    uint16_t roi_id;
    uint8_t iroi_grid_flag;
    uint16_t grid_width_in_mbs_minus1;
    uint16_t grid_height_in_mbs_minus1;
    uint16_t num_rois_minus1;
    scalability_roi roi[128];
    uint16_t num_directly_dependent_layers;
    uint16_t directly_dependent_layer_id_delta_minus1[128];
    uint16_t layer_dependency_info_src_layer_id_delta;
    uint16_t num_seq_parameter_sets;
    uint16_t seq_parameter_set_id_delta[128];
    uint16_t num_subset_seq_parameter_sets;
    uint16_t subset_seq_parameter_set_id_delta[128];
    uint16_t num_pic_parameter_sets_minus1;
    uint16_t pic_parameter_set_id_delta[128];
    uint16_t parameter_sets_info_src_layer_id_delta;
    uint8_t motion_vectors_over_pic_boundaries_flag;
    uint16_t max_bytes_per_pic_denom;
    uint16_t max_bits_per_mb_denom;
    uint16_t log2_max_mv_length_horizontal;
    uint16_t log2_max_mv_length_vertical;
    uint16_t max_num_reorder_frames;
    uint16_t max_dec_frame_buffering;
    uint16_t conversion_type_idc;
    uint8_t rewriting_info_flag[2];
    uint32_t rewriting_profile_level_idc[2];
    uint16_t rewriting_avg_bitrate[2];
    uint16_t rewriting_max_bitrate[2];
};

struct scalability_pr_info {
    uint16_t pr_id;
    uint32_t pr_profile_level_idc;
    uint16_t pr_avg_bitrate;
    uint16_t pr_max_bitrate;
};

struct scalability_pr {
    uint8_t pr_dependency_id;
    uint16_t pr_num_minus1;
    scalability_pr_info pr_info[128];
};

struct scalability_info {
    uint8_t temporal_id_nesting_flag;
    uint8_t priority_layer_info_present_flag;
    uint8_t priority_id_setting_flag;
    uint16_t num_layers_minus1;
    scalability_layer layers[128];
    uint16_t pr_num_dIds_minus1;
    scalability_pr pr[128];
};

// What a message's `data` holds.
enum sei_data_kind : int32_t { sei_data_none = 0, sei_data_raw = 1, sei_data_scalability = 2 };

struct sei_message {
    int32_t payloadType;
    int32_t payloadSize;
    void* data;
    // Set by the parse: the kind of `data`, its byte count (raw) and the
    // payload type it was read for. An emit refuses data of another kind.
    int32_t data_kind;
    int32_t data_size;
    int32_t data_type;
};

sei_message* sei_message_new();
void sei_message_free(sei_message* s);

struct h264_context;
void parse_sei_payload(h264_context* h, bit_stream* b);
void emit_sei_payload(h264_context* h, bit_stream* b);
void dump_sei_payload(h264_context* h, bit_stream* b);
void parse_scalability_info(h264_context* h, bit_stream* b);
void emit_scalability_info(h264_context* h, bit_stream* b);
void dump_scalability_info(h264_context* h, bit_stream* b);
void parse_sei_end_bits(bit_stream* b);
// The module's Exp-Golomb writer for its 16-bit fields (0 to 65535).
void sei_write_ue(bit_stream* b, uint32_t v);

void change_flag_set();
void change_flag_clear();
bool change_flag_take();
bool change_flag_state();
