// Helpers of the H.264 library tests: NAL units from the test writer,
// parse / emit / dump of one unit, and dump text.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h264bs/h264_context.h"
#include "h264bs/nal_unit.h"
#include "unit/h264bs/dump_capture.h"
#include "unit/h264bs/test_bit_writer.h"

struct h264_ctx {
    h264_context* h = h264_context_new();
    ~h264_ctx() { h264_context_free(h); }
    h264_context* operator->() { return h; }
    operator h264_context*() { return h; }
};

inline int parse_unit(h264_context* h, const std::vector<uint8_t>& nal) {
    return parse_nal_unit(h, nal.data(), static_cast<int>(nal.size()));
}

// The unit emitted from the context's records, without the leading 0x00;
// empty when the emit fails.
inline std::vector<uint8_t> emit_unit(h264_context* h, size_t room = 0) {
    std::vector<uint8_t> buf(room ? room : 4096, 0);
    const int n = emit_nal_unit(h, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) return {};
    return std::vector<uint8_t>(buf.begin() + 1, buf.begin() + n);
}

// The dump lines of one unit and dump_nal_unit's result.
inline std::vector<std::string> dump_lines(h264_context* h, const std::vector<uint8_t>& nal, int* result = nullptr) {
    dump_capture cap;
    const int r = dump_nal_unit(h, nal.data(), static_cast<int>(nal.size()));
    if (result) *result = r;
    return cap.lines();
}

inline std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The lines of a dump that carry `label` ("sps->vui.sar_width" ...), each as
// "position: label: value".
inline std::vector<std::string> lines_with(const std::vector<std::string>& lines, const std::string& label) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.find(" " + label + ": ") != std::string::npos) out.push_back(l);
    return out;
}

// Dump -> emit -> dump gives the same lines, and the emitted unit equals the
// input (`same_bytes`), in a context of its own after `prelude` units.
inline void expect_round_trip(const std::vector<std::vector<uint8_t>>& prelude, const std::vector<uint8_t>& nal,
                              bool same_bytes, const std::string& what) {
    h264_ctx a;
    for (const auto& p : prelude) ASSERT_GT(parse_unit(a, p), 0) << what;
    int r = 0;
    const auto first = dump_lines(a, nal, &r);
    ASSERT_EQ(r, static_cast<int>(nal.size())) << what;
    const std::vector<uint8_t> out = emit_unit(a);
    ASSERT_FALSE(out.empty()) << what;
    if (same_bytes) {
        EXPECT_EQ(out, nal) << what;
    }
    h264_ctx b;
    for (const auto& p : prelude) ASSERT_GT(parse_unit(b, p), 0) << what;
    const auto second = dump_lines(b, out, &r);
    EXPECT_EQ(r, static_cast<int>(out.size())) << what;
    EXPECT_EQ(join_lines(second), join_lines(first)) << what;
}
