// Slice headers: the plain header with its reordering, weight-table and
// marking parts, the scalable header extension, and the kept slice data.
#pragma once
#include <cstdint>

#include "h264bs/bit_stream.h"

// Entry i of every array belongs to reference index i of its list, l0 or l1. The second index of
// the chroma arrays is 0 for Cb and 1 for Cr. Each flag says whether the weight and offset at the
// same index were coded; one chroma flag covers both components.
struct pred_weight_table {
    // Weights are fixed point with this many fraction bits: with a denominator of 5, a weight of
    // 32 means 1.0.
    int32_t luma_log2_weight_denom;
    int32_t chroma_log2_weight_denom;
    int32_t luma_weight_l0_flag[64];
    int32_t luma_weight_l0[64];
    int32_t luma_offset_l0[64];
    int32_t chroma_weight_l0_flag[64];
    int32_t chroma_weight_l0[64][2];
    int32_t chroma_offset_l0[64][2];
    int32_t luma_weight_l1_flag[64];
    int32_t luma_weight_l1[64];
    int32_t luma_offset_l1[64];
    int32_t chroma_weight_l1_flag[64];
    int32_t chroma_weight_l1[64][2];
    int32_t chroma_offset_l1[64][2];
};

// Parallel arrays: slot i across all three is one command. Commands 0 and 1 use the picture number
// difference, 2 uses the long-term number, and 3 ends the list and takes a slot of its own.
struct reorder_list {
    int32_t reordering_of_pic_nums_idc[64];
    int32_t abs_diff_pic_num_minus1[64];
    int32_t long_term_pic_num[64];
};

struct ref_pic_list_reordering {
    int32_t ref_pic_list_reordering_flag_l0;
    reorder_list reorder_l0;
    int32_t ref_pic_list_reordering_flag_l1;
    reorder_list reorder_l1;
};

// IDR pictures use the first two flags. Other reference pictures use the adaptive flag and, when
// it is set, the command arrays, where slot i of each belongs to command i and operation 0 ends
// the list.
struct dec_ref_pic_marking {
    int32_t no_output_of_prior_pics_flag;
    int32_t long_term_reference_flag;
    int32_t adaptive_ref_pic_marking_mode_flag;
    int32_t memory_management_control_operation[64];
    int32_t difference_of_pic_nums_minus1[64];
    int32_t long_term_pic_num[64];
    int32_t long_term_frame_idx[64];
    int32_t max_long_term_frame_idx_plus1[64];
};

struct slice_header {
    int32_t first_mb_in_slice;
    // Holds the coded value, 0 to 9. Reduce it with reduced_slice_type before comparing kinds: 7
    // and 2 both come out as 2.
    int32_t slice_type;
    int32_t pic_parameter_set_id;
    int32_t colour_plane_id;
    // Coded in log2_max_frame_num_minus4 + 4 bits, so the SPS must be known before this field can
    // be read.
    int32_t frame_num;
    int32_t field_pic_flag;
    int32_t bottom_field_flag;
    int32_t idr_pic_id;
    int32_t pic_order_cnt_lsb;
    int32_t delta_pic_order_cnt_bottom;
    int32_t delta_pic_order_cnt[2];
    int32_t redundant_pic_cnt;
    int32_t direct_spatial_mv_pred_flag;
    int32_t num_ref_idx_active_override_flag;
    int32_t num_ref_idx_l0_active_minus1;
    int32_t num_ref_idx_l1_active_minus1;
    int32_t cabac_init_idc;
    int32_t slice_qp_delta;
    int32_t sp_for_switch_flag;
    int32_t slice_qs_delta;
    int32_t disable_deblocking_filter_idc;
    // Both filter offsets are stored halved: 3 here stands for an offset of 6.
    int32_t slice_alpha_c0_offset_div2;
    int32_t slice_beta_offset_div2;
    int32_t slice_group_change_cycle;
    pred_weight_table pwt;
    ref_pic_list_reordering rplr;
    dec_ref_pic_marking drpm;
};

struct svc_slice_header_ext {
    uint8_t base_pred_weight_table_flag;
    uint8_t store_ref_base_pic_flag;
    // Combines two layer numbers as dependency_id * 16 + quality_id: dependency 1 with quality 2
    // gives 18.
    uint32_t ref_layer_dq_id;
    uint32_t disable_inter_layer_deblocking_filter_idc;
    int32_t inter_layer_slice_alpha_c0_offset_div2;
    int32_t inter_layer_slice_beta_offset_div2;
    uint8_t constrained_intra_resampling_flag;
    uint8_t ref_layer_chroma_phase_x_plus1_flag;
    uint8_t ref_layer_chroma_phase_y_plus1;
    int32_t scaled_ref_layer_left_offset;
    int32_t scaled_ref_layer_top_offset;
    int32_t scaled_ref_layer_right_offset;
    int32_t scaled_ref_layer_bottom_offset;
    uint8_t slice_skip_flag;
    uint32_t num_mbs_in_slice_minus1;
    uint8_t adaptive_base_mode_flag;
    uint8_t default_base_mode_flag;
    uint8_t adaptive_motion_prediction_flag;
    uint8_t default_motion_prediction_flag;
    uint8_t adaptive_residual_prediction_flag;
    uint8_t default_residual_prediction_flag;
    uint8_t tcoeff_level_prediction_flag;
    uint8_t scan_idx_start;
    uint8_t scan_idx_end;
};

// Slice data kept unchanged behind the header. `length` bytes start on the
// first byte boundary after the header; the 0 to 7 bits between the header's
// end and that boundary are kept beside them (`skipped_bits` of them, value
// `skipped_value`), so a slice whose header changes length can be put
// together again.
struct slice_payload {
    // Counts whole bytes only; the loose bits before them are counted in `skipped_bits`.
    int32_t length = 0;
    uint8_t* bytes = nullptr;
    // A header that ends 3 bits into a byte leaves 5 bits here, and `skipped_value` is then 0 to
    // 31.
    int32_t skipped_bits = 0;
    uint32_t skipped_value = 0;
    ~slice_payload();
    void clear();
};

// A forward declaration is enough because the functions below take the context by pointer or
// reference.
struct h264_context;
void parse_slice_layer(h264_context* h, bit_stream* b);
void emit_slice_layer(h264_context* h, bit_stream* b);
void dump_slice_layer(h264_context* h, bit_stream* b);
void parse_slice_header(h264_context* h, bit_stream* b);
void emit_slice_header(h264_context* h, bit_stream* b);
void dump_slice_header(h264_context* h, bit_stream* b);
void parse_ref_pic_list_reordering(h264_context* h, bit_stream* b);
void emit_ref_pic_list_reordering(h264_context* h, bit_stream* b);
void dump_ref_pic_list_reordering(h264_context* h, bit_stream* b);
void parse_pred_weight_table(h264_context* h, bit_stream* b);
void emit_pred_weight_table(h264_context* h, bit_stream* b);
void dump_pred_weight_table(h264_context* h, bit_stream* b);
void parse_dec_ref_pic_marking(h264_context* h, bit_stream* b);
void emit_dec_ref_pic_marking(h264_context* h, bit_stream* b);
void dump_dec_ref_pic_marking(h264_context* h, bit_stream* b);
void parse_slice_trailing_bits(h264_context* h, bit_stream* b);
void emit_slice_trailing_bits(h264_context* h, bit_stream* b);
void dump_slice_trailing_bits(h264_context* h, bit_stream* b);
void parse_slice_header_in_scalable_extension(h264_context* h, bit_stream* b);
void emit_slice_header_in_scalable_extension(h264_context* h, bit_stream* b);
void dump_slice_header_in_scalable_extension(h264_context* h, bit_stream* b);

// Declared without a body, so each Op type that slice_layer_dispatch is used with needs an
// instantiation where the body is defined, or linking fails.
template <class Op>
void slice_layer_syntax(Op& op, h264_context& h);
