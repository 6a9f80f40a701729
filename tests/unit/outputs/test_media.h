// Real encoded media for the output tests: elementary streams made with the
// ffmpeg tool into temporary files and split into the frames the encoders
// hand to the fan-out (parameter-set header, key and other pictures; audio
// frames), and ffprobe/ffmpeg run on what the outputs produced.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct test_frame {
    bool video = true;
    int kind = 0;     // video: 2 header, 1 key, 0 other
    int64_t pts = 0;  // microseconds
    std::vector<uint8_t> bytes;
};

// A fresh temporary directory, removed with its files by the destructor.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Video of `codec` (96 H.264, 265 H.265): one key picture a second, each
// preceded by its parameter-set header (kind 2), timestamps from `base_us`;
// 1002: baseline JPEG pictures (4:2:0, standard Huffman tables), all kind 1.
const std::vector<test_frame>& test_video(int codec, int seconds = 4, int fps = 25, int width = 320,
                                          int height = 240, int kbps = 0);
// Path of the elementary stream test_video made for the same arguments.
std::string test_video_file(int codec, int seconds, int fps, int width, int height, int kbps);
std::string test_audio_file(int selector, int rate, int seconds);
// Audio frames of an audio selector (0 AAC ADTS, 4 MP3, 6 MP2, 7 AC3,
// 8 A-law, 9 µ-law, 10 Opus) at `rate` Hz, stereo (G.711 mono).
const std::vector<test_frame>& test_audio(int selector, int rate = 48000, int seconds = 4);
// Opus extra data (OpusHead) of the Opus frames of test_audio(10, rate).
std::vector<uint8_t> test_opus_extradata(int rate = 48000);

constexpr int64_t test_base_us = 10000000;  // first timestamp

// Frames of both lists merged by timestamp (video first on equal times).
std::vector<test_frame> interleave(const std::vector<test_frame>& a, const std::vector<test_frame>& b);

void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);
// ffprobe's "-of flat" report of streams, programs and format; empty on failure.
std::string ffprobe_flat(const std::string& path, const std::string& extra_args = "");
// Decodes the whole input with the ffmpeg tool ("-i file" and any options
// before it); true when it ran without an error message.
bool ffmpeg_decodes(const std::string& input_args);
// Frames ffprobe decodes from the selected stream ("v:0", "a:0") of the input
// ("file" with any options before it); -1 when it fails.
int decoded_frames(const std::string& input_args, const char* stream_selector);
// Value of a key in ffprobe's flat output ("" when missing), quotes removed.
std::string flat_value(const std::string& flat, const std::string& key);
