// h264tool stamp tried as a user would, with a real player (ffprobe) reading
// the time codes and the ffmpeg tool checking the pictures are unchanged.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <random>
#include <sstream>

#include "unit/h264bs/h264_streams.h"
#include "unit/outputs/test_media.h"
#include "unit/test_tools.h"

namespace {

// Encodes short test streams with ffmpeg, runs them through h264tool stamp as a separate process
// and judges the result from outside. A test compares the tool's summary line, the time codes
// ffprobe reads from the output and the hashes of the decoded pictures before and after. Frame
// numbers restart at a key picture, so the expected one is the picture index modulo the key
// interval. Further cases feed a stream with an SPS cut out, one with empty units and randomly
// damaged ones. The tests share no state in memory and use file names of their own.
std::string make(const std::string& name, const std::string& args) {
    const std::string path = h264_stream_temp(name);
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 " + args +
                            " '" + path + "' 2>&1";
    int status = 0;
    const std::string out = test_command_output(cmd, &status);
    EXPECT_EQ(status, 0) << cmd << out;
    return path;
}

// Stdout and stderr come back as one text, so a test can match a diagnostic and the summary line
// together. opts reaches the shell unquoted and splits into words. code receives the exit status,
// or -1 if the process did not exit normally.
std::string stamp(const std::string& opts, const std::string& in, const std::string& out, int* code = nullptr) {
    int status = 0;
    const std::string text = test_command_output("TZ=UTC " + std::string(H264TOOL_PATH) + " stamp " + opts + " '" +
                                                     in + "' '" + out + "' 2>&1",
                                                 &status);
    if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return text;
}

// Time codes ffprobe reports, frame by frame in output order ("" for none).
std::vector<std::string> timecodes(const std::string& path, const char* format) {
    // The demuxer is named with -f because some outputs end in ".out", which tells ffprobe nothing
    // about the format.
    const std::string out = test_command_output(std::string("ffprobe -v error -f ") + format + " -show_frames " +
                                                "-show_entries frame=key_frame:frame_side_data=timecode -of compact '" +
                                                path + "'");
    std::vector<std::string> codes;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("frame|", 0) != 0) continue;
        const size_t at = line.find("value=");
        // Skips the 6 characters of "value=" and takes the 11 of a code such as "13:05:42:07". A
        // frame without a code still adds an entry, which keeps indexes equal to frame numbers.
        codes.push_back(at == std::string::npos ? "" : line.substr(at + 6, 11));
    }
    return codes;
}

std::string framemd5(const std::string& path, const char* format) {
    // The '#' lines are framemd5's header; dropping them leaves the per-frame lines to compare.
    return test_command_output(std::string("ffmpeg -nostdin -loglevel error -f ") + format + " -i '" + path +
                               "' -f framemd5 - | grep -v '^#'");
}

std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

TEST(H264Stamp, TimeCodesOnEveryPictureOfAnX264Stream) {
    // With -bf 0 decode order equals output order, so the codes ffprobe lists can be checked by
    // index.
    const std::string in = make("g10.h264", "-frames:v 25 -pix_fmt yuv420p -c:v libx264 -bf 0 -g 10 -f h264");
    const std::string out = h264_stream_temp("g10.stamped.h264");
    int code = -1;
    const std::string text = stamp("--time 13:05:42", in, out, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, "pictures 25 stamped 25 refused 0\n");
    const auto codes = timecodes(out, "h264");
    ASSERT_EQ(codes.size(), 25u);
    // The clock part stays fixed while the frame part counts from the last key picture: picture 13
    // gives 13 % 10 = 3, hence "13:05:42:03".
    for (int i = 0; i < 25; ++i) EXPECT_EQ(codes[i], "13:05:42:" + two(i % 10)) << i;
    EXPECT_EQ(framemd5(out, "h264"), framemd5(in, "h264"));
    // x264's own user-data SEI of the first key picture is replaced.
    const auto bytes = read_bytes(in);
    const auto stamped = read_bytes(out);
    const std::string x264 = "x264 - core";
    // Finding the text in the input first gives its absence from the output a meaning.
    EXPECT_NE(std::string(bytes.begin(), bytes.end()).find(x264), std::string::npos);
    EXPECT_EQ(std::string(stamped.begin(), stamped.end()).find(x264), std::string::npos);
}

// The picture-timing counters of a stamped stream in decode order.
std::vector<int> counters(const std::string& path) {
    const std::string dump = test_command_output(std::string(H264TOOL_PATH) + " dump '" + path + "'");
    std::vector<int> out;
    size_t at = 0;
    while ((at = dump.find("s->payloadType: 1 \n", at)) != std::string::npos) {
        // size line, then the payload bytes; byte 2 is n_frames.
        size_t p = at;
        // The first step leaves the payloadType line for the size line, and the next three pass to
        // bytes 0, 1 and 2.
        for (int i = 0; i < 4; ++i) p = dump.find('\n', p) + 1;
        // Searching backwards from the line's end finds the separator in front of the value; atoi
        // then stops at the trailing space.
        const size_t colon = dump.rfind(": ", dump.find('\n', p));
        out.push_back(atoi(dump.c_str() + colon + 2));
        at = p;
    }
    return out;
}

TEST(H264Stamp, SlicedStreamWithBFramesOnChannelOne) {
    const std::string in =
        make("s4b.h264", "-frames:v 25 -pix_fmt yuv420p -c:v libx264 -bf 2 -g 12 -x264-params slices=4 -f h264");
    const std::string out = h264_stream_temp("s4b.stamped.h264");
    EXPECT_EQ(stamp("--channel 1 --time 14:00:00", in, out), "pictures 25 stamped 25 refused 0\n");
    EXPECT_EQ(framemd5(out, "h264"), framemd5(in, "h264"));
    const auto n = counters(out);
    ASSERT_EQ(n.size(), 25u);
    // Read in decode order, since B-frames make output order differ. Four slices per picture must
    // still give one counter per picture, and picture 24 is a key picture again: 24 % 12 = 0.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(n[i], i % 12) << i;
    const auto codes = timecodes(out, "h264");
    ASSERT_EQ(codes.size(), 25u);
    EXPECT_EQ(codes[0], "14:00:00:00");

    // The SPS of the second key picture removed: that picture is refused
    // and left as it was.
    auto bytes = read_bytes(in);
    int seen = 0;
    for (size_t i = 0; i + 5 < bytes.size(); ++i) {
        // The count goes up last in the && chain, so it moves for SPS units (type 7) alone and the
        // match is the second one.
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 0 && bytes[i + 3] == 1 && (bytes[i + 4] & 31) == 7 &&
            ++seen == 2) {
            // Starts at the unit header, past its own start code, and runs to the next 4-byte
            // start code, so the erased range is the SPS with its start code.
            size_t j = i + 4;
            while (j + 3 < bytes.size() && !(bytes[j] == 0 && bytes[j + 1] == 0 && bytes[j + 2] == 0 && bytes[j + 3] == 1)) ++j;
            bytes.erase(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(j));
            break;
        }
    }
    ASSERT_EQ(seen, 2);
    const std::string cut = h264_stream_temp("s4b.nosps.h264");
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the tool opens it.
    std::ofstream(cut, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    EXPECT_EQ(stamp("--time 14:00:00", cut, out), "not find sps\npictures 25 stamped 24 refused 1\n");
}

TEST(H264Stamp, H265StreamWithRadlPictures) {
    const std::string in = make("radl.hevc", "-frames:v 30 -pix_fmt yuv420p -c:v libx265 -x265-params "
                                             "keyint=10:open-gop=0:radl=2:log-level=error -f hevc");
    const std::string out = h264_stream_temp("radl.stamped.hevc");
    // The first IDR is IDR_N_LP (type 20): a key picture of H.265 is looked
    // for as IDR_W_RADL (type 19) only, so that picture is refused.
    EXPECT_EQ(stamp("--codec 265 --time 13:05:42", in, out), "not find idr\npictures 30 stamped 29 refused 1\n");
    EXPECT_EQ(framemd5(out, "hevc"), framemd5(in, "hevc"));
    const auto codes = timecodes(out, "hevc");
    ASSERT_EQ(codes.size(), 30u);
    int stamped_keys = 0;
    // The frame part is 00 for a stamped key picture, so counting exact matches works in output
    // order too.
    for (const auto& c : codes)
        if (c == "13:05:42:00") ++stamped_keys;
    EXPECT_EQ(stamped_keys, 2);  // the IDR_W_RADL pictures at 10 and 20
}

// An empty unit (two start codes side by side) neither ends the input nor
// costs a picture: every picture after it is stamped and kept.
TEST(H264Stamp, EmptyUnitsAreUnitsNotTheEndOfTheInput) {
    const std::string in = make("empty_units.h264", "-frames:v 10 -pix_fmt yuv420p -c:v libx264 -bf 0 -g 5 -f h264");
    const std::vector<uint8_t> data = read_bytes(in);
    const size_t units = start_code_offsets(data).size();
    ASSERT_GT(units, 6u);
    const std::string bad = h264_stream_temp("empty_units.bad.h264");
    // The later position is filled first; the other way round, the insertion at 3 would shift the
    // index units - 1.
    write_bytes(bad, with_empty_unit(with_empty_unit(data, units - 1), 3));
    int code = -1;
    EXPECT_EQ(stamp("--time 08:00:00", bad, bad + ".out", &code), "pictures 10 stamped 10 refused 0\n");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(timecodes(bad + ".out", "h264").size(), 10u);
    EXPECT_EQ(framemd5(bad + ".out", "h264"), framemd5(in, "h264"));
}

TEST(H264Stamp, ArgumentsAndDamagedInput) {
    const std::string in = make("dmg.h264", "-frames:v 10 -pix_fmt yuv420p -c:v libx264 -g 5 -f h264");
    int code = 0;
    // Bad arguments must end with status 2, apart from the 1 for an input that cannot be opened.
    for (const char* bad : {"--time 25:00:00", "--time noon", "--codec 100", "--channel 2", "--frobnicate 1"}) {
        stamp(bad, in, h264_stream_temp("x.h264"), &code);
        EXPECT_EQ(code, 2) << bad;
    }
    stamp("", "/nonexistent.h264", h264_stream_temp("x.h264"), &code);
    EXPECT_EQ(code, 1);
    std::mt19937 rng(11);
    const auto data = read_bytes(in);
    for (int variant = 0; variant < 6; ++variant) {
        auto bad = data;
        // Odd variants are cut to 2/8, 4/8 and 6/8 of their size. Variant 0 is neither cut nor
        // overwritten.
        if (variant % 2) bad.resize(bad.size() * (variant + 1) / 8);
        for (int k = 0; k < 30 * variant; ++k) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
        const std::string path = h264_stream_temp("dmg" + std::to_string(variant) + ".h264");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bad.data()), bad.size());
        // The 265 pass reads H.264 data as H.265, so even the undamaged variant is foreign input
        // there.
        for (const char* codec : {"96", "265"}) {
            const std::string text = stamp(std::string("--codec ") + codec, path, path + ".out", &code);
            // Damage is no failure of the run: the status stays 0 and the summary line is still
            // printed, with counts that depend on the damage.
            EXPECT_EQ(code, 0) << variant << " " << codec;
            EXPECT_NE(text.find("pictures "), std::string::npos) << variant;
        }
    }
}

}  // namespace
