#include "tools/h264tool/unit_ops.h"

#include "h264bs/h264_context.h"
#include "h264bs/nal_unit.h"
#include "h264bs/sei_nal_unit.h"

namespace {

bool is_sei(const uint8_t* unit, int size) { return size > 0 && (unit[0] & 31) == 6; }

}  // namespace

int dump_unit(h264_context* h, const uint8_t* unit, int size) {
    if (is_sei(unit, size)) return dump_sei_nal_unit(h, unit, size);
    return dump_nal_unit(h, unit, size);
}

int roundtrip_unit(h264_context* h, const uint8_t* unit, int size, uint8_t* out, int out_size) {
    if (is_sei(unit, size)) {
        if (parse_sei_nal_unit(h, unit, size) < 0) return -1;
        return emit_sei_nal_unit(h, out, out_size);
    }
    if (parse_nal_unit(h, unit, size) < 0) return -1;
    return emit_nal_unit(h, out, out_size);
}

bool next_unit(const uint8_t* data, int size, int pos, int* start, int* end) {
    if (pos >= size) return false;
    int s = 0, e = 0;
    // A length of 0 means no start code, or an empty unit: only the latter
    // has an end (behind its start code).
    if (find_start_code(data + pos, size - pos, &s, &e) == 0 && e == 0) return false;
    *start = pos + s;
    *end = pos + e;
    return true;
}
