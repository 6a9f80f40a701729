// The parsing context: the NAL unit being handled, the current parameter
// sets, the tables of all parameter sets received by id, and the current
// slice and SEI records. One thread at a time.
#pragma once
#include <cstddef>
#include <memory>
#include <new>

#include "h264bs/nal_unit.h"
#include "h264bs/pps.h"
#include "h264bs/sei.h"
#include "h264bs/slice_header.h"
#include "h264bs/sps.h"

// Entries are allocated when first stored; an entry never stored reads as
// zero, so a context costs kilobytes rather than megabytes.
template <class T, size_t N>
class h264_table {
public:
    static constexpr size_t size = N;
    const T& get(size_t id) const {
        static const T zero{};
        return id < N && entries_[id] ? *entries_[id] : zero;
    }
    bool has(size_t id) const { return id < N && entries_[id] != nullptr; }
    // False when the id is beyond the table or the entry cannot be had.
    bool store(size_t id, const T& v) {
        if (id >= N) return false;
        if (!entries_[id]) {
            entries_[id].reset(new (std::nothrow) T());
            if (!entries_[id]) return false;
        }
        *entries_[id] = v;
        return true;
    }

private:
    std::unique_ptr<T> entries_[N];
};

struct h264_context {
    nal_unit nal{};
    seq_parameter_set sps{};
    subset_seq_parameter_set sps_subset{};
    pic_parameter_set pps{};
    access_unit_delimiter aud{};
    sei_message* sei = nullptr;
    int32_t num_seis = 0;
    slice_header sh{};
    std::unique_ptr<svc_slice_header_ext> sh_svc_ext;
    std::unique_ptr<::slice_payload> slice_payload;
    h264_table<seq_parameter_set, 32> sps_table;
    h264_table<subset_seq_parameter_set, 64> sps_subset_table;
    h264_table<pic_parameter_set, 256> pps_table;
    sei_message** seis = nullptr;

    ~h264_context();
    // Frees the SEI messages of the last SEI unit.
    void clear_seis();
};

// A new context with every owned record allocated and zeroed, or null.
h264_context* h264_context_new();
void h264_context_free(h264_context* h);
