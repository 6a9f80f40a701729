// The slice layer as the NAL unit operations call it.
#pragma once
#include "h264bs/h264_context.h"
#include "h264bs/syntax_op.h"

// False when slices are not handled (the unit is then refused).
template <class Op>
bool slice_layer_dispatch(Op& op, h264_context& h) {
    return false;
}
