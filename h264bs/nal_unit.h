// NAL units: Annex B framing, emulation prevention, the NAL unit header with
// its SVC extension, the prefix NAL unit, and the three NAL unit operations.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "h264bs/bit_stream.h"

struct nal_unit_header_svc_extension {
    uint8_t idr_flag;
    uint8_t priority_id;
    uint8_t no_inter_layer_pred_flag;
    uint8_t dependency_id;
    uint8_t quality_id;
    uint8_t temporal_id;
    uint8_t use_ref_base_pic_flag;
    uint8_t discardable_flag;
    uint8_t output_flag;
    uint8_t reserved_three_2bits;
};

struct prefix_nal_unit_svc {
    uint8_t store_ref_base_pic_flag;
    uint8_t additional_prefix_nal_unit_extension_flag;
    uint8_t additional_prefix_nal_unit_extension_data_flag;
    // Decoded reference base picture marking: one operation is kept.
    uint8_t adaptive_ref_base_pic_marking_mode_flag;
    uint32_t memory_management_base_control_operation;
    uint32_t difference_of_base_pic_nums_minus1;
    uint32_t long_term_base_pic_num;
};

struct nal_unit {
    int32_t forbidden_zero_bit;
    int32_t nal_ref_idc;
    int32_t nal_unit_type;
    uint8_t svc_extension_flag;
    uint8_t avc_3d_extension_flag;
    nal_unit_header_svc_extension nal_svc_ext;
    prefix_nal_unit_svc prefix_nal_svc;
};

struct h264_context;

// Finds the next start code and the unit after it: the unit's length, 0 when
// there is no start code, -1 when the unit runs to the end of the bytes.
int find_start_code(const uint8_t* buf, int size, int* nal_start, int* nal_end);
int unescape_rbsp(const uint8_t* nal, int* nal_size, uint8_t* rbsp, int* rbsp_size);
int escape_rbsp(const uint8_t* rbsp, int rbsp_size, uint8_t* nal, int* nal_size);
// Zeroed room for the unescaped payload of a unit that must fit in
// `nal_size` escaped bytes (three of every four); null when it cannot be had.
std::unique_ptr<uint8_t[]> rbsp_emit_buffer(int nal_size, size_t& room);
int peek_nal_unit_type(h264_context* h, const uint8_t* buf, int size);
// Bytes consumed (header byte first, no start code), or -1.
int parse_nal_unit(h264_context* h, const uint8_t* buf, int size);
int dump_nal_unit(h264_context* h, const uint8_t* buf, int size);
// Writes 0x00 and the escaped unit; bytes written, or -1.
int emit_nal_unit(h264_context* h, uint8_t* buf, int size);

void parse_nal_unit_header_svc_extension(nal_unit_header_svc_extension* e, bit_stream* b);
void emit_nal_unit_header_svc_extension(nal_unit_header_svc_extension* e, bit_stream* b);
void dump_nal_unit_header_svc_extension(nal_unit_header_svc_extension* e, bit_stream* b);
void parse_prefix_nal_unit_svc(nal_unit* n, bit_stream* b);
void emit_prefix_nal_unit_svc(nal_unit* n, bit_stream* b);
void dump_prefix_nal_unit_svc(nal_unit* n, bit_stream* b);
void parse_prefix_nal_unit_rbsp(nal_unit* n, bit_stream* b);
void emit_prefix_nal_unit_rbsp(nal_unit* n, bit_stream* b);
void dump_prefix_nal_unit_rbsp(nal_unit* n, bit_stream* b);
void parse_dec_ref_base_pic_marking(h264_context* h, bit_stream* b);
void emit_dec_ref_base_pic_marking(h264_context* h, bit_stream* b);
void dump_dec_ref_base_pic_marking(h264_context* h, bit_stream* b);

template <class Op>
void dec_ref_base_pic_marking_syntax(Op& op, nal_unit& n);
// The NAL unit header with its SVC extension.
template <class Op>
void nal_header_syntax(Op& op, nal_unit& n);
