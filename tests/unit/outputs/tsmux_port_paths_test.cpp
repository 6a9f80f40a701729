// Multiplexer paths the appliance's own muxer does not take: timed-text
// samples with their clearing samples and their timing rules, MPEG audio cut
// into one-packet PES when data alignment is off, and the tables repeated in
// front of every key picture.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "outputs/tsmux/ts_mux_port.h"
#include "tests/unit/outputs/test_media.h"

namespace {

struct pes_unit {
    int stream_id = 0;
    bool aligned = false;
    int header_bytes = 0;  // whole PES header
    int64_t pts = -1;      // 90 kHz, -1 without
    std::vector<uint8_t> payload;
    size_t packet = 0;  // index of its first TS packet
};

int pid_of(const uint8_t* p) { return (p[1] & 0x1f) << 8 | p[2]; }

// PES packets that start on a PID, parsed.
std::vector<pes_unit> pes_units(const std::vector<uint8_t>& ts, int pid) {
    std::vector<pes_unit> out;
    std::vector<std::vector<uint8_t>> raw;
    std::vector<size_t> starts;
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
        const uint8_t* p = &ts[i];
        if (pid_of(p) != pid || !(p[3] & 0x10)) continue;
        size_t at = (p[3] & 0x20) ? 5u + p[4] : 4u;
        if (at > 188) continue;
        if (p[1] & 0x40) {
            raw.emplace_back();
            starts.push_back(i / 188);
        }
        if (!raw.empty()) raw.back().insert(raw.back().end(), p + at, p + 188);
    }
    for (size_t k = 0; k < raw.size(); ++k) {
        const std::vector<uint8_t>& r = raw[k];
        pes_unit u;
        if (r.size() < 9 || r[0] || r[1] || r[2] != 1) {
            ADD_FAILURE() << "not a PES start";
            continue;
        }
        u.stream_id = r[3];
        u.aligned = (r[6] & 0x04) != 0;
        u.header_bytes = 9 + r[8];
        if (r[7] & 0x80) {
            const uint8_t* t = &r[9];
            u.pts = static_cast<int64_t>(t[0] & 0x0e) << 29 | t[1] << 22 | (t[2] >> 1) << 15 | t[3] << 7 | t[4] >> 1;
        }
        const size_t length = static_cast<size_t>(r[4] << 8 | r[5]);
        u.payload.assign(r.begin() + u.header_bytes, r.begin() + static_cast<ptrdiff_t>(std::min(r.size(), 6 + length)));
        u.packet = starts[k];
        out.push_back(std::move(u));
    }
    return out;
}

// One multiplexer with its inputs, collecting every packet.
struct rig {
    ts_mux_port port;
    ts_mux_input video, audio, text;
    std::vector<uint8_t> ts;

    explicit rig(const ts_mux_config& c) {
        EXPECT_EQ(port.open(c, [](void* o, const uint8_t* p) {
            auto* v = static_cast<std::vector<uint8_t>*>(o);
            v->insert(v->end(), p, p + 188);
        }, &ts), 0);
        for (ts_mux_input* in : {&video, &audio, &text}) in->queue = block_queue_new();
    }
    ~rig() {
        port.close();
        for (ts_mux_input* in : {&video, &audio, &text}) block_queue_release(in->queue);
    }
    void add_video(std::vector<uint8_t> header) {
        video.format.category = es_video;
        video.format.codec = es_fourcc("h264");
        video.format.width = 320;
        video.format.height = 240;
        video.format.extra = std::move(header);
        ASSERT_EQ(port.add_stream(&video), 0);
    }
    void add_mp3() {
        audio.format.category = es_audio;
        audio.format.codec = es_fourcc("mpga");
        audio.format.sample_rate = 48000;
        audio.format.channels = 2;
        ASSERT_EQ(port.add_stream(&audio), 0);
    }
    void add_text() {
        text.format.category = es_subtitle;
        text.format.codec = es_fourcc("subt");
        ASSERT_EQ(port.add_stream(&text), 0);
    }
    void put(ts_mux_input& in, const uint8_t* bytes, size_t n, int64_t t, uint32_t flags = 0, int64_t length = 0) {
        ts_block* b = block_copy(bytes, n);
        ASSERT_NE(b, nullptr);
        b->pts = b->dts = t;
        b->flags = flags;
        b->duration = length;
        block_queue_put(in.queue, b);
        port.multiplex(false);
    }
    void put(ts_mux_input& in, const std::vector<uint8_t>& bytes, int64_t t, uint32_t flags = 0) {
        put(in, bytes.data(), bytes.size(), t, flags);
    }
    // Media frames the way an output slot hands them over.
    void feed(const std::vector<test_frame>& frames) {
        for (const test_frame& f : frames) {
            if (f.video && f.kind == 2) {
                if (video.state == nullptr) add_video(f.bytes);
                continue;
            }
            if (f.video && video.state) put(video, f.bytes, f.pts, f.kind == 1 ? uint32_t{block_flag_key} : 0u);
            if (!f.video && audio.state) put(audio, f.bytes, f.pts);
        }
    }
    void flush() {
        for (int i = 0; i < 4000 && (block_queue_count(video.queue) || block_queue_count(audio.queue) ||
                                     (video.state && video.state->pes) || (audio.state && audio.state->pes));
             ++i)
            port.multiplex(true);
    }
};

// Packets with a payload step their PID's counter by one.
void expect_continuity(const std::vector<uint8_t>& ts) {
    int last[0x2000];
    std::fill(last, last + 0x2000, -1);
    for (size_t i = 0; i + 188 <= ts.size(); i += 188) {
        const uint8_t* p = &ts[i];
        ASSERT_EQ(p[0], 0x47);
        if (!(p[3] & 0x10)) continue;
        const int pid = pid_of(p), cc = p[3] & 0x0f;
        if (last[pid] >= 0) {
            EXPECT_EQ(cc, (last[pid] + 1) & 0x0f) << "pid " << pid << " packet " << i / 188;
        }
        last[pid] = cc;
    }
}

std::vector<uint8_t> text_of(const char* s, bool trailing_zero) {
    std::vector<uint8_t> v(s, s + strlen(s));
    if (trailing_zero) v.push_back(0);
    return v;
}

int64_t at90(int64_t us) { return us * 9 / 100; }

TEST(TsMuxPortPaths, TimedTextSamplesClearAndKeepTheirTime) {
    rig r{ts_mux_config()};
    r.add_video({0, 0, 0, 1, 0x67, 1, 2, 3});
    r.add_text();
    EXPECT_EQ(r.text.state->stream_type, 0x12);
    EXPECT_EQ(r.text.state->extra.size(), 55u);
    EXPECT_EQ(r.port.mpeg4_streams(), 1);
    EXPECT_EQ(r.port.pcr_pid(), r.video.state->pid);  // text never carries the PCR

    struct sample {
        int64_t queued_after;  // video time (ms) after which it is written
        int64_t at;            // its time (ms)
        int64_t length;        // µs
        const char* text;
        bool zero;
    };
    const sample samples[] = {
        {10400, 10600, 2000000, "Hello", true},  // shown, cleared at 12.6 s
        {11000, 13000, 1000000, " ", true},      // a single space clears nothing
        {12000, 15000, 0, "x", false},           // no length: no clearing sample
        {16000, 12000, 500000, "late", true},    // before the window: dropped
        {17000, 200000, 500000, "far", true},    // 100 s or more ahead: dropped
        {18000, 25000, 1000000, "wait", true},   // ahead: waits for its time
    };
    std::vector<uint8_t> frame(300, 0x11);
    frame[0] = frame[1] = frame[2] = 0;
    frame[3] = 1;
    frame[4] = 0x41;
    size_t next = 0;
    for (int64_t ms = 10000; ms <= 28000; ms += 40) {
        r.put(r.video, frame, ms * 1000, ms % 1000 == 0 ? uint32_t{block_flag_key} : 0u);
        while (next < std::size(samples) && samples[next].queued_after == ms) {
            const sample& s = samples[next++];
            const std::vector<uint8_t> bytes = text_of(s.text, s.zero);
            r.put(r.text, bytes.data(), bytes.size(), s.at * 1000, 0, s.length);
        }
    }
    ASSERT_EQ(next, std::size(samples));
    r.flush();
    expect_continuity(r.ts);

    const std::vector<pes_unit> units = pes_units(r.ts, r.text.state->pid);
    struct expected {
        int64_t ms;
        std::vector<uint8_t> payload;
    };
    const std::vector<expected> want = {
        {10600, {0, 5, 'H', 'e', 'l', 'l', 'o'}}, {12600, {0, 1, 0x20}},  {13000, {0, 1, ' '}},
        {15000, {0, 1, 'x'}},                     {25000, {0, 4, 'w', 'a', 'i', 't'}}, {26000, {0, 1, 0x20}},
    };
    ASSERT_EQ(units.size(), want.size());
    const std::vector<pes_unit> video = pes_units(r.ts, r.video.state->pid);
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(units[i].stream_id, 0xfa);
        EXPECT_EQ(units[i].pts, at90(want[i].ms * 1000));
        EXPECT_EQ(units[i].payload, want[i].payload);
        // It leaves with the video of its time (the window is 200 ms).
        int64_t video_pts = -1;
        for (const pes_unit& v : video)
            if (v.packet < units[i].packet) video_pts = v.pts;
        EXPECT_NEAR(static_cast<double>(video_pts), static_cast<double>(units[i].pts), at90(400000));
    }
}

// A lone sample against a window that starts at 10 s and reaches 200 ms:
// taken from 10 ms into it to its end, waiting beyond it up to 100 s ahead,
// dropped before and past that.
TEST(TsMuxPortPaths, LoneTimedTextSampleAgainstTheWindow) {
    enum outcome { taken, waits, dropped };
    const struct {
        int64_t offset;  // µs after the window start
        outcome expect;
    } cases[] = {
        {-1000000, dropped}, {0, dropped},        {9999, dropped},      {10000, taken},
        {200000, taken},     {200001, waits},     {99999999, waits},    {100000000, dropped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        rig r{ts_mux_config()};
        r.add_video({0, 0, 0, 1, 0x67, 1, 2, 3});
        r.add_text();
        std::vector<uint8_t> frame(300, 0x11);
        frame[3] = 1;
        frame[4] = 0x41;
        for (int i = 0; i <= 10; ++i) {
            ts_block* b = block_copy(frame.data(), frame.size());
            b->pts = b->dts = test_base_us + i * 40000;
            block_queue_put(r.video.queue, b);
        }
        const std::vector<uint8_t> text = text_of("hi", true);
        ts_block* t = block_copy(text.data(), text.size());
        t->pts = t->dts = test_base_us + c.offset;
        t->duration = 1000000;
        block_queue_put(r.text.queue, t);
        r.port.multiplex(false);  // one window: 10.0 s to 10.2 s
        const size_t sent = pes_units(r.ts, r.text.state->pid).size();
        const size_t queued = block_queue_count(r.text.queue);
        EXPECT_EQ(sent, c.expect == taken ? 1u : 0u);
        EXPECT_EQ(queued, c.expect == waits ? 1u : 0u);
    }
}

// MPEG audio of a non-PCR stream is cut into 170-byte pieces when data
// alignment is off: each piece is one PES of one packet.
TEST(TsMuxPortPaths, MpegAudioPiecesFillOnePacketEach) {
    struct frame_case {
        size_t size;
        size_t pieces;
    };
    const frame_case sizes[] = {{1, 1}, {169, 1}, {170, 1}, {171, 2}, {340, 2}, {341, 3}, {1441, 9}};
    ts_mux_config c;
    c.data_alignment = false;
    rig r{c};
    r.add_video({0, 0, 0, 1, 0x67, 1, 2, 3});
    r.add_mp3();
    std::vector<uint8_t> vframe(500, 0x22);
    vframe[3] = 1;
    vframe[4] = 0x41;
    std::vector<std::vector<uint8_t>> written;
    const int64_t step = 24000;
    for (int i = 0; i < 140; ++i) {
        const int64_t t = test_base_us + i * step;
        if (i % 5 == 0) r.put(r.video, vframe, t, i % 50 == 0 ? uint32_t{block_flag_key} : 0u);
        std::vector<uint8_t> a(sizes[i % std::size(sizes)].size);
        for (size_t k = 0; k < a.size(); ++k) a[k] = static_cast<uint8_t>(i * 7 + k);
        r.put(r.audio, a, t);
        written.push_back(a);
    }
    r.flush();
    expect_continuity(r.ts);

    const std::vector<pes_unit> units = pes_units(r.ts, r.audio.state->pid);
    size_t u = 0;
    for (size_t i = 0; i + 1 < written.size(); ++i) {  // the last frame is cut over a 1 ms length
        SCOPED_TRACE(i);
        const size_t n = sizes[i % std::size(sizes)].pieces;
        const int64_t t = test_base_us + static_cast<int64_t>(i) * step;
        std::vector<uint8_t> joined;
        for (size_t k = 0; k < n; ++k, ++u) {
            ASSERT_LT(u, units.size());
            EXPECT_EQ(units[u].header_bytes, 14);
            EXPECT_FALSE(units[u].aligned);
            EXPECT_LE(units[u].payload.size(), 170u);
            EXPECT_EQ(units[u].pts, at90(t + step * static_cast<int64_t>(k) / static_cast<int64_t>(n)));
            joined.insert(joined.end(), units[u].payload.begin(), units[u].payload.end());
        }
        EXPECT_EQ(joined, written[i]);
    }
    // A full piece is exactly one packet: no stuffing on the audio PID.
    for (size_t i = 0; i + 188 <= r.ts.size(); i += 188) {
        const uint8_t* p = &r.ts[i];
        if (pid_of(p) != r.audio.state->pid) continue;
        EXPECT_TRUE(p[1] & 0x40);  // every audio packet starts a PES
    }

    // Not cut: with alignment on, or when the audio carries the PCR.
    for (const bool alone : {false, true}) {
        ts_mux_config c2;
        c2.data_alignment = alone ? false : true;
        rig r2{c2};
        if (!alone) r2.add_video({0, 0, 0, 1, 0x67, 1, 2, 3});
        r2.add_mp3();
        std::vector<uint8_t> a(1441, 0x33);
        for (int i = 0; i < 20; ++i) {
            const int64_t t = test_base_us + i * step;
            if (!alone && i % 5 == 0) r2.put(r2.video, vframe, t, i == 0 ? uint32_t{block_flag_key} : 0u);
            r2.put(r2.audio, a, t);
        }
        r2.flush();
        const std::vector<pes_unit> whole = pes_units(r2.ts, r2.audio.state->pid);
        ASSERT_EQ(whole.size(), 20u) << alone;
        for (const pes_unit& w : whole) EXPECT_EQ(w.payload.size(), 1441u);
    }
}

// Real H.264 and MP3 with the audio in pieces, read by ffprobe.
TEST(TsMuxPortPaths, MpegAudioPiecesReadByRealReaders) {
    temp_dir dir;
    ts_mux_config c;
    c.data_alignment = false;
    rig r{c};
    r.add_mp3();
    const std::vector<test_frame>& audio = test_audio(4, 48000, 4);
    r.feed(interleave(test_video(96, 4), audio));
    r.flush();
    const std::string path = dir.file("pieces.ts");
    write_bytes(path, r.ts);
    EXPECT_TRUE(ffmpeg_decodes("-i '" + path + "'"));
    EXPECT_EQ(decoded_frames("-i '" + path + "'", "a:0"), static_cast<int>(audio.size()));
    EXPECT_EQ(decoded_frames("-i '" + path + "'", "v:0"), 100);
    // Each frame keeps its own time: the pieces' stepped times do not leak.
    const std::string cmd = "ffprobe -v error -select_streams a:0 -show_entries packet=pts -of csv=p=0 '" + path + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<int64_t> pts;
    char line[64];
    while (fgets(line, sizeof line, p))
        if (isdigit(static_cast<unsigned char>(line[0]))) pts.push_back(atoll(line));
    pclose(p);
    std::vector<int64_t> want;
    for (const test_frame& f : audio) want.push_back(at90(f.pts));
    EXPECT_EQ(pts, want);
}

// With key-frame PSI the PAT and PMT go right in front of every key picture,
// once per picture even when it spans several PES packets.
TEST(TsMuxPortPaths, KeyFrameTablesPrecedeEveryKeyPicture) {
    std::vector<test_frame> frames = interleave(test_video(96, 4), test_audio(4, 48000, 4));
    // One key picture larger than a PES packet.
    for (test_frame& f : frames)
        if (f.video && f.kind == 1 && f.pts == test_base_us + 2000000) {
            const uint8_t filler[5] = {0, 0, 0, 1, 0x0c};  // filler data, ignored by decoders
            f.bytes.insert(f.bytes.end(), filler, filler + 5);
            f.bytes.resize(100000, 0xff);
            f.bytes.back() = 0x80;
        }
    size_t pats[2] = {0, 0};
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        temp_dir dir;
        ts_mux_config c;
        c.keyframe_psi = on;
        rig r{c};
        r.add_mp3();
        r.feed(frames);
        r.flush();
        expect_continuity(r.ts);
        const int vpid = r.video.state->pid;
        size_t keys = 0, keys_with_tables = 0;
        for (size_t i = 0; i + 188 <= r.ts.size(); i += 188) {
            const uint8_t* p = &r.ts[i];
            if (pid_of(p) == 0) ++pats[on];
            if (pid_of(p) != vpid || !(p[1] & 0x40)) continue;
            const std::vector<uint8_t> pkt(p, p + 188);
            const size_t at = (p[3] & 0x20) ? 5u + p[4] : 4u;
            const size_t body = at + 9 + p[at + 8];
            // A key picture: the delimiter, then the sequence parameter set.
            if (body + 11 > 188 || p[body + 4] != 0x09 || (p[body + 10] & 0x1f) != 7) continue;
            ++keys;
            if (i >= 376 && pid_of(p - 376) == 0 && pid_of(p - 188) == 0x42) ++keys_with_tables;
        }
        EXPECT_EQ(keys, 4u);
        if (on) {
            EXPECT_EQ(keys_with_tables, keys);
        }
        const std::string path = dir.file("keys.ts");
        write_bytes(path, r.ts);
        EXPECT_EQ(decoded_frames("-i '" + path + "'", "v:0"), 100);
    }
    EXPECT_EQ(pats[1], pats[0] + 4);  // the same windows, plus one per key picture
}

}  // namespace
