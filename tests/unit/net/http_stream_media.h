// Media files the ffmpeg tool makes from its test sources for the HTTP
// stream tests (4 s, 320x240, 25 fps, one key picture a second, 48 kHz sine),
// made once per run in a temporary directory.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/file_utils.h"
#include "unit/outputs/test_media.h"

inline const std::vector<uint8_t>& stream_media(const std::string& name, const std::string& output_args,
                                                const std::string& input_args =
                                                    "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i "
                                                    "sine=frequency=440:sample_rate=48000 -t 4") {
    static std::mutex lock;
    static temp_dir dir;
    static std::map<std::string, std::vector<uint8_t>> made;
    std::lock_guard<std::mutex> guard(lock);
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    const std::string path = dir.file(name);
    const std::string cmd = "ffmpeg -nostdin -v error -y " + input_args +
                            " -pix_fmt yuv420p -c:v libx264 -g 25 -preset ultrafast -x264-params scenecut=0 " +
                            output_args + " '" + path + "' >/dev/null 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    const std::string text = read_file(path);
    return made[name] = std::vector<uint8_t>(text.begin(), text.end());
}
