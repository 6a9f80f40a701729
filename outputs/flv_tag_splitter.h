// Cuts the byte stream of an FLV output into what the HTTP FLV clients need:
// one header block (file header and the leading metadata and codec
// configuration tags, replayed to every late joiner) and then single tags.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>


// Kinds of the units handed on.
enum flv_unit_kind {
    flv_other_video = 0,
    flv_key_video = 1,
    flv_other_tag = 2,
    flv_header_block = 3,
};

// True for a tag that belongs in the header block: a script-data tag, an
// AVC/HEVC sequence header (also the enhanced-FLV sequence start), an AAC
// sequence header. `tag` holds the whole tag of `length` bytes.
bool flv_is_header_tag(const uint8_t* tag, uint64_t length);

class flv_tag_splitter {
public:
    // (bytes, length, kind) of every unit, in stream order.
    using sink = std::function<void(const uint8_t*, int, int)>;

    explicit flv_tag_splitter(sink out);

    void write(const uint8_t* bytes, int length);
    // A new FLV file follows: file header and header tags are taken again.
    void reset();

    // Bytes waiting for the rest of their tag.
    uint64_t pending() const { return pending_.size(); }

private:
    void take_tag(const uint8_t* tag, uint64_t length);

    sink out_;
    // The start of a tag that is not complete yet. Complete tags go out
    // straight from the written bytes; only a tag cut by the end of a write
    // is copied, once, and handed on from here when it is complete.
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> header_;  // file header, then the header tags
    bool header_sent_ = false;
};

// Splitter of each stream (0 and 1), made on first use; its units go to
// flv_fanout.
flv_tag_splitter& stream_flv_splitter(int stream);
