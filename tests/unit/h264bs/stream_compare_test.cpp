// Parameter sets and delimiters of streams made by x264 (and rewritten by
// FFmpeg's h264_metadata filter) against FFmpeg's trace_headers, and the
// inspector tool run on them as a user would.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <random>

#include "unit/h264bs/h264_streams.h"
#include "unit/outputs/test_media.h"
#include "unit/h264bs/h264_test_util.h"
#include "unit/test_tools.h"

namespace {

// Checks the parameter set reading and writing of the library and its h264tool program on a fixed
// list of named streams. The first tests compare dumps with FFmpeg's trace, with known field
// values and with golden files, and ask that a round trip returns identical bytes. The H264Tool
// tests run the program through the shell and check exit status, messages, unit offsets and
// counts, including empty, missing and damaged input. Streams are looked up by name, and altered
// copies go to temporary files.
const std::vector<std::string> parameter_set_streams = {
    "baseline", "high_bframes", "hd_sar",  "cbr_hrd",      "cbr_filler",   "mbaff",      "fake_interlaced",
    "cqm_420",  "cqm_444",      "jvt_444", "lossless_444", "high10_intra", "high422_10", "metadata",
};

TEST(H264Streams, ParameterSetsAndDelimitersMatchTraceHeaders) {
    // Types 7, 8 and 9 are SPS, PPS and access unit delimiter. An empty string means no
    // difference, and a failure shows the difference itself.
    for (const auto& s : parameter_set_streams) EXPECT_EQ(compare_with_trace(s, {7, 8, 9}), "") << s;
}

// Guards the other tests: if an encoder dropped a feature, the comparisons would still pass
// without touching the syntax the stream is there for.
TEST(H264Streams, TheStreamsCarryWhatTheyWereMadeFor) {
    // Labels with a value end in the space the dump prints after it, so "idc: 2 " cannot match a
    // value of 20. The primary_pic_type entry has no value, as the presence of a delimiter is
    // enough.
    struct want {
        const char* stream;
        const char* label;  // a dump line that must be there
    } cases[] = {
        {"hd_sar", "sps->frame_crop_bottom_offset: 4 "},
        {"hd_sar", "sps->vui.aspect_ratio_idc: 255 "},
        {"cbr_hrd", "hrd->cbr_flag[ SchedSelIdx ]: 1 "},
        {"cbr_hrd", "h->aud->primary_pic_type: "},
        {"mbaff", "sps->mb_adaptive_frame_field_flag: 1 "},
        {"fake_interlaced", "sps->frame_mbs_only_flag: 0 "},
        {"cqm_444", "pps->pic_scaling_list_present_flag[ i ]: 1 "},
        {"jvt_444", "sps->chroma_format_idc: 3 "},
        {"lossless_444", "sps->qpprime_y_zero_transform_bypass_flag: 1 "},
        {"high10_intra", "sps->bit_depth_luma_minus8: 2 "},
        {"high422_10", "sps->chroma_format_idc: 2 "},
        {"metadata", "sps->vui.sar_width: 300 "},
        {"metadata", "sps->vui.chroma_sample_loc_type_top_field: 2 "},
        {"metadata", "sps->vui.video_full_range_flag: 1 "},
    };
    for (const auto& c : cases) {
        const std::string path = h264_stream_path(c.stream);
        ASSERT_FALSE(path.empty()) << c.stream;
        const std::string dump = test_command_output(std::string(H264TOOL_PATH) + " dump '" + path + "'");
        EXPECT_NE(dump.find(c.label), std::string::npos) << c.stream << ": " << c.label;
    }
    // Filler units are refused by the NAL unit operations.
    const std::string dump = test_command_output(std::string(H264TOOL_PATH) + " dump '" +
                                                 h264_stream_path("cbr_filler") + "'");
    // "0.5" is byte 0 with 5 bits left, after the 1-bit and 2-bit header fields. The result line
    // follows at once, so nothing past the header is read.
    EXPECT_NE(dump.find("0.5: nal->nal_unit_type: 12 \n=== result -1\n"), std::string::npos);
}

TEST(H264Streams, RoundTripGivesEveryStreamBackByteForByte) {
    for (const auto& s : parameter_set_streams) {
        const std::string in = h264_stream_path(s);
        ASSERT_FALSE(in.empty()) << s;
        const std::string out = h264_stream_temp(s + ".roundtrip");
        int status = 0;
        const std::string text =
            test_command_output(std::string(H264TOOL_PATH) + " roundtrip '" + in + "' '" + out + "'", &status);
        EXPECT_EQ(status, 0) << s;
        EXPECT_EQ(text.rfind("units ", 0), 0u) << s << ": " << text;
        // The list includes cbr_filler, so units the reader refuses must come through unchanged as
        // well.
        EXPECT_EQ(read_bytes(out), read_bytes(in)) << s;
    }
}

// Golden dumps written by hand from the labels and trace_headers' values for
// x264's baseline SPS and PPS.
TEST(H264Streams, GoldenParameterSetDumps) {
    const std::string dir = h264_fixture_dir();
    const std::string dump =
        test_command_output(std::string(H264TOOL_PATH) + " dump '" + h264_stream_path("baseline") + "'");
    for (const char* name : {"baseline_sps.txt", "baseline_pps.txt"}) {
        std::ifstream f(dir + name);
        ASSERT_TRUE(f.good()) << name;
        const std::string golden((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // An empty golden text would be found in any dump, and the check below would prove
        // nothing.
        ASSERT_FALSE(golden.empty());
        // The whole golden text must appear as one unbroken block, line ends included.
        EXPECT_NE(dump.find(golden), std::string::npos) << name;
    }
}

// args is pasted into a shell command, so callers quote their paths and may add redirections or
// further commands. The final 2>&1 belongs to the last command in args. Returns -1 if the process
// did not exit normally.
int tool_status(const std::string& args, std::string* out = nullptr) {
    int status = 0;
    const std::string text = test_command_output(std::string(H264TOOL_PATH) + " " + args + " 2>&1", &status);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(H264Tool, ArgumentsAndFilesAsANewUserMeetsThem) {
    std::string out;
    // Status 2 stands for wrong usage, 1 for a file that cannot be read or written; in the second
    // case the message must name the path.
    EXPECT_EQ(tool_status("", &out), 2);
    EXPECT_NE(out.find("usage: h264tool dump FILE"), std::string::npos);
    EXPECT_EQ(tool_status("dump", &out), 2);
    EXPECT_EQ(tool_status("roundtrip onlyone", &out), 2);
    EXPECT_EQ(tool_status("frobnicate x", &out), 2);
    EXPECT_EQ(tool_status("dump /nonexistent/file.h264", &out), 1);
    EXPECT_NE(out.find("/nonexistent/file.h264"), std::string::npos);
    const std::string in = h264_stream_path("baseline");
    EXPECT_EQ(tool_status("roundtrip '" + in + "' /nonexistent/dir/out.h264", &out), 1);
    EXPECT_NE(out.find("/nonexistent/dir/out.h264"), std::string::npos);
    // An empty file: no units, both outputs still written.
    const std::string empty = h264_stream_temp("empty.h264");
    std::ofstream(empty).close();
    EXPECT_EQ(tool_status("dump '" + empty + "'", &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(tool_status("roundtrip '" + empty + "' '" + empty + ".out'", &out), 0);
    EXPECT_EQ(out, "units 0 emitted 0 copied 0\n");
}

TEST(H264Tool, DumpPrintsEveryUnitWithOffsetSizeAndResult) {
    const std::string in = h264_stream_path("cbr_hrd");
    const std::vector<uint8_t> data = read_bytes(in);
    std::string out;
    ASSERT_EQ(tool_status("dump '" + in + "'", &out), 0);
    // The first unit: the delimiter after a 4-byte start code.
    EXPECT_EQ(out.rfind("=== nal 0 offset 4 size 2\n0.8: forbidden_zero_bit: 0 \n", 0), 0u) << out.substr(0, 200);
    size_t units = 0, results = 0;
    for (size_t p = 0; (p = out.find("=== nal ", p)) != std::string::npos; ++p) ++units;
    for (size_t p = 0; (p = out.find("=== result ", p)) != std::string::npos; ++p) ++results;
    // A unit that cannot be parsed still gets its result line, so both counts agree.
    EXPECT_EQ(units, results);
    size_t starts = 0;
    // Counts start codes without the library's help. A 4-byte start code holds the 3-byte pattern
    // once, and emulation prevention keeps that pattern out of the payload.
    for (size_t i = 0; i + 2 < data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) ++starts;
    EXPECT_EQ(units, starts);
}

// Two start codes side by side hold an empty unit: it is printed and copied
// like any unit, and the units after it are still read.
TEST(H264Tool, EmptyUnitsAreUnitsNotTheEndOfTheInput) {
    const std::string in = h264_stream_path("baseline");
    ASSERT_FALSE(in.empty());
    const std::vector<uint8_t> data = read_bytes(in);
    const size_t units = start_code_offsets(data).size();
    ASSERT_GT(units, 4u);
    // One inside, one in front of the last unit.
    const std::vector<uint8_t> bad = with_empty_unit(with_empty_unit(data, units - 1), 2);
    const std::vector<size_t> starts = start_code_offsets(bad);
    ASSERT_EQ(starts.size(), units + 2);
    const std::string path = h264_stream_temp("baseline.empty_units");
    write_bytes(path, bad);

    std::string out;
    ASSERT_EQ(tool_status("dump '" + path + "'", &out), 0);
    size_t printed = 0;
    for (size_t p = 0; (p = out.find("=== nal ", p)) != std::string::npos; ++p) ++printed;
    EXPECT_EQ(printed, units + 2);
    for (size_t n : {size_t(2), units}) {
        // The start offsets are those of the 3-byte code, so adding 3 gives the offset the dump
        // prints.
        const std::string line = "=== nal " + std::to_string(n) + " offset " + std::to_string(starts[n] + 3) + " size 0\n";
        EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    const std::string last = "=== nal " + std::to_string(units + 1) + " offset " + std::to_string(starts.back() + 3);
    EXPECT_NE(out.find(last), std::string::npos) << last;

    std::string plain;
    // The untouched stream supplies the reference counts, as the split between emitted and copied
    // depends on its content.
    ASSERT_EQ(tool_status("roundtrip '" + in + "' '" + path + ".plain'", &plain), 0);
    int u = 0, emitted = 0, copied = 0;
    ASSERT_EQ(sscanf(plain.c_str(), "units %d emitted %d copied %d", &u, &emitted, &copied), 3) << plain;
    ASSERT_EQ(tool_status("roundtrip '" + path + "' '" + path + ".out'", &out), 0);
    // Both empty units must be counted as copied, leaving the emitted count as it was.
    EXPECT_EQ(out, "units " + std::to_string(u + 2) + " emitted " + std::to_string(emitted) + " copied " +
                       std::to_string(copied + 2) + "\n");
    EXPECT_EQ(read_bytes(path + ".out"), bad);
}

TEST(H264Tool, DamagedStreamsGiveResultLinesNeverACrash) {
    // A fixed seed gives the same damage on each run, so a failing variant can be repeated.
    std::mt19937 rng(7);
    for (const char* s : {"baseline", "cbr_hrd", "cqm_444", "mbaff", "high422_10"}) {
        const std::vector<uint8_t> data = read_bytes(h264_stream_path(s));
        ASSERT_FALSE(data.empty()) << s;
        for (int variant = 0; variant < 4; ++variant) {
            std::vector<uint8_t> bad = data;
            // Variant 0 keeps a third of the stream and variant 1 just 61 bytes. Variant 2
            // overwrites bytes at random places, and variant 3 also scrambles the first 200, where
            // the stream's opening units lie.
            if (variant == 0) bad.resize(bad.size() / 3);
            if (variant == 1) bad.resize(61);
            if (variant >= 2)
                for (int k = 0; k < 40; ++k) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
            if (variant == 3)
                for (size_t k = 0; k < bad.size() && k < 200; ++k) bad[k] ^= static_cast<uint8_t>(rng());
            const std::string path = h264_stream_temp(std::string(s) + ".bad" + std::to_string(variant));
            std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bad.data()), bad.size());
            std::string out;
            // The status returned here is that of echo. The dump's own status is the printed text,
            // so a crash would show up as a number other than 0 in out.
            EXPECT_EQ(tool_status("dump '" + path + "' >/dev/null; echo $?", &out), 0);
            EXPECT_EQ(out, "0\n") << s << " " << variant;
            // Damage must not make the round trip fail: it still exits with 0 and prints its
            // counts.
            EXPECT_EQ(tool_status("roundtrip '" + path + "' '" + path + ".out'", &out), 0) << s << " " << variant;
            EXPECT_NE(out.find("units "), std::string::npos) << s << " " << variant;
        }
    }
}

}  // namespace
