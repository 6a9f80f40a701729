#include "media/frame_extraction.h"

#include <gtest/gtest.h>

#include "media_test_util.h"

using namespace media_test;

namespace {

constexpr int h264 = 96;
constexpr int h265 = 265;

struct ExtractionTest : ::testing::Test {
    ExtractionTest() : clock(1000000) {}
    fixed_media_clock clock;
    frame_queue queue;
};

}  // namespace

TEST(StartCode, PositionAndNalType) {
    struct {
        bytes data;
        int position;
        int h264_type;
        int h265_type;
    } cases[] = {
        {{0, 0, 1, 0x67}, 0, 7, 51},
        {{0, 0, 0, 1, 0x65}, 0, 5, 50},
        {{0x11, 0, 0, 0, 0, 1, 0x40, 1}, 2, 0, 32},  // more zeros: the last three count
        {{0x11, 0x22, 0, 0, 1, 0x28}, 2, 8, 20},
        {{0, 1, 0, 0, 2, 0, 0, 1, 0x06}, 5, 6, 3},  // 00 01 and 00 00 02 are no start codes
        {{0, 0, 0, 1}, -1, -1, -1},                   // no NAL header after it
        {{0x11, 0, 0}, -1, -1, -1},
        {{}, -1, -1, -1},
    };
    for (const auto& c : cases) {
        int t264 = -1, t265 = -1;
        EXPECT_EQ(find_h264_start_code(c.data.data(), static_cast<uint32_t>(c.data.size()), &t264), c.position);
        EXPECT_EQ(find_h265_start_code(c.data.data(), static_cast<uint32_t>(c.data.size()), &t265), c.position);
        if (c.position >= 0) {
            EXPECT_EQ(t264, c.h264_type);
            EXPECT_EQ(t265, c.h265_type);
        }
    }
}

TEST_F(ExtractionTest, KeyPictureIsPrecededByItsParameterSets) {
    struct {
        int codec;
        std::vector<bytes> nals;
        size_t header_from, header_to;  // NAL indexes of the key-2 frame; equal: no such frame
    } cases[] = {
        // AUD, SPS, PPS, SEI, IDR: the header is SPS..SEI
        {h264, {h264_nal(9, 1), h264_nal(7), h264_nal(8), h264_nal(6), h264_nal(5, 40)}, 1, 4},
        // the last SPS before the IDR starts it
        {h264, {h264_nal(7), h264_nal(8), h264_nal(7, 9), h264_nal(8), h264_nal(5, 40)}, 2, 4},
        // no SPS before the IDR slice
        {h264, {h264_nal(9, 1), h264_nal(8), h264_nal(5, 40), h264_nal(7)}, 0, 0},
        // an intra picture that is no IDR
        {h264, {h264_nal(7), h264_nal(8), h264_nal(1, 40)}, 0, 0},
        {h265, {h265_nal(35, 1), h265_nal(32), h265_nal(33), h265_nal(34), h265_nal(39), h265_nal(20, 40)}, 1, 5},
        // IDR_W_RADL does not end a header
        {h265, {h265_nal(32), h265_nal(33), h265_nal(34), h265_nal(19, 40)}, 0, 0},
        // another codec: no header
        {1002, {h264_nal(7), h264_nal(8), h264_nal(5, 40)}, 0, 0},
    };
    for (const auto& c : cases) {
        stream_buffer sb(4096);
        sb.add_all(100, c.nals);
        bytes whole;
        for (const bytes& n : c.nals) whole = whole + n;
        queue_encoded_stream(1, c.codec, AL_SLICE_I, sb.get(), queue);
        auto frames = drain(queue);
        size_t expected = c.header_from != c.header_to ? 2 : 1;
        ASSERT_EQ(frames.size(), expected) << "codec " << c.codec;
        if (expected == 2) {
            bytes header;
            for (size_t i = c.header_from; i < c.header_to; ++i) header = header + c.nals[i];
            EXPECT_EQ(frame_bytes(frames[0]), header);
            EXPECT_EQ(frames[0].key, 2);
            EXPECT_EQ(frames[0].channel, 1);
            EXPECT_EQ(frames[0].type, c.codec);
        }
        // The key picture keeps its parameter sets.
        EXPECT_EQ(frame_bytes(frames.back()), whole);
        EXPECT_EQ(frames.back().key, 1);
        EXPECT_EQ(frames.back().type, c.codec);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(frames.back().reserved[i], 0);
    }
}

TEST_F(ExtractionTest, OtherPicturesAreKindZero) {
    for (int type : {static_cast<int>(AL_SLICE_P), static_cast<int>(AL_SLICE_B), -1}) {
        stream_buffer sb(1024);
        sb.add_all(0, {h264_nal(7), h264_nal(8), h264_nal(5)});
        queue_encoded_stream(0, h264, type, sb.get(), queue);
        auto frames = drain(queue);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].key, 0);
    }
    queue_encoded_stream(0, h264, AL_SLICE_I, nullptr, queue);
    EXPECT_EQ(queue.size(), 0u);
}

TEST_F(ExtractionTest, SectionsAroundTheEndOfTheRingAreJoined) {
    // The picture starts 10 bytes before the end: the first section wraps in
    // its middle, later ones lie at the start; one section ends exactly at
    // the end of the buffer in the second case.
    for (uint32_t start : {246u, 256u - 16u, 0u}) {
        stream_buffer sb(256);
        std::vector<bytes> nals = {h265_nal(32, 10), h265_nal(33, 12), h265_nal(34), h265_nal(20, 100)};
        sb.add_all(start, nals);
        AL_StreamMetaData_AddSection(sb.meta(), 17, 0, 0);  // empty: skipped
        queue_encoded_stream(0, h265, AL_SLICE_I, sb.get(), queue);
        auto frames = drain(queue);
        ASSERT_EQ(frames.size(), 2u) << start;
        EXPECT_EQ(frame_bytes(frames[0]), nals[0] + nals[1] + nals[2]);
        EXPECT_EQ(frame_bytes(frames[1]), nals[0] + nals[1] + nals[2] + nals[3]);
    }
}

TEST_F(ExtractionTest, FillerPayloadIsWrittenBeforeTheCopy) {
    // A filler section as the encoder leaves it: header, the first 0xFF, an
    // unwritten payload, the trailing bits. It may wrap before or after its
    // first 0xFF, or not at all.
    bytes slice = h264_nal(1, 20);
    bytes filler = {0, 0, 0, 1, 0x0c, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
    bytes filled = {0, 0, 0, 1, 0x0c, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80};
    for (uint32_t at : {120u, 124u, 10u}) {
        stream_buffer sb(128);
        sb.add(90, slice);
        sb.add(at, filler, AL_SECTION_FILLER_FLAG);
        queue_encoded_stream(0, h264, AL_SLICE_P, sb.get(), queue);
        auto frames = drain(queue);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frame_bytes(frames[0]), slice + filled) << at;
    }
}

TEST_F(ExtractionTest, BrokenPicturesAreDroppedNotQueued) {
    bytes slice = h264_nal(1, 20);
    struct {
        const char* what;
        uint32_t offset, length, flags;
    } cases[] = {
        {"offset past the end", 300, 10, 0},
        {"length over the buffer", 0, 257, 0},
        {"filler without trailing bits", 40, 8, AL_SECTION_FILLER_FLAG},
        {"filler shorter than 5 bytes", 40, 4, AL_SECTION_FILLER_FLAG},
    };
    for (const auto& c : cases) {
        stream_buffer sb(256);
        sb.add(0, slice);
        AL_StreamMetaData_AddSection(sb.meta(), c.offset, c.length, c.flags);
        testing::internal::CaptureStdout();
        queue_encoded_stream(0, h264, AL_SLICE_P, sb.get(), queue);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(queue.size(), 0u) << c.what;
        EXPECT_NE(out.find("dropped"), std::string::npos) << c.what;
    }
}

TEST_F(ExtractionTest, ParameterSetFrameCarriesItsStreamsLastTimestamp) {
    // Before any picture of its stream it carries 0; later the pts stamped
    // last on its own stream, even when the other stream's smoother stands
    // elsewhere (cuts of recordings and segments are judged on it).
    stream_buffer key(1024);
    key.add_all(0, {h264_nal(7), h264_nal(8), h264_nal(5)});
    queue_encoded_stream(0, h264, AL_SLICE_I, key.get(), queue);
    auto first = drain(queue);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].pts, 0);
    EXPECT_EQ(first[1].pts, 1000000);

    stream_buffer p(1024);
    p.add(0, h264_nal(1));
    fixed_media_clock::now() = 1040000;
    queue_encoded_stream(0, h264, AL_SLICE_P, p.get(), queue);
    // Stream 1 jumps far ahead (its first picture) and is stamped last.
    fixed_media_clock::now() = 1900000;
    queue_encoded_stream(1, h264, AL_SLICE_P, p.get(), queue);
    queue_encoded_stream(0, h264, AL_SLICE_I, key.get(), queue);
    queue_encoded_stream(1, h264, AL_SLICE_I, key.get(), queue);
    auto next = drain(queue);
    ASSERT_EQ(next.size(), 6u);
    ASSERT_EQ(next[2].key, 2);
    EXPECT_EQ(next[2].channel, 0);
    EXPECT_EQ(next[2].pts, next[0].pts);  // stream 0's P picture, not stream 1's
    EXPECT_NE(next[2].pts, next[1].pts);
    ASSERT_EQ(next[4].key, 2);
    EXPECT_EQ(next[4].channel, 1);
    EXPECT_EQ(next[4].pts, next[1].pts);
    EXPECT_EQ(queue.last_video_pts(0), next[3].pts);
    EXPECT_EQ(queue.last_video_pts(1), next[5].pts);
}
