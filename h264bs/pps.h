// Picture parameter set and the small NAL payloads: access unit delimiter,
// end of sequence and stream, filler data, RBSP trailing bits.
#pragma once
#include <cstdint>

#include "h264bs/bit_stream.h"

// Holds one picture parameter set in plain int32_t fields. Slice code reads it through h.pps, the
// copy that activate_parameter_sets takes from the PPS table. Fields ending in _minus1 or _minus26
// keep the value as coded, so whoever uses one adds the offset itself.
struct pic_parameter_set {
    int32_t pic_parameter_set_id;
    int32_t seq_parameter_set_id;
    int32_t entropy_coding_mode_flag;
    // When set, a slice header that is not for a field carries the extra picture order deltas.
    int32_t pic_order_present_flag;
    int32_t num_slice_groups_minus1;
    int32_t slice_group_map_type;
    int32_t run_length_minus1[8];
    int32_t top_left[8];
    int32_t bottom_right[8];
    int32_t slice_group_change_direction_flag;
    // The slice header code casts this to uint32_t and adds 1 in 128-bit arithmetic, so a stored
    // -1 counts as a rate of 2^32 and not as 0.
    int32_t slice_group_change_rate_minus1;
    int32_t pic_size_in_map_units_minus1;
    int32_t slice_group_id[256];
    // Serves as the last list 0 index when a slice does not override it. pred_weight_table_syntax
    // refuses values above 63, because its loop runs up to and including this index.
    int32_t num_ref_idx_l0_active_minus1;
    int32_t num_ref_idx_l1_active_minus1;
    int32_t weighted_pred_flag;
    int32_t weighted_bipred_idc;
    int32_t pic_init_qp_minus26;
    int32_t pic_init_qs_minus26;
    int32_t chroma_qp_index_offset;
    int32_t deblocking_filter_control_present_flag;
    int32_t constrained_intra_pred_flag;
    int32_t redundant_pic_cnt_present_flag;
    int32_t transform_8x8_mode_flag;
    int32_t pic_scaling_matrix_present_flag;
    // Twelve flags and six 8x8 lists: a 4:4:4 PPS carries six 8x8 lists.
    int32_t pic_scaling_list_present_flag[12];
    int32_t ScalingList4x4[6][16];
    int32_t UseDefaultScalingMatrix4x4Flag[6];
    int32_t ScalingList8x8[6][64];
    int32_t UseDefaultScalingMatrix8x8Flag[6];
    int32_t second_chroma_qp_index_offset;
};

struct access_unit_delimiter {
    int32_t primary_pic_type;
};

// Slice headers with a higher id are refused before the PPS table is asked for an entry.
constexpr uint32_t h264_max_pps_id = 255;

struct h264_context;
void parse_pic_parameter_set(h264_context* h, bit_stream* b);
void emit_pic_parameter_set(h264_context* h, bit_stream* b);
void dump_pic_parameter_set(h264_context* h, bit_stream* b);
void parse_access_unit_delimiter(h264_context* h, bit_stream* b);
void emit_access_unit_delimiter(h264_context* h, bit_stream* b);
void dump_access_unit_delimiter(h264_context* h, bit_stream* b);
void parse_end_of_seq(h264_context* h, bit_stream* b);
void emit_end_of_seq(h264_context* h, bit_stream* b);
void dump_end_of_seq(h264_context* h, bit_stream* b);
void parse_end_of_stream(h264_context* h, bit_stream* b);
void emit_end_of_stream(h264_context* h, bit_stream* b);
void dump_end_of_stream(h264_context* h, bit_stream* b);
void parse_filler_data(h264_context* h, bit_stream* b);
void emit_filler_data(h264_context* h, bit_stream* b);
void dump_filler_data(h264_context* h, bit_stream* b);
void parse_rbsp_trailing_bits(bit_stream* b);
void emit_rbsp_trailing_bits(bit_stream* b);
void dump_rbsp_trailing_bits(bit_stream* b);

// The Op type decides whether the walk over the fields parses, emits or dumps, so the bit order is
// written down once.
template <class Op>
void pic_parameter_set_syntax(Op& op, h264_context& h);
template <class Op>
void access_unit_delimiter_syntax(Op& op, h264_context& h);
template <class Op>
void rbsp_trailing_bits_syntax(Op& op);
