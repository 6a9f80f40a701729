// One output slot: an output's configuration and at most one open
// multiplexer. The multiplexer opens at the first parameter-set header (which
// becomes its codec configuration), is dropped when it fails, and reopens at
// a later header.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "outputs/i_muxer.h"

class muxer_output {
public:
    muxer_output() = default;
    ~muxer_output();
    muxer_output(const muxer_output&) = delete;
    muxer_output& operator=(const muxer_output&) = delete;

    void set_config(const muxer_config& config);
    void close();
    int write_video(const uint8_t* bytes, int length, int kind, int64_t pts);
    int write_audio(const uint8_t* bytes, int length, int64_t pts);
    int write_data(const uint8_t* bytes, int length);

    int audio_codec();
    int audio_only();
    std::string url();
    bool is_open();
    // Copy of the configuration (for status and tests).
    muxer_config config();
    int64_t last_cut();
    int open_backoff();

private:
    int open_muxer(const uint8_t* bytes, int length);

    std::recursive_mutex lock_;
    std::unique_ptr<i_muxer> muxer_;
    int32_t open_backoff_ = 0;
    // A failure was printed since the output was last closed (the end of a
    // pass): retries fail quietly.
    bool failure_printed_ = false;
    muxer_config config_;
    int64_t last_cut_ = 0;
};

// Where an Opus output finds its codec header: the audio encoder of an input
// and stream writes it to `destination` (room for `*size` bytes) and returns
// its length, or -1 while it has none. The program sets it at start-up; none
// means no header.
using audio_header_source = int (*)(int input, int stream, uint8_t* destination, int* size);
void set_audio_header_source(audio_header_source source);
