// Cuts the byte stream of a fragmented-MP4 output into what the HTTP fMP4
// clients need: the initialization segment (kept for late joiners), then one
// moof and mdat pair per fragment.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>


enum fmp4_unit_kind {
    fmp4_fragment = 1,
    fmp4_init_segment = 3,
};

class fmp4_fragmenter {
public:
    // (bytes, length, kind) of every unit, in stream order.
    using sink = std::function<void(const uint8_t*, int, int)>;

    explicit fmp4_fragmenter(sink out);

    void write(const uint8_t* bytes, int length);
    // A new file follows: its initialization segment is taken again.
    void reset();

    const std::vector<uint8_t>& init_segment() const { return init_; }
    bool init_taken() const { return init_taken_; }
    uint64_t pending() const { return pending_.size(); }

private:
    // Hands on every complete fragment in the bytes; the count scanned.
    uint64_t scan(const uint8_t* data, uint64_t size);

    sink out_;
    bool init_taken_ = false;
    std::vector<uint8_t> init_;  // gathered, then the initialization segment
    // The start of a fragment that is not complete yet (complete ones go out
    // straight from the written bytes).
    std::vector<uint8_t> pending_;
};

// Fragmenter of each stream (0 and 1), made on first use; its units go to
// fmp4_fanout.
fmp4_fragmenter& stream_fmp4_fragmenter(int stream);
