// Description of one elementary stream given to the multiplexer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

enum es_category : int { es_video = 1, es_audio = 2, es_subtitle = 3 };

constexpr uint32_t es_fourcc(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

struct es_format {
    int category = 0;
    uint32_t codec = 0;
    int id = -1;
    int sample_rate = 0;
    int channels = 0;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> extra;  // video: parameter sets; audio: decoder configuration
    std::vector<std::string> languages;
};
