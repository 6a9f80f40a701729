/*
 * Walks the boxes of a fragment from moof to traf to tfhd and trun, and tests one bit in the flags
 * of the first sample. The flags come from the trun's first-sample field, else from its first
 * sample entry, else from the tfhd default. Where none of them can be read, the answer is true.
 */
#include "net/fmp4_key_fragment.h"

namespace {

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool is_type(const uint8_t* box, const char* t) {
    return box[4] == t[0] && box[5] == t[1] && box[6] == t[2] && box[7] == t[3];
}

// The child box of the given type inside [begin, end), or null.
const uint8_t* find_child(const uint8_t* begin, const uint8_t* end, const char* type, uint64_t& size) {
    const uint8_t* p = begin;
    while (end - p >= 8) {
        uint64_t n = be32(p);
        // A size of 0 would keep the loop on the same box forever. The special MP4 sizes 0 (to the
        // end) and 1 (64-bit size) therefore end the search too.
        if (n < 8 || n > static_cast<uint64_t>(end - p)) return nullptr;
        if (is_type(p, type)) {
            size = n;
            return p;
        }
        p += n;
    }
    return nullptr;
}

constexpr uint32_t sample_is_non_sync = 0x00010000;

}  // namespace

bool fmp4_fragment_starts_with_sync(const uint8_t* bytes, uint64_t length) {
    if (!bytes || length < 8 || !is_type(bytes, "moof")) return true;
    uint64_t moof_size = be32(bytes);
    if (moof_size < 8 || moof_size > length) return true;
    const uint8_t* moof_end = bytes + moof_size;
    uint64_t traf_size = 0;
    const uint8_t* traf = find_child(bytes + 8, moof_end, "traf", traf_size);
    if (!traf) return true;
    const uint8_t* traf_end = traf + traf_size;

    bool have_default = false;
    uint32_t default_flags = 0;
    uint64_t tfhd_size = 0;
    if (const uint8_t* tfhd = find_child(traf + 8, traf_end, "tfhd", tfhd_size)) {
        const uint8_t* end = tfhd + tfhd_size;
        // 8 bytes of box header, 4 of version and flags and 4 of track_ID.
        if (tfhd_size >= 16) {
            uint32_t flags = be32(tfhd + 8) & 0xffffff;
            const uint8_t* p = tfhd + 16;  // after version/flags and track_ID
            // Optional fields are stored in this order, each present only when its bit is set:
            // with flags 0x28 the default flags lie at offset 20, behind the 4-byte duration.
            if (flags & 0x1) p += 8;       // base_data_offset
            if (flags & 0x2) p += 4;       // sample_description_index
            if (flags & 0x8) p += 4;       // default_sample_duration
            if (flags & 0x10) p += 4;      // default_sample_size
            if ((flags & 0x20) && end - p >= 4) {
                default_flags = be32(p);
                have_default = true;
            }
        }
    }

    uint64_t trun_size = 0;
    const uint8_t* trun = find_child(traf + 8, traf_end, "trun", trun_size);
    if (!trun || trun_size < 16) return !have_default || !(default_flags & sample_is_non_sync);
    const uint8_t* end = trun + trun_size;
    uint32_t flags = be32(trun + 8) & 0xffffff;
    if (be32(trun + 12) == 0) return true;  // no samples
    const uint8_t* p = trun + 16;
    if (flags & 0x1) p += 4;  // data_offset
    // This field replaces the flags of the first sample, so it is tested before the sample entries
    // and the default.
    if (flags & 0x4) {
        if (end - p < 4) return true;
        return !(be32(p) & sample_is_non_sync);
    }
    // Only the first entry matters; its duration and size come before its flags.
    if (flags & 0x400) {
        if (flags & 0x100) p += 4;  // sample_duration
        if (flags & 0x200) p += 4;  // sample_size
        if (end - p < 4) return true;
        return !(be32(p) & sample_is_non_sync);
    }
    return !have_default || !(default_flags & sample_is_non_sync);
}
