// FLV of an H.265 stream as Enhanced FLV: video tags with the extended
// header and FourCC "hvc1" (a sequence start carrying the
// HEVCDecoderConfigurationRecord, then coded frames), audio tags and
// onMetaData as FFmpeg's FLV muxer writes them for H.264. The bytes go where
// that muxer's go: the FLV splitter's callback (type 2) or an RTMP push
// through FFmpeg's RTMP protocol (type 3).
#pragma once
#include <cstddef>
#include <utility>
#include <vector>

#include "outputs/flv_audio_format.h"
#include "outputs/i_muxer.h"

struct AVIOContext;

class enhanced_flv_muxer : public i_muxer {
public:
    enhanced_flv_muxer() = default;
    ~enhanced_flv_muxer() override;  // sequence end, then the output closes
    enhanced_flv_muxer(const enhanced_flv_muxer&) = delete;
    enhanced_flv_muxer& operator=(const enhanced_flv_muxer&) = delete;

    // Fails, with one line unless the configuration is quiet, when the
    // video header's parameter sets cannot be read or FLV cannot carry the
    // audio.
    int open(const muxer_config& config) override;
    int write_video(const uint8_t* bytes, int length, int kind, int64_t pts) override;
    int write_audio(const uint8_t* bytes, int length, int64_t pts) override;
    int write_data(const uint8_t* bytes, int length) override;  // no data stream: -1
    int flush() override;

private:
    void tag_header(uint8_t type, uint32_t data_size, int64_t ms);
    void video_header(uint8_t first_byte);
    void tag_end(uint32_t data_size);
    // Flushes the tag out; 0 or the I/O error.
    int sent();
    int64_t milliseconds(int64_t pts, int64_t* last);

    AVIOContext* io_ = nullptr;
    muxer_config config_;
    flv_audio_format audio_;
    bool video_ = false;
    bool audio_on_ = false;
    int64_t time_origin_ = 0;
    int64_t last_video_ms_ = 0;
    int64_t last_audio_ms_ = 0;
    std::vector<std::pair<const uint8_t*, size_t>> units_;  // of the frame being written
};
