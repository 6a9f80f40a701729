// The in-memory HLS playlist: ageing of the listed and retired segments, the
// memory check, the playlist text and the segment names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config_records.h"
#include "net/hls_playlist.h"
#include "unit/core/config_test_env.h"

namespace {

tuft::shared_buffer segment(int64_t number, int32_t duration_us, size_t size = 188) {
    tuft::shared_buffer s;
    std::vector<uint8_t> bytes(size, 0x47);
    s.assign(bytes.data(), bytes.size());
    s.word(4) = duration_us;
    s.pts = number;
    return s;
}

class hls_playlist_test : public ::testing::Test {
protected:
    ~hls_playlist_test() override { set_hls_memory_reader(nullptr); }
    // Available memory as the check reads it; -1: unreadable.
    void memory_mb(int mb) {
        set_hls_memory_reader([mb](uint32_t& kb) {
            if (mb < 0) return false;
            kb = uint32_t(mb) * 1024;
            return true;
        });
    }
    config_test_env config_;
};

}  // namespace

TEST_F(hls_playlist_test, first_playlist_of_the_process) {
    memory_mb(1000);
    hls_playlist p(0);
    EXPECT_EQ(p.text(), "");
    p.update(segment(0, 10400000));
    EXPECT_EQ(p.text(), "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:100\n#EXT-X-TARGETDURATION:11\n#EXTINF:10,\n0_0.ts\n");
}

// Segments 0 to 6 with five kept: 2 to 6 listed, 0 and 1 retired and still
// fetchable; after 7 to 11, 0 and 1 are gone.
TEST_F(hls_playlist_test, listed_and_retired_segments_age_out) {
    memory_mb(1000);
    hls_playlist p(1);
    for (int n = 0; n <= 6; ++n) p.update(segment(n, 2000000, 1000 + n));
    auto c = p.status();
    EXPECT_EQ(c.listed, 5u);
    EXPECT_EQ(c.retired, 2u);
    EXPECT_EQ(c.media_sequence, 102);
    EXPECT_EQ(c.bytes, 7 * 1000u + 21);
    EXPECT_EQ(p.text(),
              "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:102\n#EXT-X-TARGETDURATION:11\n"
              "#EXTINF:2,\n1_2.ts\n#EXTINF:2,\n1_3.ts\n#EXTINF:2,\n1_4.ts\n#EXTINF:2,\n1_5.ts\n#EXTINF:2,\n1_6.ts\n");
    tuft::shared_buffer found;
    EXPECT_TRUE(p.find(0, found));
    EXPECT_EQ(found.size(), 1000u);
    for (int n = 7; n <= 11; ++n) p.update(segment(n, 2000000, 1000));
    EXPECT_FALSE(p.find(0, found));
    EXPECT_FALSE(p.find(1, found));
    EXPECT_TRUE(p.find(2, found));
    c = p.status();
    EXPECT_EQ(c.listed, 5u);
    EXPECT_EQ(c.retired, 5u);
    EXPECT_EQ(c.bytes, 10 * 1000u + 2 + 3 + 4 + 5 + 6);
}

// A GOP longer than the splitter time makes a longer segment: the target
// duration follows the longest listed one.
TEST_F(hls_playlist_test, target_duration_covers_the_longest_segment) {
    memory_mb(1000);
    config_system().hls_splitter_time = 2;
    hls_playlist p(0);
    p.update(segment(0, 2000000));
    EXPECT_NE(p.text().find("#EXT-X-TARGETDURATION:3\n"), std::string::npos);
    p.update(segment(1, 4200000));
    EXPECT_NE(p.text().find("#EXT-X-TARGETDURATION:5\n#EXTINF:2,\n0_0.ts\n#EXTINF:4,\n0_1.ts\n"), std::string::npos);
    for (int n = 2; n < 8; ++n) p.update(segment(n, 2000000));
    EXPECT_NE(p.text().find("#EXT-X-TARGETDURATION:3\n"), std::string::npos);  // the long one left the list
}

TEST_F(hls_playlist_test, memory_check) {
    const struct {
        int available_mb;
        int segments;
        size_t listed, retired;
        int media_sequence;
    } cases[] = {
        {1000, 8, 5, 3, 103},
        {-1, 8, 5, 3, 103},  // unreadable: enough memory
        {60, 8, 5, 0, 103},  // the retired ones go at once
        {40, 8, 0, 0, 108},  // nothing listed: each new segment goes right away
        {79, 3, 3, 0, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.available_mb);
        memory_mb(c.available_mb);
        hls_playlist p(0);
        testing::internal::CaptureStdout();
        for (int n = 0; n < c.segments; ++n) p.update(segment(n, 1000000, 100));
        const std::string out = testing::internal::GetCapturedStdout();
        const auto s = p.status();
        EXPECT_EQ(s.listed, c.listed);
        EXPECT_EQ(s.retired, c.retired);
        EXPECT_EQ(s.media_sequence, c.media_sequence);
        EXPECT_EQ(s.bytes, (s.listed + s.retired) * 100);
        if (c.available_mb >= 0 && c.available_mb < 80)
            EXPECT_NE(out.find("memory free:" + std::to_string(c.available_mb) + "\n"), std::string::npos);
        else
            EXPECT_EQ(out, "");
    }
}

TEST(hls_segment_name, paths) {
    const struct {
        const char* path;
        bool named;
        int stream;
        int64_t number;
    } cases[] = {
        {"/live/1_37.ts", true, 1, 37},
        {"/0_5.ts", true, 0, 5},
        {"0_12345678901.ts", true, 0, 12345678901},
        {"/2_5.ts", true, -1, 5},   // no such stream
        {"/0-5.ts", false, 0, 0},   // no underscore
        {"/_5.ts", false, 0, 0},    // no stream text
        {"/0_.ts", false, 0, 0},    // no number text
        {"/a_b/5.ts", false, 0, 0}, // the underscore is not in the name
        {"/0.ts_5", false, 0, 0},   // ".ts" before the underscore
        {"/x_7.ts", true, 0, 7},    // no digits read as 0
        {"/0_x.ts", true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        int stream = 99;
        int64_t number = -1;
        EXPECT_EQ(hls_segment_name(c.path, stream, number), c.named);
        if (!c.named) continue;
        EXPECT_EQ(stream, c.stream);
        EXPECT_EQ(number, c.number);
    }
}
