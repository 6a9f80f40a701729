// The private framed stream: the 16-byte packet header of every frame, which
// frames pass, and the UDP chunks.
#include <gtest/gtest.h>

#include <vector>

#include "core/config_records.h"
#include "net/push_recorder.h"
#include "outputs/private_stream.h"
#include "unit/core/config_test_env.h"

namespace {

using bytes = std::vector<uint8_t>;

class private_stream_test : public ::testing::Test {
protected:
    private_stream_test() {
        push_recording_enable(true);
        push_records_clear();
    }
    ~private_stream_test() override {
        push_recording_enable(false);
        push_records_clear();
    }
    static std::vector<push_record> packets() {
        std::vector<push_record> all;
        for (const auto& r : push_records())
            if (r.entry == "web_push_private") all.push_back(r);
        return all;
    }
    config_test_env config_;
};

bytes frame(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
    return b;
}

}  // namespace

TEST_F(private_stream_test, packet_header_of_each_frame) {
    const bytes f = frame(5000);
    send_private_video(0, 96, f.data(), int(f.size()), 1, 900000);
    send_private_video(1, 265, f.data(), 100, 0, 9);
    const auto p = packets();
    ASSERT_EQ(p.size(), 2u);

    const struct {
        uint32_t size;
        uint8_t type, channel, flags;
        uint64_t timestamp;
        size_t payload;
    } expected[] = {{5016, 100, 0, 1, 1000000, 5000}, {116, 101, 1, 0, 10, 100}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(p[i].bytes.size(), expected[i].payload + 16);
        EXPECT_EQ(p[i].stream, expected[i].channel);
        const private_header h = private_header_read(p[i].bytes.data());
        EXPECT_EQ(h.size, expected[i].size);
        EXPECT_EQ(h.version, 1);
        EXPECT_EQ(h.type, expected[i].type);
        EXPECT_EQ(h.channel, expected[i].channel);
        EXPECT_EQ(h.flags, expected[i].flags);
        EXPECT_EQ(h.timestamp, expected[i].timestamp);
        EXPECT_EQ(bytes(p[i].bytes.begin() + 16, p[i].bytes.end()), bytes(f.begin(), f.begin() + long(expected[i].payload)));
    }
    // Little-endian on the wire.
    EXPECT_EQ(bytes(p[0].bytes.begin(), p[0].bytes.begin() + 16),
              (bytes{0x98, 0x13, 0, 0, 1, 100, 0, 1, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0}));
}

TEST_F(private_stream_test, frames_that_pass) {
    const bytes f = frame(64);
    auto& sys = config_system();
    auto& sc = config_stream(0);
    struct step {
        const char* what;
        int audio_only, video_only, pte_g711;
        int type;       // 0: a video frame
        int kind;       // video frame kind
        int sample_rate;
        int expected_type;  // 0: no packet
        int expected_flags;
    } steps[] = {
        {"parameter-set header", 0, 0, 1, 0, 2, 0, 0, 0},
        {"picture", 0, 0, 1, 0, 0, 0, 100, 0},
        {"audio only: no video", 1, 0, 1, 0, 1, 0, 0, 0},
        {"G.711 with pte_g711", 0, 0, 1, 110, 0, 8000, 110, 8},
        {"AAC with pte_g711", 0, 0, 1, 111, 0, 0, 0, 0},
        {"AAC without pte_g711", 0, 0, 0, 111, 0, 0, 111, 0},
        {"Opus without pte_g711", 0, 0, 0, 115, 0, 0, 115, 0},
        {"G.711 without pte_g711", 0, 0, 0, 110, 0, 16000, 0, 0},
        {"video only: no audio", 0, 1, 1, 110, 0, 8000, 0, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        push_records_clear();
        sys.audio_only = s.audio_only;
        sys.video_only = s.video_only;
        sc.pte_g711 = s.pte_g711;
        if (s.type == 0)
            send_private_video(0, 96, f.data(), int(f.size()), s.kind, 1000);
        else
            send_private_audio(0, f.data(), int(f.size()), 1000, s.type, s.sample_rate);
        const auto p = packets();
        if (s.expected_type == 0) {
            EXPECT_TRUE(p.empty());
            continue;
        }
        ASSERT_EQ(p.size(), 1u);
        const private_header h = private_header_read(p[0].bytes.data());
        EXPECT_EQ(h.type, s.expected_type);
        EXPECT_EQ(h.flags, s.expected_flags);
    }
}

TEST(private_stream, udp_chunks) {
    const bytes f = frame(5000);
    struct chunking {
        size_t length;
        uint64_t payload;
        std::vector<uint32_t> sizes;
    } cases[] = {
        {5000, 1400, {1424, 1424, 1424, 824}},
        {4200, 1400, {1424, 1424, 1424}},  // an exact multiple: no empty chunk
        {0, 1400, {}},
        {10, 0, {34}},  // a payload size of 0 counts as 1400
        {3000, 1000, {1024, 1024, 1024}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        private_header h;
        h.type = 100;
        h.flags = 1;
        h.timestamp = 1000000;
        tuft::buffer b;
        std::vector<bytes> chunks;
        ASSERT_TRUE(private_chunks(h, f.data(), c.length, c.payload, b,
                                   [&](const uint8_t* p, int n) { chunks.emplace_back(p, p + n); }));
        ASSERT_EQ(chunks.size(), c.sizes.size());
        bytes joined;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const auto& ch = chunks[i];
            ASSERT_EQ(ch.size(), c.sizes[i]);
            const private_header ph = private_header_read(ch.data());
            EXPECT_EQ(ph.size, c.sizes[i]);
            EXPECT_EQ(ph.type, 100);
            EXPECT_EQ(ph.flags, 1);
            EXPECT_EQ(ph.timestamp, 1000000u);
            EXPECT_EQ(ch[16] | ch[17] << 8 | ch[18] << 16 | ch[19] << 24, int(chunks.size()));
            EXPECT_EQ(ch[20] | ch[21] << 8 | ch[22] << 16 | ch[23] << 24, int(i + 1));
            joined.insert(joined.end(), ch.begin() + 24, ch.end());
        }
        EXPECT_EQ(joined, bytes(f.begin(), f.begin() + long(c.length)));
    }
}
