/*
 * Lays the NAL units of one coded picture into a stream buffer treated as a ring, and records each
 * piece as a section with its offset, length and flags. write_coded_picture first checks that
 * bytes and sections fit, then picks a start offset, copies the units one after another through
 * ring_write and closes with an optional filler unit. The last section carries the end-of-frame
 * flag. No state is kept between calls: the picture index passed in decides where a rotated
 * picture starts.
 */
#include "platform/vcu/stream_writer.h"

#include <algorithm>
#include <cstring>

namespace vcu_sim {
namespace {

// In AVC, types 7 and 8 are parameter sets and 6 is SEI; in HEVC, 32 to 34 are parameter sets and
// 39 is prefix SEI. Slices and other types get no flag.
uint32_t section_flags(AL_ECodec codec, int type) {
    if (codec == AL_CODEC_JPEG) return 0;  // the picture is one section
    if (codec == AL_CODEC_AVC) {
        if (type == 7 || type == 8) return AL_SECTION_CONFIG_FLAG;
        if (type == 6) return AL_SECTION_SEI_PREFIX_FLAG;
        return 0;
    }
    if (type >= 32 && type <= 34) return AL_SECTION_CONFIG_FLAG;
    if (type == 39) return AL_SECTION_SEI_PREFIX_FLAG;
    return 0;
}

// Needs len no larger than size. With size 100, pos 90 and len 25, 10 bytes go to offset 90 and
// the other 15 to offset 0.
void ring_write(uint8_t* data, uint32_t size, uint32_t pos, const uint8_t* src, uint32_t len) {
    pos %= size;
    uint32_t first = std::min(len, size - pos);
    memcpy(data + pos, src, first);
    if (len > first) memcpy(data, src + first, len - first);
}

}  // namespace

uint32_t stream_start_offset(uint64_t index, uint32_t size, uint32_t total, uint32_t first_section) {
    if (size == 0 || total >= size) return 0;
    switch (index % 4) {
        case 1:  // over the end in the middle of the picture (mostly inside a section)
            // With size 1000 and total 200 the picture starts at 900 and its second half continues
            // at 0.
            return size - std::max<uint32_t>(total / 2, 1);
        case 2:  // the first section ends exactly at the end of the buffer
            return first_section && first_section < size ? size - first_section : 0;
        case 3:  // anywhere, 32-byte aligned
            // Rounding down keeps the offset below size: index 3 with size 1000 gives 283, then
            // 256.
            return static_cast<uint32_t>((index * 2654435761ull) % size) & ~31u;
        default: return 0;
    }
}

bool write_coded_picture(AL_TBuffer* stream, const coded_picture& pic, uint64_t index, const stream_layout& layout) {
    auto* meta = reinterpret_cast<AL_TStreamMetaData*>(AL_Buffer_GetMetaData(stream, AL_META_TYPE_STREAM));
    if (!meta) return false;
    uint8_t* data = AL_Buffer_GetData(stream);
    uint32_t size = static_cast<uint32_t>(AL_Buffer_GetSize(stream));
    uint64_t coded = 0;
    for (const auto& n : pic.nals) coded += n.bytes.size();
    // Filler NAL: start code, header, at least one payload byte, trailing 0x80.
    uint32_t header = layout.codec == AL_CODEC_AVC ? 5 : 6;
    uint64_t filler = 0;
    // The gap must exceed header + 2 bytes, so that the head, the 0xFF and the trailing byte
    // written below never overlap.
    if (layout.pad_to > coded + header + 2) filler = layout.pad_to - coded;
    // Padding that would not fit is dropped instead of failing the picture.
    if (coded + filler > size) filler = 0;
    uint64_t total = coded + filler;
    size_t sections = pic.nals.size() + (filler ? 1 : 0);
    // Last exit before the buffer or its metadata changes, so a refused picture leaves both as
    // they were.
    if (total > size || sections > meta->uMaxNumSection) return false;

    AL_StreamMetaData_ClearAllSections(meta);
    uint32_t first = pic.nals.empty() ? 0 : static_cast<uint32_t>(pic.nals[0].bytes.size());
    uint32_t pos = layout.rotate ? stream_start_offset(index, size, static_cast<uint32_t>(total), first) : 0;
    for (const auto& n : pic.nals) {
        uint32_t len = static_cast<uint32_t>(n.bytes.size());
        if (len == 0) continue;
        ring_write(data, size, pos, n.bytes.data(), len);
        AL_StreamMetaData_AddSection(meta, pos % size, len, section_flags(layout.codec, n.type));
        pos = (pos + len) % size;
    }
    if (filler) {
        uint32_t len = static_cast<uint32_t>(filler);
        // The payload bytes are the reader's to write: only the start code,
        // the header, the first 0xFF and the trailing bits are written here.
        uint8_t head[6] = {0, 0, 0, 1, 0x0c, 0xff};
        if (layout.codec != AL_CODEC_AVC) {
            head[4] = 38 << 1;
            head[5] = 0x01;
        }
        ring_write(data, size, pos, head, header);
        uint8_t ff = 0xff;
        ring_write(data, size, pos + header, &ff, 1);
        for (uint32_t i = header + 1; i + 1 < len; ++i) data[(pos + i) % size] = 0x00;
        uint8_t trailing = 0x80;
        ring_write(data, size, pos + len - 1, &trailing, 1);
        AL_StreamMetaData_AddSection(meta, pos % size, len, AL_SECTION_FILLER_FLAG);
        pos = (pos + len) % size;
    }
    if (meta->uNumSection) meta->pSections[meta->uNumSection - 1].uFlags |= AL_SECTION_END_FRAME_FLAG;

    if (auto* p = reinterpret_cast<AL_TPictureMetaData*>(AL_Buffer_GetMetaData(stream, AL_META_TYPE_PICTURE))) {
        p->eType = pic.slice;
        p->bSkipped = false;
    }
    if (auto* r = reinterpret_cast<AL_TRateCtrlMetaData*>(AL_Buffer_GetMetaData(stream, AL_META_TYPE_RATE_CTRL))) {
        r->bFilled = true;
        // Counts the NAL bytes only, without the filler.
        r->tRateCtrlStats.uNumBytes = static_cast<uint32_t>(coded);
        r->tRateCtrlStats.uNumIntra = pic.slice == AL_SLICE_I ? 1 : 0;
        r->tRateCtrlStats.uNumSkip = 0;
        r->tRateCtrlStats.iMinQP = pic.qp;
        r->tRateCtrlStats.iMaxQP = pic.qp;
    }
    return true;
}

}  // namespace vcu_sim
