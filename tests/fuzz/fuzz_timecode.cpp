// insert_timecode_sei (both codecs, every key value, the channel records
// kept across inputs), rewrite_sps, find_nal_of_type and find_start_code on
// arbitrary bytes.
#include <cstring>

#include "h264bs/timecode_sei.h"
#include "tests/fuzz/fuzz_common.h"

namespace {
// A constant clock makes the timecode depend on the input alone, so a failing input can be
// replayed.
time_t fixed() { return 1797599142; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet();
    set_timecode_clock(fixed);
    if (size < 2 || size > (1u << 22)) return 0;
    // One byte picks the case: bits 0-1 the channel, bits 2-3 the codec, bits 4-5 the key value.
    // 0x17 gives channel -1, codec 265 and key 1.
    const uint8_t mode = data[0];
    const int channel = (mode & 3) == 3 ? -1 : mode & 3;  // 0, 1, 2 and -1
    const int codec = (mode & 4) ? 265 : ((mode & 8) ? 7 : 96);
    const int key = (mode >> 4) % 4;
    std::vector<uint8_t> picture = exact_copy(data + 1, static_cast<int>(size - 1));
    const int32_t n = static_cast<int32_t>(picture.size());
    tuft::buffer out;
    const int r = insert_timecode_sei(channel, codec, key, picture.data(), n, &out);
    if (r == 0) FUZZ_CHECK(out.length <= static_cast<uint64_t>(n) + 18);
    std::vector<uint8_t> sps = exact_copy(data + 1, static_cast<int>(size - 1));
    std::vector<uint8_t> before = sps;
    // A rewrite that reports failure must leave every byte as it was.
    if (rewrite_sps(sps.data(), n) != 0) FUZZ_CHECK(sps == before);
    patch_sps(96, sps.data(), n);
    // The start position, 0 to 7, can lie past the end of a very short picture.
    int32_t pos = data[1] % 8, len = 0;
    const int type = data[size - 1] & 63;
    const int t = find_nal_of_type(codec, picture.data(), n, type, &pos, &len);
    // A hit must lie wholly inside the picture.
    if (t >= 0) FUZZ_CHECK(pos >= 0 && len >= 5 && pos + len <= n);
    int s = 0, e = 0;
    const int f = find_start_code(picture.data(), n, &s, &e);
    FUZZ_CHECK(f == 0 || (s >= 0 && s <= e && e <= n));
    return 0;
}
