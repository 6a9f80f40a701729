/*
 * Puts an SEI unit with local time and a picture count into encoded H.264 or H.265 pictures. Each
 * of two channels keeps its own SEI bytes, which are patched for each picture and copied with the
 * frame into the output buffer. A key picture resets the count and takes a fresh time; the
 * pictures after it repeat that time with a rising count. The channel records have no lock, so
 * calls for one channel must not overlap.
 */
#include "h264bs/timecode_sei.h"

#include <stdio.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "h264bs/h264_context.h"
#include "h264bs/nal_unit.h"

namespace {

// Copied into a channel's record and patched there, so these bytes stay constant. count_picture
// writes index 12 and set_time_fields 13 to 15; a change of layout must move those indices too.
const uint8_t h264_template[18] = {0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0x01, 0xC0, 0x01,
                                   0x07, 0x0C, 0x04, 0x1E, 0x51, 0x44, 0x08, 0x00, 0x80};
// Here the count uses indices 9 and 10 and the time 10 to 12, so byte 10 is shared and each writer
// must preserve the other's bits.
const uint8_t h265_template[15] = {0x00, 0x00, 0x00, 0x01, 0x4E, 0x01, 0x88, 0x06,
                                   0x60, 0x40, 0x08, 0x20, 0x84, 0x00, 0x80};

struct timecode_channel {
    std::vector<uint8_t> sei;
    // -1 marks a channel that has not been used, so its first picture loads a template.
    int codec = -1;
};

timecode_channel* channel_records() {
    static timecode_channel records[2];  // created once, thread-safe
    return records;
}

// Atomic, so the clock can be replaced while another thread stamps a picture.
std::atomic<timecode_clock> clock_source{nullptr};

time_t now() {
    // Loaded once, so the pointer tested is the pointer called even if it is replaced in between.
    const timecode_clock c = clock_source.load();
    return c ? c() : time(nullptr);
}

// Reads four bytes unchecked; callers must make sure that i + 3 is inside the data.
bool start_code_at(const uint8_t* b, int32_t i) { return b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1; }

// The first 4-byte start code at an offset from `from` to `last`, or -1;
// memchr finds the zero bytes that may begin one.
int32_t next_start_code(const uint8_t* b, int32_t from, int32_t last) {
    // After a miss the search moves on by one byte, so overlapping zeros are handled: in 00 00 00
    // 00 01 offset 0 fails and offset 1 matches. A `from` beyond `last` skips the loop and gives
    // -1.
    for (int32_t i = from; i <= last; ++i) {
        const void* zero = memchr(b + i, 0, static_cast<size_t>(last - i) + 1);
        if (!zero) return -1;
        i = static_cast<int32_t>(static_cast<const uint8_t*>(zero) - b);
        if (start_code_at(b, i)) return i;
    }
    return -1;
}

int nal_type_at(int codec, const uint8_t* b, int32_t i) {
    // The type sits in the byte after the start code: 0x67 & 0x1F is 7 for H.264, and 0x26 >> 1 is
    // 19 for H.265.
    return codec == 265 ? (b[i + 4] >> 1) & 0x3F : b[i + 4] & 0x1F;
}

void count_picture(timecode_channel& c, bool key) {
    std::vector<uint8_t>& t = c.sei;
    if (c.codec == 96) {
        // The count is one byte here, so 255 is followed by 0.
        t[12] = key ? 0 : static_cast<uint8_t>(t[12] + 1);
    } else if (c.codec == 265) {
        // 9-bit n_frames: four high bits in byte 9, five low bits in byte 10;
        // it wraps within its bits.
        unsigned n = ((t[9] & 0x0Fu) << 5) | (t[10] >> 3);
        n = key ? 0 : (n + 1) & 0x1FFu;
        // A carry crosses the bytes: 31 has 0 in the high bits and 31 in the low ones, and 32
        // turns byte 9 into 0x41 and clears the low five.
        t[9] = static_cast<uint8_t>(0x40 | (n >> 5));
        t[10] = static_cast<uint8_t>((t[10] & 0x07) | ((n & 0x1F) << 3));
    }
}

void set_time_fields(timecode_channel& c) {
    const time_t t = now();
    struct tm lt;
    // On failure the previous time fields remain and the picture is still written.
    if (!localtime_r(&t, &lt)) {
        puts("localtime failed!");
        return;
    }
    const unsigned h = static_cast<unsigned>(lt.tm_hour), m = static_cast<unsigned>(lt.tm_min),
                   s = static_cast<unsigned>(lt.tm_sec);
    std::vector<uint8_t>& b = c.sei;
    if (c.codec == 96) {
        // The fields straddle bytes. At 13:45:30, seconds 30 << 2 joined with 45 >> 4 give 0x7A,
        // the next byte is 0xD6, and the odd hour sets the top bit of byte 15.
        b[13] = static_cast<uint8_t>((s << 2 | m >> 4) & 0xFF);
        b[14] = static_cast<uint8_t>((m << 4 | h >> 1) & 0xFF);
        b[15] = (h & 1) ? 0x88 : 0x08;
    } else {
        // Keeps the upper five bits, which belong to the count. At 13:45:30 the low three bits
        // become 3 and the next bytes 0xD6 and 0xB4.
        b[10] = static_cast<uint8_t>((b[10] & 0xF8) | (s >> 3));
        b[11] = static_cast<uint8_t>((s << 5 | m >> 1) & 0xFF);
        b[12] = static_cast<uint8_t>((m << 7 | h << 2) & 0xFF);
    }
}

// Writes the parts into `out`, grown to exactly their size first.
int write_output(tuft::buffer* out, std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
    // The parts must not lie in the output's own storage, as memcpy needs separate ranges.
    size_t size = 0;
    for (const auto& p : parts) size += p.second;
    out->reserve(size);
    if (out->capacity < size) return -1;  // reserve printed why
    size_t at = 0;
    for (const auto& p : parts) {
        // An empty part may have a null pointer, which memcpy does not allow even for zero bytes.
        if (p.second) memcpy(out->data + at, p.first, p.second);
        at += p.second;
    }
    out->length = size;
    return 0;
}

}  // namespace

// Passing null returns to the system time.
void set_timecode_clock(timecode_clock clock) { clock_source.store(clock); }

// On entry *position is where to start; on success it is the unit's start code, and *nal_length
// counts that start code too. A result of -1 leaves both as they were.
int find_nal_of_type(int codec, const uint8_t* bytes, int32_t length, int type, int32_t* position,
                     int32_t* nal_length) {
    if (!bytes || !position || !nal_length || type <= 0) return -1;
    const int32_t from = *position;
    if (from < 0 || length - from < 6) return -1;
    // Leaves two bytes behind any start code found, so the type byte can be read: a length of 10
    // makes 4 the last offset.
    const int32_t last = length - 6;
    for (int32_t i = next_start_code(bytes, from, last); i >= 0; i = next_start_code(bytes, i + 1, last)) {
        if (nal_type_at(codec, bytes, i) != type) continue;
        // A unit runs to the next 4-byte start code or to the end of the data.
        const int32_t next = next_start_code(bytes, i + 4, last);
        *position = i;
        *nal_length = (next >= 0 ? next : length) - i;
        return type;
    }
    return -1;
}

// Sets pic_struct_present_flag in place. The copy into nal comes last, so a failure leaves the SPS
// unchanged.
int rewrite_sps(uint8_t* nal, int32_t length) {
    if (!nal || length < 6 || !start_code_at(nal, 0) || (nal[4] & 0x1F) != 7) {
        puts("rewrite_sps: not an SPS NAL unit");
        return -1;
    }
    std::unique_ptr<h264_context, void (*)(h264_context*)> h(h264_context_new(), h264_context_free);
    if (!h) return -1;
    const int unit = length - 4;
    if (parse_nal_unit(h.get(), nal + 4, unit) != unit) {
        puts("rewrite_sps: the SPS does not parse");
        return -1;
    }
    if (!h->sps.vui_parameters_present_flag) {
        puts("rewrite_sps: the SPS has no VUI");
        return -1;
    }
    std::vector<uint8_t> buf(2 * static_cast<size_t>(unit) + 16);
    // The record must give the unit back unchanged before anything is set,
    // so the rewrite can change nothing but the flag.
    int n = emit_nal_unit(h.get(), buf.data(), static_cast<int>(buf.size()));
    // The emitted unit starts one byte into the buffer: a 20-byte unit must give 21, with the
    // comparison starting at byte 1.
    if (n != unit + 1 || memcmp(buf.data() + 1, nal + 4, static_cast<size_t>(unit)) != 0) {
        puts("rewrite_sps: the SPS is not reproduced");
        return -1;
    }
    h->sps.vui.pic_struct_present_flag = 1;
    n = emit_nal_unit(h.get(), buf.data(), static_cast<int>(buf.size()));
    // A changed bit can add or remove an emulation prevention byte, and a different length would
    // not fit in place.
    if (n != unit + 1) {
        puts("rewrite_sps: the rewritten SPS changes length");
        return -1;
    }
    memcpy(nal + 4, buf.data() + 1, static_cast<size_t>(unit));
    return 0;
}

int patch_sps(int codec, uint8_t* nal, int32_t length) {
    if (codec == 96) rewrite_sps(nal, length);
    return -1;
}

int insert_timecode_sei(int channel, int codec, int key, uint8_t* frame, int32_t length, tuft::buffer* out) {
    if (key == 2 || channel < 0 || channel > 1) return -1;
    if (!frame || !out || length < 5) return -1;
    timecode_channel& c = channel_records()[channel];
    // A codec change also restarts the count, and the time stays the template's until the next key
    // picture.
    if (c.codec == -1 || c.codec != codec) {
        c.codec = codec;
        if (codec == 96) c.sei.assign(h264_template, h264_template + sizeof h264_template);
        if (codec == 265) c.sei.assign(h265_template, h265_template + sizeof h265_template);
    }
    count_picture(c, key == 1);
    const size_t picture = static_cast<size_t>(length);
    // Later pictures get the SEI in front of all their data, with no search.
    if (key == 0) {
        return write_output(out, {{c.sei.data(), c.sei.size()}, {frame, picture}});
    }
    if (key != 1 || (codec != 96 && codec != 265)) return -1;
    int32_t sei_pos = 0, sei_len = 0, idr_pos = 0, idr_len = 0;
    int sei_found;
    if (codec == 96) {
        int32_t sps_pos = 0, sps_len = 0;
        if (find_nal_of_type(codec, frame, length, 7, &sps_pos, &sps_len) < 0) {
            puts("not find sps");
            return -1;
        }
        // Same length in place, so offsets in the frame stay valid; a refused rewrite does not
        // stop the insertion.
        rewrite_sps(frame + sps_pos, sps_len);
        sei_found = find_nal_of_type(codec, frame, length, 6, &sei_pos, &sei_len);
        if (find_nal_of_type(codec, frame, length, 5, &idr_pos, &idr_len) < 0) {
            puts("not find idr");
            return -1;
        }
    } else {
        sei_found = find_nal_of_type(codec, frame, length, 39, &sei_pos, &sei_len);
        if (find_nal_of_type(codec, frame, length, 19, &idr_pos, &idr_len) < 0) {
            puts("not find idr");
            return -1;
        }
    }
    set_time_fields(c);
    // Everything of the picture is kept: the template replaces an SEI unit
    // found before the IDR slice, else it goes in front of the IDR slice.
    if (sei_found >= 0 && sei_pos < idr_pos) {
        // With an SEI at 40 of 20 bytes, bytes 0 to 39 are kept, the template follows, and copying
        // resumes at 60.
        const size_t after = static_cast<size_t>(sei_pos) + static_cast<size_t>(sei_len);
        return write_output(out, {{frame, static_cast<size_t>(sei_pos)},
                                  {c.sei.data(), c.sei.size()},
                                  {frame + after, picture - after}});
    }
    return write_output(out, {{frame, static_cast<size_t>(idr_pos)},
                              {c.sei.data(), c.sei.size()},
                              {frame + idr_pos, picture - static_cast<size_t>(idr_pos)}});
}
