// Whether one moof+mdat fragment of a fragmented MP4 stream begins with a
// sync sample, so a new client can start decoding there.
#pragma once
#include <cstdint>

// True when the first sample of the fragment's first track is a sync sample,
// and also when the fragment does not say (a client then starts as before).
bool fmp4_fragment_starts_with_sync(const uint8_t* bytes, uint64_t length);
