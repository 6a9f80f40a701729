// The Enhanced FLV writer of H.265 outputs: its HEVC configuration record
// against FFmpeg's for real x265 streams, its tags against FFmpeg's FLV
// output of the same frames as H.264, decoding of what it carries, and
// streams whose parameter sets cannot be read.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "outputs/annexb_units.h"
#include "outputs/enhanced_flv_muxer.h"
#include "outputs/ffmpeg_muxer.h"
#include "outputs/hevc_config_record.h"
#include "outputs/muxer_factory.h"
#include "outputs/rbsp_bit_reader.h"
#include "unit/outputs/output_test_env.h"
#include "unit/test_tools.h"

namespace {

using bytes = std::vector<uint8_t>;

struct flv_tag {
    int type = 0;
    uint32_t ms = 0;
    bytes data;
};

// The tags of an FLV file; every PreviousTagSize is checked on the way.
std::vector<flv_tag> flv_tags(const bytes& file, uint8_t* flags = nullptr) {
    std::vector<flv_tag> tags;
    EXPECT_GE(file.size(), 13u);
    if (file.size() < 13) return tags;
    EXPECT_EQ(std::string(file.begin(), file.begin() + 3), "FLV");
    if (flags) *flags = file[4];
    size_t at = 13;
    while (at + 15 <= file.size()) {
        const uint32_t size = (uint32_t(file[at + 1]) << 16) | (uint32_t(file[at + 2]) << 8) | file[at + 3];
        if (at + 15 + size > file.size()) break;
        flv_tag t;
        t.type = file[at];
        t.ms = (uint32_t(file[at + 7]) << 24) | (uint32_t(file[at + 4]) << 16) | (uint32_t(file[at + 5]) << 8) |
               file[at + 6];
        t.data.assign(file.begin() + long(at + 11), file.begin() + long(at + 11 + size));
        const size_t p = at + 11 + size;
        const uint32_t previous =
            (uint32_t(file[p]) << 24) | (uint32_t(file[p + 1]) << 16) | (uint32_t(file[p + 2]) << 8) | file[p + 3];
        EXPECT_EQ(previous, 11 + size) << "PreviousTagSize of tag " << tags.size();
        tags.push_back(t);
        at = p + 4;
    }
    EXPECT_EQ(at, file.size()) << "bytes after the last whole tag";
    return tags;
}

std::vector<bytes> annexb_units(const bytes& b) {
    std::vector<bytes> out;
    size_t at = 0;
    const uint8_t* u;
    size_t n;
    while (next_annexb_unit(b.data(), b.size(), &at, &u, &n)) out.emplace_back(u, u + n);
    return out;
}

// Length-prefixed units (4-byte lengths) from `at`; empty when they do not
// fill the data exactly.
std::vector<bytes> length_prefixed_units(const bytes& d, size_t at) {
    std::vector<bytes> out;
    while (at + 4 <= d.size()) {
        const size_t n = (size_t(d[at]) << 24) | (size_t(d[at + 1]) << 16) | (size_t(d[at + 2]) << 8) | d[at + 3];
        if (at + 4 + n > d.size()) return {};
        out.emplace_back(d.begin() + long(at + 4), d.begin() + long(at + 4 + n));
        at += 4 + n;
    }
    if (at != d.size()) return {};
    return out;
}

// The parameter sets of a configuration record, in its order.
std::vector<bytes> record_units(const bytes& r) {
    std::vector<bytes> out;
    if (r.size() < 23) return out;
    size_t at = 23;
    for (int a = 0; a < r[22] && at + 3 <= r.size(); ++a) {
        const size_t count = (size_t(r[at + 1]) << 8) | r[at + 2];
        at += 3;
        for (size_t i = 0; i < count && at + 2 <= r.size(); ++i) {
            const size_t n = (size_t(r[at]) << 8) | r[at + 1];
            out.emplace_back(r.begin() + long(at + 2), r.begin() + long(at + 2 + n));
            at += 2 + n;
        }
    }
    return out;
}

bytes read_file(const std::string& path) {
    bytes b;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

// The payload of the first box of `type` in an MP4 file.
bytes mp4_box(const bytes& file, const char* type) {
    for (size_t i = 4; i + 4 <= file.size(); ++i) {
        if (memcmp(&file[i], type, 4) != 0) continue;
        const size_t size = (size_t(file[i - 4]) << 24) | (size_t(file[i - 3]) << 16) | (size_t(file[i - 2]) << 8) |
                            file[i - 1];
        if (size < 8 || i - 4 + size > file.size()) continue;
        return bytes(file.begin() + long(i + 4), file.begin() + long(i - 4 + size));
    }
    return {};
}

class enhanced_flv_test : public output_test {};

// Start codes of three and four bytes, zeros before a start code, bytes
// before the first one; the bit reader drops emulation prevention bytes.
TEST(annexb_units, units_and_rbsp) {
    const bytes stream = {9, 9, 0, 0, 1, 0x40, 1, 0, 0, 0, 0, 1, 0x42, 0, 0, 3, 1, 0, 0, 0, 1, 0x44, 0x0c, 0, 0};
    const std::vector<bytes> want = {{0x40, 1}, {0x42, 0, 0, 3, 1}, {0x44, 0x0c}};
    EXPECT_EQ(annexb_units(stream), want);
    EXPECT_TRUE(annexb_units({0, 0, 0, 0}).empty());

    const bytes payload = {0x00, 0x00, 0x03, 0x01, 0xa6};  // 00 00 01 a6 after the 03 goes
    rbsp_bit_reader r(payload.data(), payload.size());
    EXPECT_EQ(r.bits(24), 1u);
    EXPECT_EQ(r.ue(), 0u);  // 1
    EXPECT_EQ(r.ue(), 1u);  // 010
    EXPECT_EQ(r.ue(), 2u);  // 011
    EXPECT_FALSE(r.overrun());
    EXPECT_EQ(r.ue(), 0u);  // only zeros are left
    EXPECT_TRUE(r.overrun());
}

// The record's fields read from the SPS equal those of the hvcC box FFmpeg
// writes into MP4 for the same x265 stream, for 8 and 10 bits and each
// chroma format; the arrays hold the stream's VPS, SPS and PPS.
TEST_F(enhanced_flv_test, config_record_matches_ffmpeg_hvcc) {
    const struct {
        const char* pix_fmt;
        const char* profile;
        uint32_t chroma;
        uint32_t depth;
    } cases[] = {
        {"yuv420p", "", 1, 8},
        {"yuv420p10le", "", 1, 10},
        {"yuv422p", "", 2, 8},
        {"yuv444p", "", 3, 8},
        {"gray", "", 0, 8},
        {"yuv420p", "-tier high -x265-params level-idc=5.1:high-tier=1:log-level=error ", 1, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pix_fmt) + " " + c.profile);
        const std::string hevc = dir_.file("s.hevc"), mp4 = dir_.file("s.mp4");
        int status = 0;
        test_command_output("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=208x120:rate=25 -frames:v 3 "
                            "-pix_fmt " + std::string(c.pix_fmt) + " -c:v libx265 -preset ultrafast " + c.profile +
                                (strlen(c.profile) ? "" : "-x265-params log-level=error ") + "-f hevc " + hevc +
                                " && ffmpeg -nostdin -v error -y -i " + hevc + " -c copy -f mp4 " + mp4 + " 2>&1",
                            &status);
        ASSERT_EQ(status, 0);
        const bytes stream = read_file(hevc);
        const bytes hvcc = mp4_box(read_file(mp4), "hvcC");
        ASSERT_GE(hvcc.size(), 23u);
        hevc_sps_fields sps;
        const bytes record = hevc_config_record(stream.data(), stream.size(), &sps);
        ASSERT_GE(record.size(), 23u);
        EXPECT_EQ(sps.chroma_format, c.chroma);
        EXPECT_EQ(sps.bit_depth_luma, c.depth);
        EXPECT_EQ(sps.width, 208u);
        // Version, profile space, tier, profile, compatibility and constraint
        // flags, level.
        EXPECT_EQ(bytes(record.begin(), record.begin() + 13), bytes(hvcc.begin(), hvcc.begin() + 13));
        // Chroma format and bit depths.
        EXPECT_EQ(bytes(record.begin() + 16, record.begin() + 19), bytes(hvcc.begin() + 16, hvcc.begin() + 19));
        // Temporal layers, nesting, length size (FFmpeg's frame rate bits aside).
        EXPECT_EQ(record[21] & 0x3f, hvcc[21] & 0x3f);
        std::vector<bytes> sets;
        for (const bytes& u : annexb_units(stream)) {
            const int type = (u[0] >> 1) & 0x3f;
            if (type >= 32 && type <= 34) sets.push_back(u);
        }
        std::stable_sort(sets.begin(), sets.end(), [](const bytes& a, const bytes& b) { return a[0] < b[0]; });
        EXPECT_EQ(record_units(record), sets);
    }
}

struct audio_case {
    const char* name;
    int selector;
    int rate;
    int channels;
    bool enabled;
};

// An H.265 FLV output next to the H.264 one FFmpeg writes for the same
// frames: the same file flags, onMetaData (but the codec id "hvc1"), audio
// tags and video timestamps; an enhanced sequence start holding the record;
// one coded-frames tag per picture with its NAL units, flagged key where the
// picture is; a sequence end last. The unpacked HEVC decodes.
TEST_F(enhanced_flv_test, tags_match_ffmpeg_flv_of_h264_and_decode) {
    const audio_case cases[] = {
        {"aac", 0, 48000, 2, true},
        {"mp3", 4, 44100, 2, true},
        {"alaw", 8, 8000, 1, true},
        {"no_audio", 0, 48000, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<flv_tag> tags[2];  // H.264 by FFmpeg, H.265 by the writer
        uint8_t flags[2] = {};
        const int codecs[2] = {96, 265};
        for (int i = 0; i < 2; ++i) {
            push_records_clear();
            muxer_config cfg = test_config(output_flv, codecs[i], c.selector);
            cfg.sample_rate = c.rate;
            cfg.channels = c.channels;
            cfg.audio_enabled = c.enabled;
            {
                muxer_output slot;
                slot.set_config(cfg);
                feed(slot, c.enabled ? interleave(test_video(codecs[i]), test_audio(c.selector, c.rate))
                                     : test_video(codecs[i]));
                EXPECT_TRUE(slot.is_open());
            }
            tags[i] = flv_tags(joined("flv_split_write", 0), &flags[i]);
            ASSERT_GT(tags[i].size(), 100u);
        }
        const std::vector<flv_tag>& ref = tags[0];
        const std::vector<flv_tag>& out = tags[1];
        EXPECT_EQ(flags[1], flags[0]);

        // onMetaData: FFmpeg's with videocodecid 7 made the FourCC.
        ASSERT_EQ(out[0].type, 18);
        bytes want = ref[0].data;
        const std::string key = "videocodecid";
        auto at = std::search(want.begin(), want.end(), key.begin(), key.end());
        ASSERT_NE(at, want.end());
        const uint8_t hvc1[8] = {0x41, 0xda, 0x1d, 0x98, 0xcc, 0x40, 0, 0};  // 1752589105.0
        std::copy(hvc1, hvc1 + 8, at + long(key.size()) + 1);
        EXPECT_EQ(out[0].data, want);

        // Sequence start: IsExHeader, key, packet type 0, "hvc1", the record.
        const auto& frames = test_video(265);
        ASSERT_EQ(out[1].type, 9);
        EXPECT_EQ(out[1].ms, 0u);
        EXPECT_EQ(bytes(out[1].data.begin(), out[1].data.begin() + 5), (bytes{0x90, 'h', 'v', 'c', '1'}));
        EXPECT_EQ(bytes(out[1].data.begin() + 5, out[1].data.end()),
                  hevc_config_record(frames[0].bytes.data(), frames[0].bytes.size()));

        auto of_type = [](const std::vector<flv_tag>& all, int type) {
            std::vector<flv_tag> v;
            for (size_t i = 1; i < all.size(); ++i)
                if (all[i].type == type) v.push_back(all[i]);
            return v;
        };
        const auto ref_audio = of_type(ref, 8), out_audio = of_type(out, 8);
        EXPECT_EQ(out_audio.size(), ref_audio.size());
        for (size_t i = 0; i < std::min(out_audio.size(), ref_audio.size()); ++i) {
            ASSERT_EQ(out_audio[i].ms, ref_audio[i].ms) << i;
            ASSERT_EQ(out_audio[i].data, ref_audio[i].data) << i;
        }
        if (c.enabled) {
            EXPECT_GT(out_audio.size(), 100u);
        }

        const auto ref_video = of_type(ref, 9), out_video = of_type(out, 9);
        ASSERT_EQ(out_video.size(), ref_video.size());  // sequence start, 100 pictures, sequence end
        ASSERT_EQ(out_video.size(), 102u);
        bytes annexb;
        for (const bytes& u : record_units(hevc_config_record(frames[0].bytes.data(), frames[0].bytes.size()))) {
            annexb.insert(annexb.end(), {0, 0, 0, 1});
            annexb.insert(annexb.end(), u.begin(), u.end());
        }
        size_t picture = 0;
        for (size_t i = 1; i + 1 < out_video.size(); ++i) {
            SCOPED_TRACE(i);
            while (frames[picture].kind == frame_header) ++picture;
            const test_frame& f = frames[picture++];
            const bytes& d = out_video[i].data;
            EXPECT_EQ(out_video[i].ms, ref_video[i].ms);
            ASSERT_GE(d.size(), 8u);
            EXPECT_EQ(d[0], f.kind == frame_key ? 0x91 : 0xa1);
            EXPECT_EQ(bytes(d.begin() + 1, d.begin() + 8), (bytes{'h', 'v', 'c', '1', 0, 0, 0}));
            const auto units = length_prefixed_units(d, 8);
            EXPECT_EQ(units, annexb_units(f.bytes));
            for (const bytes& u : units) {
                annexb.insert(annexb.end(), {0, 0, 0, 1});
                annexb.insert(annexb.end(), u.begin(), u.end());
            }
        }
        EXPECT_EQ(out_video.back().data, (bytes{0x92, 'h', 'v', 'c', '1'}));
        EXPECT_EQ(out_video.back().ms, ref_video.back().ms);

        const std::string path = saved("unpacked.hevc", annexb);
        EXPECT_TRUE(ffmpeg_decodes("-f hevc -i " + path));
        EXPECT_EQ(decoded_frames("-f hevc " + path, "v:0"), 100);
    }
}

// Audio FFmpeg's FLV muxer refuses is refused by the writer too.
TEST_F(enhanced_flv_test, audio_flv_cannot_carry_fails_the_open) {
    const audio_case cases[] = {
        {"mp2", 6, 48000, 2, true}, {"ac3", 7, 48000, 2, true},   {"opus", 10, 48000, 2, true},
        {"mp3_32k", 4, 32000, 2, true}, {"alaw_48k", 8, 48000, 1, true},
    };
    const auto& v = test_video(265);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        muxer_config cfg = test_config(output_flv, 265, c.selector);
        cfg.sample_rate = c.rate;
        cfg.channels = c.channels;
        cfg.video_header = v[0].bytes;
        cfg.quiet = 1;
        enhanced_flv_muxer m;
        EXPECT_EQ(m.open(cfg), -1);
        // FFmpeg's muxer for H.264 fails its header for the same audio.
        cfg.video_codec = 96;
        ffmpeg_muxer f;
        f.open(cfg);
        EXPECT_FALSE(f.header_written());
    }
}

// Only FLV and RTMP outputs of an H.265 stream with video get the writer;
// H.264 keeps FFmpeg's muxer, whose bytes through a slot are those of an
// ffmpeg_muxer fed directly.
TEST_F(enhanced_flv_test, writer_chosen_for_h265_flv_only) {
    const struct {
        int type;
        int codec;
        int audio_only;
        bool enhanced;
    } cases[] = {
        {output_flv, 265, 0, true},   {output_rtmp, 265, 0, true}, {output_flv, 96, 0, false},
        {output_rtmp, 96, 0, false},  {output_flv, 265, 1, false}, {output_ts, 265, 0, false},
        {output_fmp4, 265, 0, false}, {output_rtsp_push, 265, 0, false},
    };
    for (const auto& c : cases) {
        muxer_config cfg = test_config(c.type, c.codec);
        cfg.audio_only = c.audio_only;
        auto m = make_output_muxer(cfg);
        EXPECT_EQ(dynamic_cast<enhanced_flv_muxer*>(m.get()) != nullptr, c.enhanced) << c.type << " " << c.codec;
        EXPECT_EQ(dynamic_cast<ffmpeg_muxer*>(m.get()) != nullptr, !c.enhanced) << c.type << " " << c.codec;
    }

    const auto frames = interleave(test_video(96), test_audio(0));
    muxer_config cfg = test_config(output_flv, 96, 0);
    {
        muxer_output slot;
        slot.set_config(cfg);
        feed(slot, frames);
    }
    const bytes by_slot = joined("flv_split_write", 0);
    push_records_clear();
    {
        cfg.video_header = frames[0].bytes;
        uint8_t asc[2] = {0x11, 0x90};
        cfg.audio_config.assign(asc, asc + 2);
        ffmpeg_muxer m;
        ASSERT_EQ(m.open(cfg), 0);
        for (const auto& f : frames) {
            if (!f.video)
                m.write_audio(f.bytes.data(), int(f.bytes.size()), f.pts);
            else if (f.kind != frame_header)
                m.write_video(f.bytes.data(), int(f.bytes.size()), f.kind, f.pts);
        }
    }
    EXPECT_GT(by_slot.size(), 100000u);
    EXPECT_TRUE(joined("flv_split_write", 0) == by_slot);
}

// A stream whose parameter sets cannot be read: one line per pass, no FLV
// bytes, the retries quiet; the stream's transport-stream output runs on.
TEST_F(enhanced_flv_test, unreadable_parameter_sets_give_one_line_per_pass) {
    const auto& v = test_video(265);
    const bytes good = v[0].bytes;
    auto without = [&](int type) {
        bytes out;
        for (const bytes& u : annexb_units(good)) {
            if (((u[0] >> 1) & 0x3f) == type) continue;
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), u.begin(), u.end());
        }
        return out;
    };
    auto cut_sps = [&]() {
        bytes out;
        for (const bytes& u : annexb_units(good)) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), u.begin(), u.begin() + long(((u[0] >> 1) & 0x3f) == 33 ? 10 : u.size()));
        }
        return out;
    };
    const struct {
        const char* name;
        bytes header;
    } cases[] = {
        {"no_vps", without(32)},
        {"no_sps", without(33)},
        {"no_pps", without(34)},
        {"sps_cut_short", cut_sps()},
        {"no_start_code", bytes(good.begin() + 4, good.end())},
        {"h264_header", test_video(96)[0].bytes},
    };
    const std::string line = "flv 0,type:2: H.265 parameter sets cannot be read, no FLV output";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        push_records_clear();
        muxer_output flv, ts;
        flv.set_config(test_config(output_flv, 265));
        ts.set_config(test_config(output_ts, 265));
        testing::internal::CaptureStdout();
        for (int pass = 0; pass < 2; ++pass) {
            // 25 headers: the open is tried again after 20.
            for (const auto& f : interleave(v, test_audio(0))) {
                for (muxer_output* slot : {&flv, &ts}) {
                    if (!f.video)
                        slot->write_audio(f.bytes.data(), int(f.bytes.size()), f.pts);
                    else if (f.kind == frame_header && slot == &flv)
                        slot->write_video(c.header.data(), int(c.header.size()), f.kind, f.pts);
                    else
                        slot->write_video(f.bytes.data(), int(f.bytes.size()), f.kind, f.pts);
                }
            }
            for (int i = 0; i < 25; ++i) flv.write_video(c.header.data(), int(c.header.size()), frame_header, 0);
            EXPECT_FALSE(flv.is_open());
            EXPECT_TRUE(ts.is_open());
            flv.close();  // the end of a pass
        }
        const std::string printed = testing::internal::GetCapturedStdout();
        size_t lines = 0;
        for (size_t at = printed.find(line); at != std::string::npos; at = printed.find(line, at + 1)) ++lines;
        EXPECT_EQ(lines, 2u) << printed;
        EXPECT_TRUE(push_records("flv_split_write", 0).empty());
        EXPECT_GT(push_records("web_push_ts", 0).size(), 100u);
    }
}

}  // namespace
