// Shared set-up of the output tests: factory settings, recorded push entry
// points, an fMP4 directory of its own, and every output closed afterwards.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/push_recorder.h"
#include "net/sdp_store.h"
#include "outputs/fmp4_dir.h"
#include "outputs/muxer_manager.h"
#include "outputs/muxer_output.h"
#include "unit/core/config_test_env.h"
#include "unit/outputs/test_media.h"

class output_test : public ::testing::Test {
protected:
    output_test() {
        saved_dir_ = fmp4_dir();
        set_fmp4_dir(dir_.path() + "/fmp4/");
        mkdir((dir_.path() + "/fmp4").c_str(), 0700);
        push_recording_enable(true);
        push_records_clear();
        reset_sdp_table();
    }
    ~output_test() override {
        stop_all_muxers();
        push_recording_enable(false);
        push_records_clear();
        set_fmp4_dir(saved_dir_);
    }

    // The bytes of every record of an entry point and stream, joined.
    static std::vector<uint8_t> joined(const std::string& entry, int stream) {
        std::vector<uint8_t> all;
        for (const auto& r : push_records(entry, stream)) all.insert(all.end(), r.bytes.begin(), r.bytes.end());
        return all;
    }
    std::string saved(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const std::string path = dir_.file(name);
        write_bytes(path, bytes);
        return path;
    }

    config_test_env config_;
    temp_dir dir_;
    std::string saved_dir_;
};

// An output configuration like the manager's for a 320x240 25 fps stream
// with 48 kHz stereo audio.
inline muxer_config test_config(int type, int video_codec = 96, int audio_codec = 0, int stream = 0) {
    muxer_config c;
    c.enabled = 1;
    c.stream_index = stream;
    c.output_type = type;
    c.video_codec = video_codec;
    c.audio_codec = audio_codec;
    c.width = 320;
    c.height = 240;
    c.frame_rate = 25;
    c.video_bitrate = 1000000;
    c.audio_enabled = 1;
    c.sample_rate = 48000;
    c.channels = 2;
    c.audio_bitrate = 128000;
    c.ts_write_size = 7 * 188;
    c.video_pid = 100;
    c.audio_pid = 200;
    return c;
}

// Frames to a slot as the fan-out gives them.
inline void feed(muxer_output& slot, const std::vector<test_frame>& frames) {
    for (const auto& f : frames) {
        if (f.video)
            slot.write_video(f.bytes.data(), static_cast<int>(f.bytes.size()), f.kind, f.pts);
        else
            slot.write_audio(f.bytes.data(), static_cast<int>(f.bytes.size()), f.pts);
    }
}
