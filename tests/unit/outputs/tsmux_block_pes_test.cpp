// Blocks and the PES packetizer of the project's own transport-stream
// multiplexer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "outputs/tsmux/block.h"
#include "outputs/tsmux/es_format.h"
#include "outputs/tsmux/pes.h"

namespace {

std::vector<uint8_t> bytes_of(const ts_block* b) { return std::vector<uint8_t>(b->payload, b->payload + b->length); }

TEST(TsMuxBlock, AlignmentAndReallocAtBothEnds) {
    // Size 0 must still give a real block with the same alignment, room in front and overhead as
    // the larger ones.
    for (size_t size : {0u, 1u, 188u, 4096u}) {
        ts_block* b = block_new(size);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b->payload) % 32, 0u) << size;
        EXPECT_GE(b->payload - b->start, 32) << size;
        EXPECT_LE(b->payload + b->length, b->start + b->size);
        EXPECT_EQ(b->size, size + 96);
        block_check(b);
        block_release(b);
    }
    EXPECT_EQ(block_new(SIZE_MAX - 100), nullptr);  // would overflow

    ts_block* b = block_copy(reinterpret_cast<const uint8_t*>("abcdef"), 6);
    b->pts = 5;
    b->flags = block_flag_key;
    // The second argument is the bytes to add in front (negative drops them), the third the length
    // of the old data to keep. Here 3 + 6 gives 9 bytes, and the caller fills the new front. The
    // result must replace b, since a call may return another block.
    b = block_realloc(b, 3, 6);  // room in front: same storage
    ASSERT_NE(b, nullptr);
    memcpy(b->payload, "xyz", 3);
    EXPECT_EQ(std::string(b->payload, b->payload + b->length), "xyzabcdef");
    // The kept length counts from the new front: "xyzabcdef" loses "xyz", then 4 bytes remain.
    b = block_realloc(b, -3, 4);  // drop the front, shorten the end
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b->payload, b->payload + b->length), "abcd");
    b = block_realloc(b, 100, 4);  // more than the room in front: a new block, times and flags kept
    ASSERT_NE(b, nullptr);
    // The old data sits behind the 100 new bytes, whose content is left unchecked because nothing
    // was written there.
    EXPECT_EQ(std::string(b->payload + 100, b->payload + 104), "abcd");
    EXPECT_EQ(b->pts, 5);
    EXPECT_EQ(b->flags, block_flag_key);
    // The block is 104 bytes long by now, so dropping 200 leaves nothing. The call has consumed b,
    // which is why no release follows.
    EXPECT_EQ(block_realloc(b, -200, 0), nullptr);  // nothing left: released (ASan checks)

    // Shrinking a big block leaving more than 2048 bytes free behind it
    // reallocates; leaving less keeps the storage.
    ts_block* big = block_new(10000);
    uint8_t* storage = big->start;
    // Keeping 9000 of 10000 leaves roughly 1000 bytes behind the data, under the limit.
    big = block_realloc(big, 0, 9000);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->start, storage);
    // Now roughly 9900 bytes would be left unused, so the data is expected in other storage.
    big = block_realloc(big, 0, 100);
    ASSERT_NE(big, nullptr);
    EXPECT_NE(big->start, storage);
    EXPECT_EQ(big->length, 100u);
    block_release(big);
}

TEST(TsMuxBlock, QueueKeepsOrderCountsAndBytes) {
    block_queue* q = block_queue_new();
    ts_block* a = block_new(10);
    ts_block* b = block_new(20);
    // Putting the head of a chain queues its members one by one: with the block of 5 that makes 3
    // blocks and 10 + 20 + 5 = 35 bytes.
    a->next = b;  // a chain of two
    block_queue_put(q, a);
    block_queue_put(q, block_new(5));
    EXPECT_EQ(block_queue_count(q), 3u);
    EXPECT_EQ(q->bytes, 35u);
    // Showing the head does not remove it; the get below returns the same block.
    EXPECT_EQ(block_queue_show(q), a);
    ts_block* got = block_queue_get(q);
    EXPECT_EQ(got, a);
    // The block must come out unlinked, or releasing it as a chain would take b, which is still
    // queued.
    EXPECT_EQ(got->next, nullptr);
    block_release(got);
    EXPECT_EQ(block_queue_count(q), 2u);
    EXPECT_EQ(q->bytes, 25u);
    block_queue_empty(q);
    EXPECT_EQ(block_queue_get(q), nullptr);
    // An emptied queue has to stay usable.
    block_queue_put(q, block_new(1));
    block_queue_release(q);  // releases what is left
}

es_format video(const char* codec, std::vector<uint8_t> extra = {}) {
    es_format f;
    f.category = es_video;
    // Only names starting with "he" select HEVC; others become H.264.
    f.codec = codec[0] == 'h' && codec[1] == 'e' ? es_fourcc("hevc") : es_fourcc("h264");
    f.extra = std::move(extra);
    return f;
}

TEST(TsMuxPes, KeyH264GetsDelimiterBeforeParameterSets) {
    // Holds an SPS (0x67, type 7) and a PPS (0x68, type 8), handed over as the format's extra data
    // and not as part of the frame.
    const std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
    const std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
    ts_block* frame = block_copy(idr.data(), idr.size());
    frame->flags = block_flag_key;
    frame->pts = frame->dts = 10000000;
    frame->duration = 40000;
    // es_to_pes takes the frame over: from here on only the returned chain is released.
    ts_block* pes = es_to_pes(frame, video("h264", sps), 0xe0, true, true, 0, 0);
    ASSERT_NE(pes, nullptr);
    EXPECT_EQ(pes->next, nullptr);
    const std::vector<uint8_t> p = bytes_of(pes);
    // 00 00 01 e0, length, 0x84 (aligned), PTS+DTS, 10 header bytes.
    ASSERT_GE(p.size(), 19u + 6 + sps.size() + idr.size());
    // The header is 9 fixed bytes plus 10 of timestamps, so the data starts at 19: the six-byte
    // delimiter, the parameter sets from 25, then the picture.
    EXPECT_EQ(p[3], 0xe0);
    EXPECT_EQ(p[6], 0x84);
    EXPECT_EQ(p[7], 0xc0);
    EXPECT_EQ(p[8], 10);
    // The length field leaves out the six bytes up to and including itself, so a 50-byte packet
    // carries 44.
    EXPECT_EQ((p[4] << 8 | p[5]), static_cast<int>(p.size() - 6));
    const std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, 0xe0};
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 19, p.begin() + 25), aud);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 25, p.begin() + 25 + static_cast<ptrdiff_t>(sps.size())), sps);
    // 90-kHz PTS of 10 s: 900000.
    const int64_t pts = int64_t((p[9] >> 1) & 7) << 30 | p[10] << 22 | (p[11] >> 1) << 15 | p[12] << 7 | p[13] >> 1;
    // The 33 bits are spread over five bytes as 3 + 8 + 7 + 8 + 7, and the shifts above drop the
    // marker bits between them. 10000000 us * 90 / 1000 gives 900000.
    EXPECT_EQ(pts, 900000);
    block_chain_release(pes);

    // A frame that has its delimiter, and short frames: nothing added.
    struct short_case {
        std::vector<uint8_t> bytes;
        size_t grows_by;
    };
    const short_case cases[] = {
        {{0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x41, 0x9a, 0x00}, 0},  // has one
        {{0, 0, 1}, 0},                                                // start code only
        {{0, 0, 1, 0x41, 0x9a}, 0},                                    // NAL header without 4 bytes
        {{0x41}, 0},                                                   // no start code
        {{0, 0, 1, 0x41, 0x9a, 0x01, 0x02}, 6},                        // enough: delimiter
    };
    // These frames carry no key flag and the format no extra data, so growth can come from the
    // delimiter alone. The last case ends up as 19 + 7 + 6 = 32 bytes.
    for (const short_case& c : cases) {
        ts_block* f = block_copy(c.bytes.data(), c.bytes.size());
        f->pts = f->dts = 1000000;
        ts_block* out = es_to_pes(f, video("h264"), 0xe0, true, true, 0, 0);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->length, 19 + c.bytes.size() + c.grows_by) << c.bytes.size();
        block_chain_release(out);
    }
}

TEST(TsMuxPes, LargeFrameSplitsWithTimestampsOnTheFirstOnly) {
    std::vector<uint8_t> data(100000, 0x55);
    // A start code and an HEVC NAL header of type 1 (0x02 >> 1), an ordinary slice.
    data[0] = 0, data[1] = 0, data[2] = 1, data[3] = 0x02;
    ts_block* frame = block_copy(data.data(), data.size());
    frame->pts = frame->dts = 20000000;
    frame->duration = 40000;
    ts_block* pes = es_to_pes(frame, video("hevc"), 0xe0, true, true, 0, 0);
    ASSERT_NE(pes, nullptr);
    ASSERT_NE(pes->next, nullptr);
    EXPECT_EQ(pes->next->next, nullptr);
    // The first packet's length field has to hold 65500 + 13 = 65513, which still fits in 16 bits.
    // The two parts add up to the original 100000 bytes, so nothing was inserted.
    EXPECT_EQ(pes->length - 19, 65500u);
    EXPECT_EQ(pes->next->length - 9, 34500u);
    EXPECT_EQ(pes->next->payload[7], 0x00);  // no timestamps
    EXPECT_EQ(pes->next->payload[8], 0);
    // Without timestamps only three header bytes follow the length field.
    EXPECT_EQ((pes->next->payload[4] << 8 | pes->next->payload[5]), 34500 + 3);
    // The 40000 us are shared equally by the two packets. The second block's dts moves on by its
    // share although its header carries no time.
    EXPECT_EQ(pes->duration, 20000);
    EXPECT_EQ(pes->next->dts, 20000000 + 20000);
    block_chain_release(pes);

    // Audio: PTS alone when pts equals dts; the Dirac extended id keeps its
    // extension in a PES extension.
    es_format audio;
    audio.category = es_audio;
    audio.codec = es_fourcc("mpga");
    ts_block* a = block_copy(data.data(), 100);
    a->pts = a->dts = 1000000;
    ts_block* ap = es_to_pes(a, audio, 0xc0, true, true, 0, 0);
    // PTS alone takes five bytes, whereas the video packets above carry both times even when they
    // are equal.
    EXPECT_EQ(ap->payload[7], 0x80);
    EXPECT_EQ(ap->payload[8], 5);
    block_chain_release(ap);
    es_format drac = audio;
    drac.category = es_video;
    drac.codec = es_fourcc("drac");
    ts_block* d = block_copy(data.data(), 100);
    d->pts = d->dts = 1000000;
    ts_block* dp = es_to_pes(d, drac, k_stream_id_extended_dirac, true, true, 0, 0);
    EXPECT_EQ(dp->payload[3], 0xfd);
    // The two top bits announce PTS and DTS, the lowest one the extension. That adds three bytes
    // to the ten of timestamps, hence 13 below.
    EXPECT_EQ(dp->payload[7], 0xc1);
    EXPECT_EQ(dp->payload[8], 13);
    // The last of the three extension bytes, at offset 21, carries the extended id.
    EXPECT_EQ(dp->payload[9 + 10 + 2], 0x60);
    block_chain_release(dp);
}

}  // namespace

#include "outputs/tsmux/ts_inspect.h"

namespace {

TEST(TsMuxInspect, HeadersAndPcrs) {
    // Sync byte, unit start with PID 0x100, adaptation field plus payload, then a field of 7 bytes
    // with the PCR flag set. The payload starts at 4 + 1 + 7 = 12, leaving 188 - 12 = 176 bytes.
    uint8_t p[188] = {0x47, 0x40 | 0x01, 0x00, 0x30, 7, 0x10};
    // Values at the top of the 33-bit base and the 0 to 299 extension show up any bit lost in
    // packing. The pointer is to the adaptation field's length byte, not to the PCR itself.
    ts_write_pcr(p + 4, (uint64_t{1} << 33) - 2, 299);
    ts_packet_info info;
    ASSERT_TRUE(ts_parse_header(p, info));
    EXPECT_TRUE(info.payload_unit_start);
    EXPECT_EQ(info.pid, 0x100);
    EXPECT_EQ(info.payload_at, 12);
    EXPECT_EQ(info.payload_length, 176);
    uint64_t base;
    int ext;
    ASSERT_TRUE(ts_read_pcr(p + 4, base, ext));
    EXPECT_EQ(base, (uint64_t{1} << 33) - 2);
    EXPECT_EQ(ext, 299);
    // Byte 10 holds the last bit of the base, six reserved bits and the first bit of the
    // extension; the mask picks the middle six.
    EXPECT_EQ(p[10] & 0x7e, 0x7e);  // reserved bits kept
    ts_inspector inspector;
    EXPECT_EQ(inspector.inspect_buffer(p, sizeof p), 1u);
    EXPECT_EQ(inspector.pcr_count(), 1u);
    EXPECT_EQ(inspector.last_pcr(), ts_pcr_27mhz(base, ext));
    EXPECT_GE(inspector.first_pcr_wall_us(), 0);
    // The sync byte is still right here, so the refusal comes from the cleared control bits alone.
    p[3] = 0x00;  // reserved control
    EXPECT_FALSE(ts_parse_header(p, info));
    p[0] = 0x48;
    EXPECT_FALSE(ts_check_sync(p));
    fflush(stdout);
}

}  // namespace
