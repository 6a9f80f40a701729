/*
 * Packs one coded frame into a linked chain of PES packets. es_to_pes first puts codec
 * configuration in front of key pictures and a delimiter in front of H.264 frames, then cuts the
 * bytes into payloads and has write_header build the header for each. Times arrive in microseconds
 * and go out as 90 kHz timestamps in the first packet. The frame block is consumed: its bytes are
 * copied into new blocks and it is released at the end.
 */
#include "outputs/tsmux/pes.h"

#include <assert.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t k_access_unit_delimiter[6] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xe0};

// 1,000,000 us gives 90,000 ticks. Times below 1, and those that round down to zero such as 11 us,
// yield 0, which es_to_pes reads as "no timestamp".
int64_t to_90khz(int64_t us) { return us < 1 ? 0 : us * 9 / 100; }

// Spreads 33 bits over five bytes as 3, 15 and 15 bits, each group closed by a marker bit of 1,
// with `prefix` in the top four bits. With prefix 2, t = 90000 becomes 21 00 05 bf 21.
void put_timestamp(uint8_t* p, int prefix, int64_t t) {
    const uint64_t v = static_cast<uint64_t>(t) & ((uint64_t{1} << 33) - 1);
    p[0] = static_cast<uint8_t>(prefix << 4 | ((v >> 29) & 0x0e) | 0x01);
    p[1] = static_cast<uint8_t>(v >> 22);
    p[2] = static_cast<uint8_t>(((v >> 14) & 0xfe) | 0x01);
    p[3] = static_cast<uint8_t>(v >> 7);
    p[4] = static_cast<uint8_t>(((v << 1) & 0xfe) | 0x01);
}

// True when the H.264 frame needs an access-unit delimiter in front: its
// first NAL unit (with a whole header to read) is not one already.
bool needs_delimiter(const uint8_t* p, size_t n) {
    // The three-byte pattern also matches the tail of a four-byte start code, so both forms are
    // found. Data without any start code gets no delimiter.
    for (size_t i = 0; i + 3 <= n; ++i) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            const size_t nal = i + 3;
            if (n - nal < 4) return false;  // short data: left as it is
            return (p[nal] & 0x1f) != 9;
        }
    }
    return false;
}

// Header of one PES packet into `h`; its size.
size_t write_header(uint8_t* h, int stream_id, bool mpeg2, bool data_alignment, int header_length, size_t payload,
                    bool with_pts, bool with_dts, int64_t pts, int64_t dts) {
    // A two-byte id such as 0xfd60 is split: 0xfd goes into the stream_id byte and 0x60 into the
    // PES extension written further down.
    const bool extended = stream_id > 0xff;
    h[0] = 0;
    h[1] = 0;
    h[2] = 1;
    h[3] = static_cast<uint8_t>(extended ? stream_id >> 8 : stream_id);
    if (!mpeg2) {
        // MPEG-1 form: stuffing, then the timestamps or 0x0f.
        size_t at = 6;
        const int need = with_pts ? (with_dts ? 10 : 5) : 1;
        for (int i = need; i < header_length; ++i) h[at++] = 0xff;
        if (with_pts && with_dts) {
            put_timestamp(h + at, 3, pts);
            put_timestamp(h + at + 5, 1, dts);
            at += 10;
        } else if (with_pts) {
            put_timestamp(h + at, 2, pts);
            at += 5;
        } else {
            h[at++] = 0x0f;
        }
        // The length field counts what follows it, hence minus the 6 bytes before that point. A
        // value that does not fit 16 bits is written as 0.
        const size_t len = payload + at - 6;
        h[4] = static_cast<uint8_t>(len > 0xffff ? 0 : len >> 8);
        h[5] = static_cast<uint8_t>(len > 0xffff ? 0 : len);
        return at;
    }
    int needed = with_pts ? (with_dts ? 10 : 5) : 0;
    if (extended) needed += 3;
    // A request longer than needed is met with 0xff stuffing: header_length 36 with one PTS gives
    // 5 timestamp bytes, 31 stuffing bytes and a 45-byte header in total.
    const int hdl = std::max(header_length, needed);
    const size_t len = payload + 3 + static_cast<size_t>(hdl);
    // Length 0 means unbounded, which the standard permits for video in a transport stream.
    // es_to_pes lets only video exceed the limit.
    const bool unbounded = payload > static_cast<size_t>(k_pes_max_payload);
    h[4] = static_cast<uint8_t>(unbounded ? 0 : len >> 8);
    h[5] = static_cast<uint8_t>(unbounded ? 0 : len);
    h[6] = static_cast<uint8_t>(0x80 | (data_alignment ? 0x04 : 0));
    h[7] = static_cast<uint8_t>((with_pts ? (with_dts ? 0xc0 : 0x80) : 0) | (extended ? 0x01 : 0));
    h[8] = static_cast<uint8_t>(hdl);
    size_t at = 9;
    if (with_pts) {
        // The prefix tells the reader what follows: 2 for a PTS alone, 3 for a PTS with a DTS
        // after it, 1 for the DTS itself.
        put_timestamp(h + at, with_dts ? 3 : 2, pts);
        at += 5;
        if (with_dts) {
            put_timestamp(h + at, 1, dts);
            at += 5;
        }
    }
    if (extended) {
        h[at++] = 0x0f;  // PES_extension_flag_2 with the reserved bits
        h[at++] = 0x81;  // marker, extension field length 1
        h[at++] = static_cast<uint8_t>(stream_id & 0x7f);
    }
    while (at < 9 + static_cast<size_t>(hdl)) h[at++] = 0xff;
    return at;
}

}  // namespace

ts_block* es_to_pes(ts_block* frame, const es_format& format, int stream_id, bool mpeg2, bool data_alignment,
                    int header_length, int max_payload) {
    assert(header_length >= 0 && max_payload >= 0);
    if (!frame) return nullptr;
    // With NDEBUG the assert vanishes, so negative arguments still fall back to usable defaults
    // here.
    if (header_length < 0) header_length = 0;
    if (max_payload <= 0 || (format.category != es_video && max_payload > k_pes_max_payload))
        max_payload = k_pes_max_payload;

    const bool param_sets = format.codec == es_fourcc("h264") || format.codec == es_fourcc("mp4v") ||
                            format.codec == es_fourcc("hevc");
    if (param_sets && (frame->flags & block_flag_key) && !format.extra.empty()) {
        const size_t body = frame->length;
        frame = block_realloc(frame, static_cast<ptrdiff_t>(format.extra.size()), body);
        if (!frame) return nullptr;
        memcpy(frame->payload, format.extra.data(), format.extra.size());
    }
    // Done after the configuration was prepended, so that the delimiter lands ahead of the
    // parameter sets, at the very start of the access unit.
    if (format.codec == es_fourcc("h264") && needs_delimiter(frame->payload, frame->length)) {
        const size_t body = frame->length;
        frame = block_realloc(frame, sizeof k_access_unit_delimiter, body);
        if (!frame) return nullptr;
        memcpy(frame->payload, k_access_unit_delimiter, sizeof k_access_unit_delimiter);
    }

    const int64_t pts = to_90khz(frame->pts), dts = to_90khz(frame->dts);
    const bool video_not_mpgv = format.category == es_video && format.codec != es_fourcc("mpgv");
    const bool has_pts = pts > 0;
    // Equal stamps normally need just the PTS. Video other than "mpgv" carries both even then.
    const bool has_dts = has_pts && dts > 0 && (pts != dts || video_not_mpgv);

    const size_t total = frame->length;
    // Rounds up: 131,001 bytes at 65,500 make 3 packets. An empty frame still yields one packet
    // consisting of its header.
    const size_t pieces = total == 0 ? 1 : (total + static_cast<size_t>(max_payload) - 1) / static_cast<size_t>(max_payload);
    const int64_t share = frame->duration / static_cast<int64_t>(pieces);
    ts_block* first = nullptr;
    ts_block** link = &first;
    size_t at = 0;
    uint8_t header[64];
    for (size_t k = 0; k < pieces; ++k) {
        const size_t payload = std::min(total - at, static_cast<size_t>(max_payload));
        const bool stamp = k == 0;
        // The cap of 40 keeps the header within the 64-byte buffer, as 9 + 40 = 49 bytes at most.
        const size_t hs = write_header(header, stream_id, mpeg2, data_alignment, std::min(header_length, 40), payload,
                                       stamp && has_pts, stamp && has_dts, pts, dts);
        ts_block* pes = block_new(hs + payload);
        if (!pes) {
            block_chain_release(first);
            block_release(frame);
            return nullptr;
        }
        memcpy(pes->payload, header, hs);
        if (payload) memcpy(pes->payload + hs, frame->payload + at, payload);
        // Later packets lose the key flag, so that a key picture is recognised once, at its first
        // packet.
        pes->flags = k == 0 ? frame->flags : (frame->flags & ~block_flag_key) | block_flag_continuation;
        pes->pts = frame->pts;
        pes->dts = frame->dts + share * static_cast<int64_t>(k);
        pes->duration = share;
        at += payload;
        *link = pes;
        link = &pes->next;
    }
    block_release(frame);
    return first;
}
