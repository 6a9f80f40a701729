// Helpers of the audio tests: stereo tones as PCM sample words, a temporary
// directory, ffprobe/ffmpeg run on files, and a single-frequency detector.
#pragma once
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "unit/test_tools.h"

namespace audio_test {

// `words` stereo sample words of a sine on each channel, starting at sample
// `first` (so consecutive blocks continue the tone). 0 Hz is silence.
inline std::vector<uint8_t> tone(int words, double left_hz, double right_hz, int rate, long first = 0,
                                 double amplitude = 12000) {
    std::vector<uint8_t> out(static_cast<size_t>(words) * 4);
    for (int i = 0; i < words; ++i) {
        const double t = static_cast<double>(first + i) / rate;
        const int16_t l = static_cast<int16_t>(left_hz > 0 ? amplitude * std::sin(2 * M_PI * left_hz * t) : 0);
        const int16_t r = static_cast<int16_t>(right_hz > 0 ? amplitude * std::sin(2 * M_PI * right_hz * t) : 0);
        memcpy(&out[static_cast<size_t>(i) * 4], &l, 2);
        memcpy(&out[static_cast<size_t>(i) * 4 + 2], &r, 2);
    }
    return out;
}

// Power of one frequency in a run of samples (Goertzel), normalised by length.
inline double power_at(const std::vector<int16_t>& s, double hz, int rate, size_t begin = 0) {
    const double w = 2 * M_PI * hz / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = begin; i < s.size(); ++i) {
        const double s0 = s[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double n = static_cast<double>(s.size() - begin);
    return (s1 * s1 + s2 * s2 - coeff * s1 * s2) / (n * n);
}

// True when `hz` carries far more power than a few other frequencies.
inline bool dominant(const std::vector<int16_t>& s, double hz, int rate, size_t begin = 0) {
    const double p = power_at(s, hz, rate, begin);
    for (double other : {hz * 0.5, hz * 1.5, hz * 2.5, 440.0, 3300.0})
        if (p < 20 * power_at(s, other, rate, begin)) return false;
    return p > 1000;
}

inline std::string run(const std::string& command) { return test_command_output(command); }

// "codec_name,sample_rate,channels" of the first audio stream of a file.
inline std::string probe(const std::string& path, const std::string& input_options = "") {
    std::string out = run("ffprobe -v error " + input_options + " -select_streams a:0 -show_entries "
                          "stream=codec_name,sample_rate,channels -of csv=p=0 '" + path + "' 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
    return out;
}

// The file decoded by ffmpeg into 16-bit samples of one channel (0 left, 1 right).
inline std::vector<int16_t> decode_channel(const std::string& path, int channel, const std::string& input_options = "") {
    const std::string raw = run("ffmpeg -v error " + input_options + " -i '" + path +
                                "' -f s16le -acodec pcm_s16le -af 'pan=mono|c0=c" + std::to_string(channel) +
                                "' - 2>/dev/null");
    std::vector<int16_t> s(raw.size() / 2);
    if (!s.empty()) memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
}

class temp_dir {
public:
    temp_dir() {
        char tmpl[] = "/tmp/audio_test_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~temp_dir() {
        nftw(path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
             FTW_DEPTH | FTW_PHYS);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

}  // namespace audio_test

