// Software codec behind one stand-in encoder channel (x264 for AVC profiles,
// x265 for HEVC profiles, FFmpeg's MJPEG encoder for the JPEG profile). Not
// part of the VCU interface.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vcu/al_settings.h"

namespace vcu_sim {

// One picture in planes the codecs take: 8-bit samples in bytes, 10-bit in
// 16-bit words; planar (u, v) or semi-planar (uv) chroma.
struct source_picture {
    int width = 0, height = 0;
    int bit_depth = 8;
    AL_EChromaMode chroma = AL_CHROMA_4_2_0;
    bool semi_planar = false;  // chroma in plane 1 as interleaved u, v
    const void* plane[3] = {nullptr, nullptr, nullptr};
    int stride[3] = {0, 0, 0};  // bytes
    int64_t pts = 0;
};

struct coded_nal {
    int type = 0;  // NAL unit type (H.264 5 bits, H.265 6 bits)
    std::vector<uint8_t> bytes;  // with its start code
};

struct coded_picture {
    int64_t pts = 0;
    AL_ESliceType slice = AL_SLICE_P;
    bool idr = false;
    int qp = 0;
    std::vector<coded_nal> nals;
};

class codec_engine {
public:
    virtual ~codec_engine() = default;
    // Encodes one picture (null: drain one delayed picture). Appends what
    // the codec gives back; false on a codec error.
    virtual bool encode(const source_picture* pic, std::vector<coded_picture>& out) = 0;
    virtual int delayed() const = 0;
};

// Null with a reason in `error` when the settings cannot be opened.
std::unique_ptr<codec_engine> make_x264_engine(const AL_TEncChanParam& c, std::string& error);
std::unique_ptr<codec_engine> make_x265_engine(const AL_TEncChanParam& c, std::string& error);
// One coded picture per source picture, as a single unit (type 0) holding
// the whole JPEG file; 8-bit 4:2:0 semi-planar sources only.
std::unique_ptr<codec_engine> make_jpeg_engine(const AL_TEncChanParam& c, std::string& error);
// The JPEG channel's quantizer scale (2 best .. 31) from its target bit rate:
// 4 / bits per pixel, so that a higher rate gives finer pictures.
int jpeg_qscale(const AL_TEncChanParam& c);

// Worker threads for one channel: both channels of the appliance (main and
// sub stream) together stay within the machine's cores.
int codec_threads(const AL_TEncChanParam& c);

}  // namespace vcu_sim
