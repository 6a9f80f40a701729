// Slice headers and SEI messages of streams made by x264 (and FFmpeg's
// h264_metadata filter) against trace_headers; whole streams re-emitted and
// decoded.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>

#include "h264bs/sei_nal_unit.h"
#include "unit/h264bs/h264_streams.h"
#include "unit/h264bs/h264_test_util.h"
#include "unit/test_tools.h"

namespace {

// Two tests share this list: a name added here is compared with trace_headers and also goes
// through the round trip.
const std::vector<std::string> slice_streams = {
    "baseline", "cavlc_weightp", "high_g5_bf2", "slices4",    "mbaff", "fake_interlaced",
    "pyramid",  "cbr_hrd",       "high422_10",  "b_444",      "hd_sar", "lossless_444",
};

// Types 1 and 5 are slices, 7 and 8 the parameter sets, 9 the access unit delimiter. An empty
// string means no difference; SEI units (6) have their own comparison below.
TEST(H264SliceStreams, SliceHeadersMatchTraceHeaders) {
    for (const auto& s : slice_streams)
        EXPECT_EQ(compare_with_trace(s, {1, 5, 7, 8, 9}, {"cabac_alignment_one_bit"}), "") << s;
}

// Keeps the comparison above from passing on streams that lack the syntax they were made for.
TEST(H264SliceStreams, TheStreamsCarryTheHeaderPartsTheyWereMadeFor) {
    struct want {
        const char* stream;
        // Searched as a plain substring of the dump. The space after a value ends the number, so
        // "80 " does not match 800; a label ending in ": " accepts whatever value follows.
        const char* label;
    } cases[] = {
        {"cavlc_weightp", "sh->pwt.luma_weight_l0[ i ]: "},
        {"high_g5_bf2", "sh->rplr.reorder_l0.reordering_of_pic_nums_idc[ n ]: 0 "},
        {"high_g5_bf2", "sh->direct_spatial_mv_pred_flag: "},
        {"slices4", "sh->first_mb_in_slice: 80 "},  // four slices of whole rows
        {"mbaff", "sh->delta_pic_order_cnt_bottom: "},
        {"fake_interlaced", "sh->field_pic_flag: 0 "},
        {"pyramid", "sh->drpm.memory_management_control_operation[ n ]: 1 "},
        {"b_444", "sh->pwt.chroma_weight_l0_flag[i]: "},
        {"high422_10", "sh->num_ref_idx_active_override_flag: 1 "},
    };
    for (const auto& c : cases) {
        const std::string dump =
            test_command_output(std::string(H264TOOL_PATH) + " dump '" + h264_stream_path(c.stream) + "'");
        EXPECT_NE(dump.find(c.label), std::string::npos) << c.stream << ": " << c.label;
    }
}

TEST(H264SliceStreams, SeiMessagesMatchTraceHeaders) {
    for (const char* s : {"baseline", "cbr_hrd", "sei3"}) {
        int messages = 0;
        EXPECT_EQ(compare_sei_with_trace(s, &messages), "") << s;
        // Without this a stream with no SEI message would count as a match.
        EXPECT_GT(messages, 0) << s;
    }
    // The filter made one unit of three messages: buffering period,
    // user data, display orientation.
    const std::string dump = test_command_output(std::string(H264TOOL_PATH) + " dump '" + h264_stream_path("sei3") + "'");
    // Positions are byte.bits left in that byte. Byte 0 is the NAL header, so the first type is at
    // 1 and its size at 2; the 5 payload bytes fill 3 to 7 and the next message starts at 8. Its
    // 22 bytes fill 10 to 31, which puts the third at 32.
    EXPECT_NE(dump.find("1.8: s->payloadType: 0 \n2.8: s->payloadSize: 5 \n"), std::string::npos);
    EXPECT_NE(dump.find("8.8: s->payloadType: 5 \n9.8: s->payloadSize: 22 \n"), std::string::npos);
    EXPECT_NE(dump.find("32.8: s->payloadType: 47 \n33.8: s->payloadSize: 3 \n"), std::string::npos);
    // x264's user data: a size of several hundred bytes in an ff run.
    const std::string base =
        test_command_output(std::string(H264TOOL_PATH) + " dump '" + h264_stream_path("baseline") + "'");
    EXPECT_NE(base.find("1.8: s->payloadType: 5 \n2.8: s->payloadSize: "), std::string::npos);
}

// Written by hand from the labels and trace_headers' values for the first P
// slice of x264's baseline stream.
TEST(H264SliceStreams, GoldenPSliceDump) {
    std::ifstream f(h264_fixture_dir() + "baseline_p_slice.txt");
    const std::string golden((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Searching for an empty string succeeds at position 0, so a fixture that could not be read
    // would otherwise pass.
    ASSERT_FALSE(golden.empty());
    const std::string dump =
        test_command_output(std::string(H264TOOL_PATH) + " dump '" + h264_stream_path("baseline") + "'");
    EXPECT_NE(dump.find(golden), std::string::npos);
}

// Gives one line per decoded frame. The '#' header lines are dropped, ffmpeg's error messages are
// kept in the text, and -f h264 makes the file's extension irrelevant.
std::string framemd5(const std::string& path) {
    return test_command_output("ffmpeg -nostdin -hide_banner -loglevel error -f h264 -i '" + path +
                               "' -f framemd5 - 2>&1 | grep -v '^#'");
}

TEST(H264SliceStreams, RoundTripEmitsEveryUnitAndGivesTheStreamBack) {
    std::vector<std::string> all = slice_streams;
    for (const char* s : {"sei3", "cqm_444", "jvt_444", "high10_intra", "metadata", "cbr_filler"}) all.push_back(s);
    for (const auto& s : all) {
        const std::string in = h264_stream_path(s);
        ASSERT_FALSE(in.empty()) << s;
        // The decoding loop at the end of this test reads these .rt2 files again, so it has to
        // come after this one.
        const std::string out = h264_stream_temp(s + ".rt2");
        int status = 0;
        const std::string text =
            test_command_output(std::string(H264TOOL_PATH) + " roundtrip '" + in + "' '" + out + "'", &status);
        EXPECT_EQ(status, 0) << s;
        int units = 0, emitted = 0, copied = 0;
        ASSERT_EQ(sscanf(text.c_str(), "units %d emitted %d copied %d", &units, &emitted, &copied), 3) << text;
        // Only filler data is refused by the NAL unit operations.
        const std::string dump = test_command_output(std::string(H264TOOL_PATH) + " dump '" + in + "'");
        int fillers = 0;
        // Type 12 is filler data; the field starts with 5 bits left in byte 0, after
        // forbidden_zero_bit and nal_ref_idc.
        for (size_t p = 0; (p = dump.find("0.5: nal->nal_unit_type: 12 \n", p)) != std::string::npos; ++p) ++fillers;
        EXPECT_EQ(copied, fillers) << s;
        EXPECT_EQ(emitted + copied, units) << s;
        EXPECT_EQ(read_bytes(out), read_bytes(in)) << s;
    }
    for (const char* s : {"cavlc_weightp", "sei3", "b_444"}) {
        const std::string in = h264_stream_path(s);
        EXPECT_EQ(framemd5(h264_stream_temp(std::string(s) + ".rt2")), framemd5(in)) << s;
    }
}

// Every IDR slice re-emitted with a longer idr_pic_id code: the slice data
// follows the longer header (bit-contiguous for CAVLC, after alignment ones
// for CABAC) and the stream decodes to the same pictures.
TEST(H264SliceStreams, HeadersOfChangedLengthStillGiveTheSamePictures) {
    for (const char* s : {"baseline", "cavlc_weightp", "high_bframes", "slices4"}) {
        const std::string in = h264_stream_path(s);
        const std::vector<uint8_t> data = read_bytes(in);
        std::vector<uint8_t> out;
        // One context for the whole stream, since slices need the parameter sets parsed before
        // them; the next stream starts with a fresh one.
        h264_ctx h;
        const int size = static_cast<int>(data.size());
        int pos = 0, changed = 0;
        while (pos < size) {
            int st = 0, e = 0;
            if (find_start_code(data.data() + pos, size - pos, &st, &e) == 0) break;
            const uint8_t* unit = data.data() + pos + st;
            const int len = e - st;
            // Every unit gets a four-byte start code whatever the input had, so this test compares
            // pictures and not bytes.
            out.insert(out.end(), {0, 0, 0, 1});
            std::vector<uint8_t> buf(2 * static_cast<size_t>(len) + 64);
            // Stays -1 when parsing fails, so the one assertion below covers both parse and emit.
            int n = -1;
            if ((unit[0] & 31) == 6) {
                if (parse_sei_nal_unit(h, unit, len) > 0) n = emit_sei_nal_unit(h, buf.data(), static_cast<int>(buf.size()));
            } else if (parse_nal_unit(h, unit, len) > 0) {
                if (h->nal.nal_unit_type == 5) {
                    // 1000 to 1006 each take 19 bits as ue(v), where 0 takes one.
                    h->sh.idr_pic_id = 1000 + changed % 7;
                    ++changed;
                }
                n = emit_nal_unit(h, buf.data(), static_cast<int>(buf.size()));
            }
            ASSERT_GT(n, 1) << s << " at " << pos;
            // The unit is taken from index 1 of the buffer; n counts the skipped byte too, hence
            // the check for more than 1.
            out.insert(out.end(), buf.begin() + 1, buf.begin() + n);
            // e counts from pos, not from the start of the data.
            pos += e;
        }
        EXPECT_GT(changed, 0) << s;
        const std::string path = h264_stream_temp(std::string(s) + ".idr.h264");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before ffmpeg opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
        const std::string want = framemd5(in);
        // Two failed decodes without output would compare equal.
        EXPECT_FALSE(want.empty());
        EXPECT_EQ(framemd5(path), want) << s;
        // The first IDR slice gets exactly 1000, which shows that the new value reached the file.
        EXPECT_NE(test_command_output(std::string(H264TOOL_PATH) + " dump '" + path + "'").find("sh->idr_pic_id: 1000 "),
                  std::string::npos);
    }
}

}  // namespace
