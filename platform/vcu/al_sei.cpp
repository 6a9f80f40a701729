/*
 * Builds one SEI NAL unit in memory, then copies it into the stream ring right behind the last
 * section and registers it there. The room is checked before the first byte is copied, so a
 * message that is too large leaves the ring untouched.
 */
#include <vector>

#include "platform/vcu/al_encoder.h"

int AL_WriteSeiSection(AL_ECodec eCodec, AL_TBuffer* pStream, bool bPrefix, int iPayloadType,
                       const uint8_t* pPayload, int iPayloadSize) {
    if (!pStream || iPayloadType < 0 || iPayloadSize < 0 || (iPayloadSize > 0 && !pPayload)) return -1;
    auto* meta = reinterpret_cast<AL_TStreamMetaData*>(AL_Buffer_GetMetaData(pStream, AL_META_TYPE_STREAM));
    if (!meta || meta->uNumSection >= meta->uMaxNumSection) return -1;

    std::vector<uint8_t> rbsp;
    // Type and size are each written as 255 bytes closed by one below 255: 300 becomes 255, 45 and
    // exactly 255 becomes 255, 0.
    for (int t = iPayloadType; ; t -= 255) {
        rbsp.push_back(static_cast<uint8_t>(t >= 255 ? 255 : t));
        if (t < 255) break;
    }
    for (int n = iPayloadSize; ; n -= 255) {
        rbsp.push_back(static_cast<uint8_t>(n >= 255 ? 255 : n));
        if (n < 255) break;
    }
    rbsp.insert(rbsp.end(), pPayload, pPayload + iPayloadSize);
    rbsp.push_back(0x80);  // rbsp trailing bits

    std::vector<uint8_t> nal = {0, 0, 0, 1};
    if (eCodec == AL_CODEC_AVC) {
        nal.push_back(0x06);
    } else {
        nal.push_back(static_cast<uint8_t>((bPrefix ? 39 : 40) << 1));
        nal.push_back(0x01);
    }
    int zeros = 0;
    for (uint8_t b : rbsp) {
        // Two zeros followed by 0..3 could be taken for a start code, so 0 0 1 goes out as 0 0 3
        // 1.
        if (zeros >= 2 && b <= 3) {
            nal.push_back(0x03);  // emulation prevention
            zeros = 0;
        }
        nal.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }

    uint32_t size = static_cast<uint32_t>(AL_Buffer_GetSize(pStream));
    uint64_t used = 0;
    uint32_t pos = 0;
    // The position alone cannot tell a full ring from an empty one, so the used bytes are summed
    // as well.
    for (uint16_t i = 0; i < meta->uNumSection; ++i) {
        used += meta->pSections[i].uLength;
        pos = (meta->pSections[i].uOffset + meta->pSections[i].uLength) % size;
    }
    if (used + nal.size() > size) return -1;
    uint8_t* data = AL_Buffer_GetData(pStream);
    for (size_t i = 0; i < nal.size(); ++i) data[(pos + i) % size] = nal[i];
    return AL_StreamMetaData_AddSection(meta, pos, static_cast<uint32_t>(nal.size()),
                                        bPrefix ? static_cast<uint32_t>(AL_SECTION_SEI_PREFIX_FLAG) : 0u);
}
