// The slice layer as the NAL unit operations call it.
#pragma once
#include "h264bs/h264_context.h"
#include "h264bs/slice_header.h"
#include "h264bs/syntax_op.h"

template <class Op>
bool slice_layer_dispatch(Op& op, h264_context& h) {
    slice_layer_syntax(op, h);
    return true;
}
