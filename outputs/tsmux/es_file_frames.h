// Elementary-stream files cut into the frames the encoders hand to the
// fan-out: Annex B video (a parameter-set header before each key picture,
// then the pictures, at the frame period) and ADTS AAC or MPEG audio
// (timestamps from the sample count). Used by the muxing program and the
// multiplexer's benchmark.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct es_file_frame {
    bool video = true;
    int kind = 0;  // video: 2 header, 1 key, 0 other
    int64_t pts = 0;  // microseconds
    std::vector<uint8_t> bytes;
};

constexpr int64_t k_es_file_first_us = 10000000;  // timestamps start at 10 s

bool read_es_file(const std::string& path, std::vector<uint8_t>& out);
std::vector<es_file_frame> es_video_frames(const std::vector<uint8_t>& stream, bool hevc, int fps);
std::vector<es_file_frame> es_aac_frames(const std::vector<uint8_t>& stream, int rate);
std::vector<es_file_frame> es_mpeg_audio_frames(const std::vector<uint8_t>& stream);
// Both lists merged by timestamp, video first on equal times.
std::vector<es_file_frame> es_interleave(std::vector<es_file_frame> video, std::vector<es_file_frame> audio);
