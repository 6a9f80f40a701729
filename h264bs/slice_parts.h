// The pieces the plain and the scalable slice headers share.
#pragma once
#include "h264bs/h264_context.h"
#include "h264bs/syntax_op.h"

// Slice types 5 to 9 name the same kinds as 0 to 4.
inline int reduced_slice_type(int32_t slice_type) { return slice_type > 4 ? slice_type - 5 : slice_type; }

// Copies the PPS the header names and its SPS (the subset SPS for scalable
// slices) into the current records; false (the header refused) for an SPS id
// beyond its table.
template <class Op>
bool activate_parameter_sets(Op& op, h264_context& h, bool subset);
template <class Op>
void picture_order_fields_syntax(Op& op, h264_context& h, const seq_parameter_set& sps);
template <class Op>
void ref_pic_list_reordering_syntax(Op& op, h264_context& h);
template <class Op>
void pred_weight_table_syntax(Op& op, h264_context& h);
template <class Op>
void dec_ref_pic_marking_syntax(Op& op, h264_context& h);
template <class Op>
void deblocking_and_slice_group_syntax(Op& op, h264_context& h, const seq_parameter_set& sps);
template <class Op>
void slice_header_in_scalable_extension_syntax(Op& op, h264_context& h);
