/*
 * Checks which fragments of a fragmented MP4 count as a place where a client may start. The first
 * test encodes a clip with the ffmpeg tool, splits the file with fmp4_fragmenter and compares the
 * number of accepted fragments with the clip's keyframes. The second gives the same check bytes
 * that hold no complete moof, which it has to accept.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "net/fmp4_key_fragment.h"
#include "outputs/fmp4_fragmenter.h"

namespace {

using bytes = std::vector<uint8_t>;

// Fragments of a fragmented MP4 made by the ffmpeg tool with the movflags of
// the HTTP fMP4 output; a fragment duration shorter than the GOP cuts inside
// GOPs.
std::vector<bytes> fragments(const std::string& frag_duration, int* keyframes) {
    char dir[] = "/tmp/fmp4-key-XXXXXX";
    if (!mkdtemp(dir)) return {};
    std::string file = std::string(dir) + "/f.mp4";
    // Three seconds at 30 frames per second are 90 frames; a GOP fixed at 30 with scene cuts off
    // puts keyframes at frames 0, 30 and 60, hence the 3 reported below.
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=30 -t 3 -c:v libx264 "
                      "-g 30 -keyint_min 30 -sc_threshold 0 -bf 0 -f mp4 "
                      "-movflags frag_keyframe+dash+delay_moov+skip_sidx+skip_trailer -frag_duration " +
                      frag_duration + " " + file;
    std::vector<bytes> out;
    // If the command fails the list stays empty, and the size assertions in the test stop it
    // before an element is indexed.
    if (system(cmd.c_str()) == 0) {
        std::ifstream in(file, std::ios::binary);
        bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fmp4_fragmenter f([&](const uint8_t* b, int n, int kind) {
            if (kind == 1) out.emplace_back(b, b + n);
        });
        f.write(all.data(), static_cast<int>(all.size()));
        *keyframes = 3;
    }
    unlink(file.c_str());
    rmdir(dir);
    return out;
}

int sync_count(const std::vector<bytes>& frags) {
    int n = 0;
    for (const auto& f : frags) n += fmp4_fragment_starts_with_sync(f.data(), f.size());
    return n;
}

}  // namespace

TEST(Fmp4KeyFragment, FragmentsCutInsideAGopAreNotStartingPoints) {
    int keyframes = 0;
    auto cut = fragments("300000", &keyframes);  // 0.3 s fragments, 1 s GOP
    ASSERT_GT(cut.size(), 6u);
    EXPECT_TRUE(fmp4_fragment_starts_with_sync(cut[0].data(), cut[0].size()));
    EXPECT_FALSE(fmp4_fragment_starts_with_sync(cut[1].data(), cut[1].size()));
    EXPECT_EQ(sync_count(cut), keyframes);

    auto whole = fragments("1200000", &keyframes);  // one fragment per GOP
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(sync_count(whole), 3);
}

TEST(Fmp4KeyFragment, ShortOrForeignDataDoesNotHoldClientsBack) {
    const uint8_t junk[] = {0, 0, 0, 8, 'm', 'd', 'a', 't'};
    EXPECT_TRUE(fmp4_fragment_starts_with_sync(junk, sizeof junk));
    EXPECT_TRUE(fmp4_fragment_starts_with_sync(junk, 3));
    EXPECT_TRUE(fmp4_fragment_starts_with_sync(nullptr, 0));
    // A moof that claims more than it has.
    const uint8_t truncated[] = {0, 0, 1, 0, 'm', 'o', 'o', 'f', 0, 0, 0, 8};
    // The box size reads 0x100, so 256 bytes, while 12 are present.
    EXPECT_TRUE(fmp4_fragment_starts_with_sync(truncated, sizeof truncated));
}
