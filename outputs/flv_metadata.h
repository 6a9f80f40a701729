// The onMetaData script tag of an FLV output: the fields FFmpeg's FLV muxer
// writes for a live output, in its order, so every FLV output of the
// appliance describes itself alike.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct flv_metadata {
    bool video = false;
    int width = 0;
    int height = 0;
    int video_bitrate = 0;  // bit/s
    int frame_rate = 0;
    double video_codec_id = 0;
    bool audio = false;
    int audio_bitrate = 0;  // bit/s
    int sample_rate = 0;
    int channels = 0;
    int audio_codec_id = 0;
    // Extra string fields, before "encoder".
    std::vector<std::pair<std::string, std::string>> strings;
};

// The script tag's data (AMF0 "onMetaData" and its ECMA array).
std::vector<uint8_t> flv_metadata_data(const flv_metadata& m);
