// The project's own transport-stream multiplexer behind i_muxer: tables,
// PIDs, ADTS rebuilding, delivery in whole blocks, short data, and a minute
// of real media checked by ffprobe, ffmpeg, tshark and a packet checker.
#include "outputs/tsmux/native_ts_muxer.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iostream>
#include <map>

#include "outputs/aac_audio_config.h"
#include "tests/unit/outputs/test_media.h"

namespace {

struct collected {
    std::vector<uint8_t> bytes;
    std::vector<int> block_sizes;
};

muxer_config config_for(int video_codec, int audio_codec, bool audio, int rate = 48000) {
    muxer_config c;
    c.enabled = 1;
    c.video_codec = video_codec;
    c.audio_codec = audio_codec;
    c.width = 320;
    c.height = 240;
    c.frame_rate = 25;
    c.video_bitrate = 1000000;
    c.audio_enabled = audio ? 1 : 0;
    c.sample_rate = rate;
    c.channels = 2;
    c.audio_bitrate = 128000;
    if (audio_codec == 0) {
        uint8_t cfg[2];
        aac_audio_config(0, rate, 2, cfg);
        c.audio_config.assign(cfg, cfg + 2);
    }
    return c;
}

// Feeds frames the way an output slot does: the first header opens.
void feed(native_ts_muxer& m, const std::vector<test_frame>& frames, muxer_config c) {
    bool open = false;
    for (const test_frame& f : frames) {
        if (f.video && f.kind == frame_header) {
            if (!open) {
                c.video_header = f.bytes;
                ASSERT_EQ(m.open(c), 0);
                open = true;
            }
            continue;
        }
        if (!open) continue;
        if (f.video)
            m.write_video(f.bytes.data(), static_cast<int>(f.bytes.size()), f.kind, f.pts);
        else
            m.write_audio(f.bytes.data(), static_cast<int>(f.bytes.size()), f.pts);
    }
    m.flush();
}

std::unique_ptr<native_ts_muxer> collecting_muxer(collected& out, int ts_once = 7) {
    auto m = std::make_unique<native_ts_muxer>();
    m->set_ts_once(ts_once);
    m->set_delivery([&out](int, const uint8_t* b, int n) {
        out.bytes.insert(out.bytes.end(), b, b + n);
        out.block_sizes.push_back(n);
    });
    return m;
}

// Payloads of the PES packets (or sections) that start on a PID.
std::vector<std::vector<uint8_t>> units(const std::vector<uint8_t>& ts, int pid) {
    std::vector<std::vector<uint8_t>> out;
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
        const uint8_t* p = &ts[i];
        if (((p[1] & 0x1f) << 8 | p[2]) != pid || !(p[3] & 0x10)) continue;
        size_t at = 4;
        if (p[3] & 0x20) at = 5 + p[4];
        if (at > 188) continue;
        if (p[1] & 0x40) out.emplace_back();
        if (!out.empty()) out.back().insert(out.back().end(), p + at, p + 188);
    }
    return out;
}

TEST(NativeTsMuxer, OpenRefusesMissingParameters) {
    for (int field = 0; field < 7; ++field) {
        muxer_config c = config_for(96, 0, false);
        int32_t* values[] = {&c.sample_rate, &c.channels, &c.audio_bitrate, &c.width, &c.height, &c.frame_rate,
                             &c.video_bitrate};
        *values[field] = 0;
        native_ts_muxer m;
        EXPECT_EQ(m.open(c), -1) << field;  // audio values needed even with audio off
    }
    native_ts_muxer m;
    EXPECT_EQ(m.open(config_for(96, 0, false)), 0);
}

TEST(NativeTsMuxer, TablesForHevcWithAac) {
    collected out;
    auto m = collecting_muxer(out);
    feed(*m, interleave(test_video(265, 2), test_audio(0, 48000, 2)), config_for(265, 0, true));
    EXPECT_EQ(m->multiplexer().tsid(), 11951);
    EXPECT_EQ(m->multiplexer().network_id(), 52577);
    EXPECT_EQ(m->multiplexer().pat_version(), 3);
    EXPECT_EQ(m->multiplexer().pmt_version(), 11);

    const auto pats = units(out.bytes, 0);
    ASSERT_GE(pats.size(), 2u);
    const std::vector<uint8_t>& pat = pats[0];
    // pointer 0, table 0, tsid 0x2eaf, version 3 current, program 1 on 0x42.
    EXPECT_EQ(pat[0], 0);
    EXPECT_EQ(pat[1], 0x00);
    EXPECT_EQ(pat[4] << 8 | pat[5], 11951);
    EXPECT_EQ((pat[6] >> 1) & 0x1f, 3);
    EXPECT_EQ(pat[9] << 8 | pat[10], 1);
    EXPECT_EQ((pat[11] & 0x1f) << 8 | pat[12], 0x42);

    const auto pmts = units(out.bytes, 0x42);
    ASSERT_GE(pmts.size(), 2u);
    const std::vector<uint8_t>& pmt = pmts[0];
    EXPECT_EQ(pmt[1], 0x02);
    EXPECT_EQ((pmt[6] >> 1) & 0x1f, 11);
    EXPECT_EQ((pmt[9] & 0x1f) << 8 | pmt[10], 0x44);
    const int info = (pmt[11] & 0x0f) << 8 | pmt[12];
    // The initial object descriptor, without ES descriptors (no MPEG-4
    // systems stream): scope 0x11, label 1, tag 2, 7 bytes of body.
    ASSERT_EQ(info, 15);
    EXPECT_EQ(pmt[13], 0x1d);
    const std::vector<uint8_t> iod = {0x11, 0x01, 0x02, 0x80, 0x80, 0x07, 0x00, 0x4f, 0xff, 0xff, 0xfe, 0xfe, 0xff};
    EXPECT_EQ(std::vector<uint8_t>(pmt.begin() + 15, pmt.begin() + 28), iod);
    size_t at = 13 + static_cast<size_t>(info);
    std::vector<std::pair<int, int>> entries;
    const size_t end = 3 + static_cast<size_t>((pmt[2] & 0x0f) << 8 | pmt[3]) - 4 + 1;  // before the CRC
    while (at + 5 <= end) {
        entries.emplace_back(pmt[at], (pmt[at + 1] & 0x1f) << 8 | pmt[at + 2]);
        at += 5 + static_cast<size_t>((pmt[at + 3] & 0x0f) << 8 | pmt[at + 4]);
    }
    EXPECT_EQ(entries, (std::vector<std::pair<int, int>>{{0x24, 0x44}, {0x0f, 0x45}}));
}

TEST(NativeTsMuxer, MpegAudioStreamTypeByRate) {
    for (const auto& c : {std::make_pair(24000, 0x04), std::make_pair(48000, 0x03), std::make_pair(32000, 0x03)}) {
        ts_mux_port port;
        ASSERT_EQ(port.open(ts_mux_config(), nullptr, nullptr), 0);
        ts_mux_input in;
        in.format.category = es_audio;
        in.format.codec = es_fourcc("mpga");
        in.format.sample_rate = c.first;
        in.queue = block_queue_new();
        ASSERT_EQ(port.add_stream(&in), 0);
        EXPECT_EQ(in.state->stream_type, c.second) << c.first;
        EXPECT_EQ(in.state->pid, 0x44);  // the first allocated PID
        EXPECT_EQ(port.pcr_pid(), 0x44);  // the only stream carries the PCR
        port.remove_stream(&in);
        EXPECT_EQ(port.pcr_pid(), 0x1fff);
        block_queue_release(in.queue);
    }
    // A codec it cannot carry.
    ts_mux_port port;
    ASSERT_EQ(port.open(ts_mux_config(), nullptr, nullptr), 0);
    ts_mux_input in;
    in.format.category = es_audio;
    in.format.codec = es_fourcc("opus");
    in.queue = block_queue_new();
    EXPECT_EQ(port.add_stream(&in), -1);
    block_queue_release(in.queue);
}

TEST(NativeTsMuxer, AacLeavesWithRebuiltAdtsAndVideoWithDelimiter) {
    collected out;
    auto m = collecting_muxer(out);
    const auto& audio = test_audio(0, 48000, 2);
    feed(*m, interleave(test_video(96, 2), audio), config_for(96, 0, true));
    const auto pes = units(out.bytes, 0x45);
    ASSERT_GT(pes.size(), 10u);
    // First audio PES: header 14 bytes (PTS only), then ADTS with the length
    // of the payload + 7, like the encoder's own header.
    const std::vector<uint8_t>& p = pes[1];
    const size_t h = 9 + p[8];
    ASSERT_EQ(p[h], 0xff);
    EXPECT_EQ(p[h + 1], 0xf1);
    const size_t frame_length = static_cast<size_t>((p[h + 3] & 3) << 11 | p[h + 4] << 3 | p[h + 5] >> 5);
    const size_t pes_length = static_cast<size_t>(p[4] << 8 | p[5]);
    EXPECT_EQ(frame_length, pes_length - 3 - p[8]);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + static_cast<ptrdiff_t>(h), p.begin() + static_cast<ptrdiff_t>(h) + 7),
              std::vector<uint8_t>(audio[1].bytes.begin(), audio[1].bytes.begin() + 7));
    // Every video PES starts with an access-unit delimiter.
    const auto vpes = units(out.bytes, 0x44);
    ASSERT_EQ(vpes.size(), 50u);
    for (const auto& v : vpes) {
        const size_t vh = 9 + v[8];
        EXPECT_EQ(std::vector<uint8_t>(v.begin() + static_cast<ptrdiff_t>(vh), v.begin() + static_cast<ptrdiff_t>(vh) + 6),
                  (std::vector<uint8_t>{0, 0, 0, 1, 0x09, 0xe0}));
    }
}

TEST(NativeTsMuxer, DeliversWholeBlocksOnly) {
    for (int once : {7, 3, 128}) {
        collected out;
        auto m = collecting_muxer(out, once);
        feed(*m, interleave(test_video(96, 2), test_audio(0, 48000, 2)), config_for(96, 0, true));
        ASSERT_FALSE(out.block_sizes.empty());
        for (int n : out.block_sizes) ASSERT_EQ(n, once * 188);
        for (size_t i = 0; i < out.bytes.size(); i += 188) ASSERT_EQ(out.bytes[i], 0x47);
    }
}

TEST(NativeTsMuxer, ShortAndOddDataIsDroppedNotRead) {
    collected out;
    auto m = collecting_muxer(out);
    muxer_config c = config_for(96, 0, true);
    const auto& video = test_video(96, 2);
    c.video_header = video[0].bytes;
    ASSERT_EQ(m->open(c), 0);
    const uint8_t tiny[] = {0, 0, 1};
    struct odd {
        bool video;
        std::vector<uint8_t> bytes;
        int kind;
    };
    const odd cases[] = {
        {true, {}, frame_picture},           {true, {0x00}, frame_key},     {true, {0, 0, 1}, frame_picture},
        {true, {0, 0, 1, 0x65}, frame_key},  {false, {}, 0},                {false, {0xff, 0xf1, 0x50}, 0},
        {false, {0xff, 0xf1, 0x50, 0x80, 0x01, 0xff, 0xfc}, 0},
    };
    int64_t t = 10000000;
    for (const odd& o : cases) {
        if (o.video)
            m->write_video(o.bytes.empty() ? tiny : o.bytes.data(), static_cast<int>(o.bytes.size()), o.kind, t);
        else
            m->write_audio(o.bytes.empty() ? tiny : o.bytes.data(), static_cast<int>(o.bytes.size()), t);
        t += 40000;
    }
    m->write_video(nullptr, 100, frame_picture, t);
    m->flush();
    for (size_t i = 0; i < out.bytes.size(); i += 188) ASSERT_EQ(out.bytes[i], 0x47);

    // Audio configurations too short for the ADTS rebuild: frames pass
    // without a rebuilt header, nothing read beyond the configuration.
    for (const std::vector<uint8_t>& cfg : {std::vector<uint8_t>{0x12}, std::vector<uint8_t>{0x17, 0x80}}) {
        collected o2;
        auto m2 = collecting_muxer(o2);
        muxer_config c2 = c;
        c2.audio_config = cfg;  // one byte; frequency index 15 with 2 bytes
        ASSERT_EQ(m2->open(c2), 0);
        for (int k = 0; k < 20; ++k) {
            const test_frame& f = test_audio(0, 48000, 2)[static_cast<size_t>(k)];
            m2->write_audio(f.bytes.data(), static_cast<int>(f.bytes.size()), f.pts);
            const test_frame& v = video[static_cast<size_t>(k + 1)];
            if (v.kind != frame_header) m2->write_video(v.bytes.data(), static_cast<int>(v.bytes.size()), v.kind, v.pts);
        }
        m2->flush();
        for (const auto& p : units(o2.bytes, 0x45)) EXPECT_NE(p[9 + p[8]], 0xff);  // no ADTS sync in front
    }
}

TEST(NativeTsMuxer, KeyPictureCleansALongVideoQueue) {
    collected out;
    auto m = collecting_muxer(out);
    muxer_config c = config_for(96, 0, true);
    const auto& video = test_video(96, 4);
    c.video_header = video[0].bytes;
    ASSERT_EQ(m->open(c), 0);
    // Video without audio: the pass waits for audio, the video queue grows
    // until a key picture finds more than 35 frames waiting.
    int cleans = 0;
    testing::internal::CaptureStdout();
    for (const test_frame& f : video) {
        if (f.kind == frame_header) continue;
        const size_t before = m->video_queue_count();
        m->write_video(f.bytes.data(), static_cast<int>(f.bytes.size()), f.kind, f.pts);
        if (f.kind == frame_key && before > 35) {
            EXPECT_EQ(m->video_queue_count(), 1u);  // only the key picture waits
            ++cleans;
        }
    }
    fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(cleans, 1);  // the key picture at 2 s; the one at 3 s finds 25 waiting
    EXPECT_NE(printed.find("Block Fifo Clean 0, v: 45, a: 0\n"), std::string::npos) << printed;
}

// Feeds frames into a file through the muxer.
std::string mux_to_file(const temp_dir& dir, const std::string& name, const std::vector<test_frame>& frames,
                        const muxer_config& c) {
    collected out;
    auto m = collecting_muxer(out);
    testing::internal::CaptureStdout();
    feed(*m, frames, c);
    fflush(stdout);
    testing::internal::GetCapturedStdout();
    const std::string path = dir.file(name);
    write_bytes(path, out.bytes);
    return path;
}

// The packet checker next to the tests (tests/tsmux/ts_check.py).
std::string ts_check_command(const std::string& ts) {
    const std::string here = __FILE__;
    return "python3 '" + here.substr(0, here.rfind("/unit/")) + "/tsmux/ts_check.py' '" + ts + "' 2>&1";
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

struct reader_case {
    const char* name;
    int video_codec;
    int audio_codec;
    const char* vname;
    const char* aname;
    int stream_type_audio;
};

// A minute of media through the multiplexer, read by real readers.
TEST(NativeTsMuxer, MinuteOfMediaReadByRealReaders) {
    temp_dir dir;
    const reader_case cases[] = {{"h264+aac", 96, 0, "h264", "aac", 0x0f},
                                 {"hevc+aac", 265, 0, "hevc", "aac", 0x0f},
                                 {"h264+mp3", 96, 4, "h264", "mp3", 0x03}};
    const int seconds = 60, fps = 25;
    for (const reader_case& c : cases) {
        const auto& video = test_video(c.video_codec, seconds, fps);
        const auto& audio = test_audio(c.audio_codec, 48000, seconds);
        const std::string ts = mux_to_file(dir, std::string(c.name) + ".ts", interleave(video, audio),
                                           config_for(c.video_codec, c.audio_codec, true));
        const std::string flat = ffprobe_flat(ts, "-show_programs");
        EXPECT_EQ(flat_value(flat, "streams.stream.0.codec_name"), c.vname) << c.name;
        EXPECT_EQ(flat_value(flat, "streams.stream.0.id"), "0x44") << c.name;
        EXPECT_EQ(flat_value(flat, "streams.stream.1.codec_name"), c.aname) << c.name;
        EXPECT_EQ(flat_value(flat, "streams.stream.1.id"), "0x45") << c.name;
        EXPECT_EQ(flat_value(flat, "streams.stream.0.width"), "320") << c.name;
        EXPECT_EQ(flat_value(flat, "streams.stream.0.r_frame_rate"), "25/1") << c.name;
        EXPECT_TRUE(ffmpeg_decodes("-i '" + ts + "'")) << c.name;
        size_t pictures = 0;
        for (const test_frame& f : video) pictures += f.kind != frame_header;
        EXPECT_EQ(decoded_frames("'" + ts + "'", "v:0"), static_cast<int>(pictures)) << c.name;
        // Timestamps at the fed 40 ms steps from 10 s.
        const std::string pts = run("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" + ts + "'");
        std::vector<long> values;
        for (size_t at = 0; at < pts.size();) {
            const size_t nl = pts.find('\n', at);
            const std::string line = pts.substr(at, nl - at);
            if (!line.empty() && isdigit(static_cast<unsigned char>(line[0]))) values.push_back(atol(line.c_str()));
            at = nl == std::string::npos ? pts.size() : nl + 1;
        }
        ASSERT_EQ(values.size(), pictures) << c.name;
        for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], 900000 + 3600 * static_cast<long>(i)) << c.name;
        // Remuxes to MP4.
        EXPECT_EQ(system(("ffmpeg -nostdin -v error -y -i '" + ts + "' -c copy '" + ts + ".mp4'").c_str()), 0) << c.name;
        // tshark reads the tables; no continuity drops.
        const std::string pat = run("tshark -r '" + ts + "' -Y mpeg_pat -T fields -e mpeg_pat.tsid -e mpeg_pat.version 2>/dev/null | sort -u");
        EXPECT_EQ(pat, "0x2eaf\t0x03\n") << c.name;
        const std::string pmt = run("tshark -r '" + ts + "' -Y mpeg_pmt -T fields -e mpeg_pmt.pcr_pid -e mpeg_pmt.stream.type 2>/dev/null | sort -u");
        char want[64];
        snprintf(want, sizeof want, "0x0044\t0x%02x,0x%02x\n", c.video_codec == 265 ? 0x24 : 0x1b, c.stream_type_audio);
        EXPECT_EQ(pmt, want) << c.name;
        EXPECT_EQ(run("tshark -r '" + ts + "' -Y mp2t.cc.drop 2>/dev/null | wc -l"), "0\n") << c.name;
        // Packet-level checks: sync, continuity, PCR spacing, table repetition,
        // timestamps ahead of the PCR.
        const std::string check = run(ts_check_command(ts) + "; echo rc=$?");
        EXPECT_NE(check.find("rc=0"), std::string::npos) << c.name << ": " << check;
        std::cout << c.name << ": " << check;
    }
}

// A 20 s jump in the input: the queued data goes, the output is valid again
// after it, and the flush drains what is left.
TEST(NativeTsMuxer, TimestampJumpDropsQueuedDataAndRecovers) {
    temp_dir dir;
    std::vector<test_frame> frames = interleave(test_video(96, 8), test_audio(0, 48000, 8));
    for (test_frame& f : frames)
        if (f.pts >= test_base_us + 4000000) f.pts += 20000000;
    const std::string ts = mux_to_file(dir, "jump.ts", frames, config_for(96, 0, true));
    // After the jump the stream decodes from its next key picture on.
    const std::string after = dir.file("after.ts");
    ASSERT_EQ(system(("ffmpeg -nostdin -v error -y -ss 25 -i '" + ts + "' -c copy '" + after + "'").c_str()), 0);
    EXPECT_TRUE(ffmpeg_decodes("-i '" + after + "'"));
    const std::string last = run("ffprobe -v error -select_streams v:0 -show_entries packet=pts -of csv=p=0 '" + ts + "' | tail -n 1");
    EXPECT_EQ(atol(last.c_str()), (test_base_us + 20000000 + 8000000 - 40000) * 9 / 100);  // the last frame arrived
    const std::string check = run(ts_check_command(ts));
    // The jump itself shows in the PCR and table gaps; only the summary.
    std::cout << "jump: " << check.substr(0, check.find('\n') + 1);
    EXPECT_EQ(check.find("continuity"), std::string::npos) << check;
}

}  // namespace
