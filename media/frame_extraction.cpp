#include "media/frame_extraction.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

constexpr int codec_h264 = 96;
constexpr int codec_h265 = 265;

// Start of a start code and the byte after its 01; -1 when none is complete.
int find_start_code(const uint8_t* data, uint32_t size, uint32_t* header) {
    uint32_t i = 0;
    while (i + 2 < size) {
        if (data[i] != 0 || data[i + 1] != 0) {
            ++i;
            continue;
        }
        // i is the first of at least two zeros and j stops at the first non-zero byte, so j - i is
        // the number of zeros.
        uint32_t j = i + 2;
        while (j < size && data[j] == 0) ++j;
        // The byte after the 01 must exist too, because the callers read the NAL header there.
        if (j + 1 < size && data[j] == 1) {
            *header = j + 1;
            // At most three zeros belong to the start code: 00 00 00 00 01 at i = 0 gives j = 4
            // and returns 1, while 00 00 01 gives j = 2 and returns 0.
            return static_cast<int>(j - i >= 3 ? j - 3 : j - 2);
        }
        if (j >= size) return -1;
        i = j;
    }
    return -1;
}

// The two bounds are tested apart because offset plus length may pass the end: in a 100-byte ring,
// offset 90 with length 20 is valid and wraps.
bool section_inside(uint32_t size, const AL_TStreamSection& s) { return s.uOffset <= size && s.uLength <= size; }

}  // namespace

int find_h264_start_code(const uint8_t* data, uint32_t size, int* nal_type) {
    uint32_t header = 0;
    int pos = find_start_code(data, size, &header);
    // nal_type is written only when a start code was found; a header byte of 0x67 gives 7.
    if (pos >= 0 && nal_type) *nal_type = data[header] & 0x1f;
    return pos;
}

int find_h265_start_code(const uint8_t* data, uint32_t size, int* nal_type) {
    uint32_t header = 0;
    int pos = find_start_code(data, size, &header);
    // H.265 keeps the type in bits 1 to 6 of the first header byte, so 0x40 gives 32.
    if (pos >= 0 && nal_type) *nal_type = (data[header] >> 1) & 0x3f;
    return pos;
}

bool append_stream_section(const uint8_t* data, uint32_t size, const AL_TStreamSection& s, tuft::buffer& frame) {
    if (s.uLength == 0) return true;
    if (!section_inside(size, s)) return false;
    // With size 100, offset 90 and length 20, to_end is 10: ten bytes come from the end of the
    // ring and the other ten from its start.
    uint32_t to_end = size - s.uOffset;
    if (to_end < s.uLength)
        return frame.append(data + s.uOffset, to_end) && frame.append(data, s.uLength - to_end);
    return frame.append(data + s.uOffset, s.uLength);
}

bool fill_section_filler_data(uint8_t* data, uint32_t size, const AL_TStreamSection& s) {
    if (s.uLength < 5 || size == 0 || !section_inside(size, s)) return false;
    // The 64-bit sum cannot wrap before the modulo, which finds the last byte even when the
    // section continues at the start of the ring.
    if (data[(static_cast<uint64_t>(s.uOffset) + s.uLength - 1) % size] != 0x80) return false;
    // The payload (all but the last byte) as at most two runs of the ring.
    uint32_t payload = s.uLength - 1;
    uint32_t first_run = std::min(payload, size - s.uOffset);
    uint8_t* runs[2] = {data + s.uOffset, data};
    uint32_t lengths[2] = {first_run, payload - first_run};
    bool filling = false;
    for (int r = 0; r < 2; ++r) {
        uint8_t* p = runs[r];
        uint32_t n = lengths[r];
        // The search for the first 0xFF carries on into the second run if the first has none; once
        // found, the second run is filled from its start. A payload without any 0xFF stays
        // unchanged and still counts as success.
        if (!filling) {
            auto* ff = static_cast<uint8_t*>(memchr(p, 0xff, n));
            if (!ff) continue;
            filling = true;
            n -= static_cast<uint32_t>(ff - p);
            p = ff;
        }
        memset(p, 0xff, n);
    }
    return true;
}

void extract_parameter_sets(const uint8_t* data, uint32_t size, int codec, int stream, frame_queue& queue) {
    int first_type, last_type;
    int (*find)(const uint8_t*, uint32_t, int*);
    if (codec == codec_h264) {
        first_type = 7;  // sequence parameter set
        last_type = 5;   // IDR slice
        find = find_h264_start_code;
    } else if (codec == codec_h265) {
        first_type = 32;  // video parameter set
        last_type = 20;   // IDR_N_LP
        find = find_h265_start_code;
    } else {
        return;
    }
    int64_t first = -1;
    uint32_t from = 0;
    while (from < size) {
        int type = -1;
        int rel = find(data + from, size - from, &type);
        if (rel < 0) return;
        uint32_t pos = from + static_cast<uint32_t>(rel);
        // A later match replaces an earlier one, so the copy starts at the last set before the IDR
        // slice and takes in whatever NAL units lie between.
        if (type == first_type) first = pos;
        if (type == last_type) {
            if (first >= 0)
                queue.push_video_frame_copy(stream, codec, data + first, pos - static_cast<uint32_t>(first),
                                            frame_key_parameter_sets);
            return;
        }
        // Steps past the start code just found: for a four-byte code this lands on its 01, where
        // no new match can begin.
        from = pos + 3;
    }
}

void queue_encoded_stream(int stream, int codec, int picture_type, AL_TBuffer* stream_buffer, frame_queue& queue,
                          int64_t captured_us) {
    if (!stream_buffer) return;
    auto* meta = reinterpret_cast<AL_TStreamMetaData*>(AL_Buffer_GetMetaData(stream_buffer, AL_META_TYPE_STREAM));
    uint8_t* data = AL_Buffer_GetData(stream_buffer);
    size_t whole = AL_Buffer_GetSize(stream_buffer);
    if (!meta || !data || whole > UINT32_MAX || (meta->uNumSection && !meta->pSections)) {
        printf("stream %d: encoded picture without stream sections dropped\n", stream);
        return;
    }
    uint32_t size = static_cast<uint32_t>(whole);

    tuft::shared_buffer frame;
    // One allocation for the whole picture: each byte is copied once.
    uint64_t total = 0;
    for (uint16_t i = 0; i < meta->uNumSection; ++i) total += meta->pSections[i].uLength;
    frame.buf->reserve(total);
    for (uint16_t i = 0; i < meta->uNumSection; ++i) {
        const AL_TStreamSection& s = meta->pSections[i];
        // Filler has to be written before the append below, which copies the section's bytes as
        // they stand.
        if ((s.uFlags & AL_SECTION_FILLER_FLAG) && !fill_section_filler_data(data, size, s)) {
            printf("stream %d: malformed filler section %u (offset %u, length %u), picture dropped\n", stream,
                   static_cast<unsigned>(i), s.uOffset, s.uLength);
            return;
        }
        if (!section_inside(size, s)) {
            printf("stream %d: section %u (offset %u, length %u) outside its %u-byte buffer, picture dropped\n",
                   stream, static_cast<unsigned>(i), s.uOffset, s.uLength, size);
            return;
        }
        // The buffer reports a failed allocation itself.
        if (!append_stream_section(data, size, s, *frame.buf)) return;
    }
    frame.channel = stream;
    frame.type = codec;
    if (picture_type == AL_SLICE_I) {
        // Pushed before the picture itself, so the parameter-set frame carries the pts of the
        // stream's previous picture.
        extract_parameter_sets(frame.data(), static_cast<uint32_t>(frame.size()), codec, stream, queue);
        frame.key = frame_key_idr;
    } else {
        frame.key = frame_key_picture;
    }
    queue.push_video_frame(frame, captured_us);
}
