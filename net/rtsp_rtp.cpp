/*
 * Classifies packets by their header bytes, without decoding pictures or keeping state between
 * calls. rtp_starts_key_picture lets rtp_payload_range find the payload and passes it to the H.264
 * or H.265 test. That test looks at the NAL unit type of the payload itself, of the entries of an
 * aggregation packet, or of the unit that a first fragment begins.
 */
#include "net/rtsp_rtp.h"

bool rtsp_is_rtcp(const uint8_t* packet, int length) {
    if (length < 2) return false;
    // In an RTP packet this byte holds the marker bit and the payload type: type 96 with the
    // marker set is 224, outside both ranges.
    uint8_t b = packet[1];
    return (b >= 192 && b <= 195) || (b >= 200 && b <= 210);
}

bool rtp_payload_range(const uint8_t* packet, int length, int& begin, int& end) {
    if (length < 12 || (packet[0] >> 6) != 2) return false;
    // Each CSRC adds four bytes. With a first byte of 0x91 (version 2, extension, one CSRC) and an
    // extension of 2 words, at becomes 12 + 4 = 16 and then 16 + 4 + 8 = 28.
    int at = 12 + 4 * (packet[0] & 0x0F);
    if (packet[0] & 0x10) {  // header extension: 16-bit profile, 16-bit length in words
        if (at + 4 > length) return false;
        at += 4 + 4 * ((packet[at + 2] << 8) | packet[at + 3]);
    }
    int stop = length;
    if (packet[0] & 0x20) {  // padding: its count is the last byte
        stop -= packet[length - 1];
    }
    // An empty payload passes with begin equal to end; the key tests turn it down themselves. The
    // outputs are written on success only.
    if (at > stop) return false;
    begin = at;
    end = stop;
    return true;
}

namespace {

bool h264_key_type(int type) { return type == 5 || type == 7; }  // IDR slice, SPS
bool h265_key_type(int type) { return type == 19 || type == 20 || type == 32 || type == 33; }

// Entries of an aggregation packet: 16-bit size, then the NAL unit.
template <typename Test>
bool any_entry(const uint8_t* p, int at, int end, int header_bytes, Test key) {
    while (at + 2 + header_bytes <= end) {
        int size = (p[at] << 8) | p[at + 1];
        // A size that is too small or runs past the end stops the search, because the next entry
        // can no longer be located.
        if (size < header_bytes || at + 2 + size > end) return false;
        if (key(p + at + 2)) return true;
        at += 2 + size;
    }
    return false;
}

bool h264_starts_key(const uint8_t* p, int at, int end) {
    if (at >= end) return false;
    int type = p[at] & 0x1F;
    auto key = [](const uint8_t* nal) { return h264_key_type(nal[0] & 0x1F); };
    switch (type) {
        case 24:  // STAP-A
            return any_entry(p, at + 1, end, 1, key);
        case 25:  // STAP-B: decoding order number first
            return any_entry(p, at + 3, end, 1, key);
        case 28:  // FU-A
        case 29:  // FU-B
            // The second byte holds the start bit and the type of the split unit: 0x85 begins an
            // IDR slice, while 0x05 is a later piece of one and no place to start.
            return at + 1 < end && (p[at + 1] & 0x80) && h264_key_type(p[at + 1] & 0x1F);
        default:
            return h264_key_type(type);
    }
}

bool h265_starts_key(const uint8_t* p, int at, int end) {
    if (at + 2 > end) return false;
    // The H.265 NAL header is two bytes, with the type in bits 1 to 6 of the first: 0x26 gives 19.
    int type = (p[at] >> 1) & 0x3F;
    auto key = [](const uint8_t* nal) { return h265_key_type((nal[0] >> 1) & 0x3F); };
    switch (type) {
        case 48:  // aggregation packet
            return any_entry(p, at + 2, end, 2, key);
        case 49:  // fragmentation unit
            return at + 2 < end && (p[at + 2] & 0x80) && h265_key_type(p[at + 2] & 0x3F);
        default:
            return h265_key_type(type);
    }
}

}  // namespace

bool rtp_starts_key_picture(int codec, const uint8_t* packet, int length) {
    if (codec != 96 && codec != 265) return true;
    int begin, end;
    if (!rtp_payload_range(packet, length, begin, end)) return false;
    return codec == 96 ? h264_starts_key(packet, begin, end) : h265_starts_key(packet, begin, end);
}
