/*
 * Drives encoder channels on the simulated VCU and checks what comes back for the pictures put in.
 * The usual path is settings_for(), open(), then picture(), draw() and submit() for each picture,
 * then flush(), and only then results() and end_calls(), since the status callbacks arrive on
 * another thread. Picture buffers are few and go round, so a pointer names a buffer and not a
 * picture. The pixel rate budget and the forced creation status live in vcu_sim outside the
 * harness, so a test that changes the budget has to put it back. The JPEG tests also need ffprobe
 * and ffmpeg to decode the result.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <map>

#include "platform/sim/test_pattern.h"
#include "platform/vcu/codec_engine.h"
#include "platform/vcu/vcu_sim_control.h"
#include "unit/test_tools.h"
#include "tests/unit/platform/vcu_channel_harness.h"

using vcu_test::channel_harness;

namespace {

// Fills a picture buffer with frame `n` of the board's test picture.
void draw(AL_TBuffer* pic, TFourCC fourcc, int pitch, uint64_t n) {
    // The size comes from the buffer itself, while the pitch has to be handed in by the caller.
    // The function returns void because the ASSERT macros can only be used in such functions; a
    // failure there leaves draw() and not the calling test.
    AL_TDimension d = AL_PixMapBuffer_GetDimension(pic);
    test_pattern p;
    ASSERT_TRUE(p.configure(fourcc, d.iWidth, d.iHeight, pitch, AL_Buffer_GetSize(pic)));
    // The second value is true for frames 0, 30, 60 and so on. The JPEG test repeats these values
    // by hand for picture 0, so the two places must change together.
    p.render(test_pattern_frame{n, n % 30 == 0, 0}, AL_Buffer_GetData(pic));
}

// One codec to run a test body with; hevc selects the NAL unit numbering the checks expect.
struct codec_case {
    const char* name;
    AL_EProfile profile;
    bool hevc;
};

const codec_case k_codecs[] = {{"avc", AL_PROFILE_AVC_HIGH, false}, {"hevc", AL_PROFILE_HEVC_MAIN, true}};

// Ten pictures pass through three buffers with a GOP of 4, so buffers are reused and intra
// pictures are due at 0, 4 and 8.
TEST(VcuEncoder, EveryPictureComesBackOnceOnTheStatusThreadThenTheEnd) {
    for (const auto& cc : k_codecs) {
        SCOPED_TRACE(cc.name);
        channel_harness h;
        AL_TEncSettings s = channel_harness::settings_for(cc.profile, FOURCC_NV12, 160, 96, 4);
        ASSERT_EQ(h.open(s, FOURCC_NV12, 3), AL_SUCCESS);
        // Pointers repeat in this list once a buffer is reused, so the later comparison goes by
        // index and not by lookup.
        std::vector<const AL_TBuffer*> sent;
        for (int i = 0; i < 10; ++i) {
            AL_TBuffer* pic = h.picture();  // waits while all three are in the encoder
            draw(pic, FOURCC_NV12, h.pitch(), static_cast<uint64_t>(i));
            sent.push_back(pic);
            ASSERT_TRUE(h.submit(pic));
        }
        // After the flush the results are complete; reading them earlier would race with the
        // status thread.
        ASSERT_TRUE(h.flush());
        auto res = h.results();
        ASSERT_EQ(res.size(), sent.size());
        for (size_t i = 0; i < res.size(); ++i) {
            EXPECT_EQ(res[i].src, sent[i]) << i;  // no B pictures: coding order is capture order
            EXPECT_TRUE(res[i].had_stream);
            EXPECT_EQ(res[i].thread, "enc-status-it");
            // An IDR at every GOP start, preceded by its parameter sets.
            EXPECT_EQ(res[i].picture_type, i % 4 == 0 ? AL_SLICE_I : AL_SLICE_P) << i;
            std::vector<int> types = vcu_test::nal_types(res[i].au, cc.hevc);
            ASSERT_FALSE(types.empty());
            if (i % 4 == 0) {
                // Parameter sets that must lead the access unit: VPS, SPS and PPS (32, 33, 34) in
                // HEVC, SPS and PPS (7, 8) in H.264.
                std::vector<int> head = cc.hevc ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
                // The extra one is for at least one slice after the parameter sets. The check also
                // keeps std::equal from reading past the end of types.
                ASSERT_GE(types.size(), head.size() + 1);
                EXPECT_TRUE(std::equal(head.begin(), head.end(), types.begin()));
                // 20 is the HEVC IDR type without leading pictures (IDR_N_LP), 5 the H.264 IDR
                // slice.
                int idr = cc.hevc ? 20 : 5;
                EXPECT_NE(std::find(types.begin(), types.end(), idr), types.end());
            }
            // Type 19 is the HEVC IDR that may have leading pictures. It must not occur in any
            // picture here, as there are no B pictures to lead.
            if (cc.hevc) {
                EXPECT_EQ(std::find(types.begin(), types.end(), 19), types.end());
            }
        }
        // The end is signalled once and nothing may follow it, so a receiver can release its state
        // there.
        EXPECT_EQ(h.end_calls(), 1);
        EXPECT_FALSE(h.calls_after_end());
        EXPECT_EQ(AL_Encoder_GetLastError(h.encoder()), AL_SUCCESS);
        // Nothing is taken after the flush.
        AL_TBuffer* late = h.picture();
        EXPECT_FALSE(h.submit(late));
    }
}

TEST(VcuEncoder, BPicturesAreCodedWhenAskedAndAllComeBack) {
    channel_harness h;
    AL_TEncSettings s = channel_harness::settings_for(AL_PROFILE_AVC_HIGH, FOURCC_NV12, 160, 96, 8);
    // The GOP mode has to change along with uNumB, because the low-delay P mode takes no B
    // pictures and the coherency check would set the count back to 0.
    s.tChParam[0].tGopParam.eMode = AL_GOP_MODE_DEFAULT;
    s.tChParam[0].tGopParam.uNumB = 2;
    // A B picture waits for a later picture to be coded first, so the encoder holds sources for
    // longer. Six buffers keep picture() from running dry while it does.
    ASSERT_EQ(h.open(s, FOURCC_NV12, 6), AL_SUCCESS);
    // Counts how often each buffer was sent. Twelve pictures share six buffers and come back in
    // coding order, so counts are compared instead of a sequence.
    std::map<const AL_TBuffer*, int> sent;
    for (int i = 0; i < 12; ++i) {
        AL_TBuffer* pic = h.picture();
        draw(pic, FOURCC_NV12, h.pitch(), static_cast<uint64_t>(i));
        ++sent[pic];
        ASSERT_TRUE(h.submit(pic));
    }
    ASSERT_TRUE(h.flush());
    std::map<const AL_TBuffer*, int> back;
    int b_pictures = 0;
    for (const auto& r : h.results()) {
        ++back[r.src];
        if (r.picture_type == AL_SLICE_B) ++b_pictures;
    }
    // Equal maps mean that no buffer was lost, returned twice or returned without having been
    // sent.
    EXPECT_EQ(back, sent);
    EXPECT_GT(b_pictures, 0);
    EXPECT_EQ(h.end_calls(), 1);
}

TEST(VcuEncoder, RefusesPicturesItCannotTake) {
    channel_harness h;
    AL_TEncSettings s = channel_harness::settings_for(AL_PROFILE_HEVC_MAIN, FOURCC_NV12, 160, 96, 4);
    ASSERT_EQ(h.open(s, FOURCC_NV12, 2), AL_SUCCESS);
    AL_TBuffer* pic = h.picture();
    AL_TBuffer* qp = h.picture();
    // Calls the encoder directly, since submit() takes only the picture and offers no place for a
    // QP table. The second buffer serves only as a non-null argument.
    EXPECT_FALSE(AL_Encoder_Process(h.encoder(), pic, qp));  // QP tables are not supported
    // Only the description changes, not the memory behind it. Each wrong property is put back
    // before the next one is tried, so every refusal has a single cause.
    AL_PixMapBuffer_SetDimension(pic, AL_TDimension{320, 96});
    EXPECT_FALSE(AL_Encoder_Process(h.encoder(), pic, nullptr));
    AL_PixMapBuffer_SetDimension(pic, AL_TDimension{160, 96});
    // XV15 is 10-bit 4:2:0, so it differs from the channel's NV12 in sample depth alone.
    AL_PixMapBuffer_SetFourCC(pic, FOURCC_XV15);
    EXPECT_FALSE(AL_Encoder_Process(h.encoder(), pic, nullptr));
    AL_PixMapBuffer_SetFourCC(pic, FOURCC_NV12);
    // The refused calls left both buffers with the test, and submit() was never involved, so the
    // references are dropped by hand.
    AL_Buffer_Unref(qp);
    AL_Buffer_Unref(pic);
    // A flush with nothing queued still gives the end signal, without any picture before it.
    ASSERT_TRUE(h.flush());
    EXPECT_TRUE(h.results().empty());
    EXPECT_EQ(h.end_calls(), 1);
}

TEST(VcuEncoder, SchedulerBudgetAndCreationStatus) {
    // The budget and the use are shared by the whole process. The first is saved to be restored,
    // and the second is the baseline for the sums below, so channels that already exist do not
    // upset them.
    uint64_t budget = vcu_sim::pixel_rate_budget();
    uint64_t before = vcu_sim::pixel_rate_in_use();
    AL_TEncSettings s = channel_harness::settings_for(AL_PROFILE_HEVC_MAIN, FOURCC_NV12, 160, 96, 4);
    // The rate is width times height times frame rate: 160 * 96 * 30 = 460800 pixels a second.
    EXPECT_EQ(AL_Settings_GetPixelRate(&s), 160u * 96u * 30u);
    {
        channel_harness h;
        vcu_sim::set_pixel_rate_budget(before + 160 * 96 * 30 - 1);  // one pixel short
        EXPECT_EQ(h.open(s, FOURCC_NV12), AL_ERR_CHAN_CREATION_RESOURCE_UNAVAILABLE);
        EXPECT_EQ(h.encoder(), nullptr);
        // A refused channel must not leave part of its rate booked.
        EXPECT_EQ(vcu_sim::pixel_rate_in_use(), before);
    }
    // Restored before the next block, whose first channel has to fit.
    vcu_sim::set_pixel_rate_budget(budget);
    {
        // The block ends the harness's life before the use is read again below.
        channel_harness h;
        ASSERT_EQ(h.open(s, FOURCC_NV12), AL_SUCCESS);
        EXPECT_EQ(vcu_sim::pixel_rate_in_use(), before + 160 * 96 * 30);
        // A second channel that does not fit next to the first.
        vcu_sim::set_pixel_rate_budget(before + 160 * 96 * 30 + 1000);
        // The first channel holds 460800 and only 1000 are left over, so an equal second channel
        // cannot fit. It would fit alone, which shows that the sum is checked and not just the
        // single request.
        channel_harness second;
        EXPECT_EQ(second.open(s, FOURCC_NV12), AL_ERR_CHAN_CREATION_RESOURCE_UNAVAILABLE);
        vcu_sim::set_pixel_rate_budget(budget);
    }
    EXPECT_EQ(vcu_sim::pixel_rate_in_use(), before);  // given back with the channel
    // A warning still yields a usable channel while an error yields none. Callers therefore have
    // to look at the encoder pointer or the kind of status, not just compare with AL_SUCCESS.
    struct status_case {
        AL_ERR forced;
        bool created;
    } cases[] = {{AL_WARN_NUM_SLICES_ADJUSTED, true}, {AL_ERR_CHAN_CREATION_NO_CHANNEL_AVAILABLE, false}};
    for (const auto& c : cases) {
        channel_harness h;
        vcu_sim::set_next_create_status(c.forced);
        EXPECT_EQ(h.open(s, FOURCC_NV12), c.forced);
        EXPECT_EQ(h.encoder() != nullptr, c.created);
    }
    // A copy with one value spoiled: with frame rate 0 the request is rejected as malformed, not
    // as a lack of resources.
    AL_TEncSettings bad = s;
    bad.tChParam[0].tRCParam.uFrameRate = 0;
    channel_harness h;
    EXPECT_EQ(h.open(bad, FOURCC_NV12), AL_ERR_REQUEST_MALFORMED);
}

TEST(VcuEncoder, DestroyWithoutFlushStillReturnsEveryPicture) {
    channel_harness h;
    AL_TEncSettings s = channel_harness::settings_for(AL_PROFILE_HEVC_MAIN, FOURCC_NV12, 160, 96, 4);
    // As many buffers as pictures, so all four can be inside the encoder when it is destroyed.
    ASSERT_EQ(h.open(s, FOURCC_NV12, 4), AL_SUCCESS);
    for (int i = 0; i < 4; ++i) {
        AL_TBuffer* pic = h.picture();
        draw(pic, FOURCC_NV12, h.pitch(), static_cast<uint64_t>(i));
        ASSERT_TRUE(h.submit(pic));
    }
    // No flush comes first, so destroying the encoder has to hand back whatever it still holds
    // before the results are read.
    h.destroy_encoder();
    auto res = h.results();
    std::map<const AL_TBuffer*, int> back;
    for (const auto& r : res) ++back[r.src];
    EXPECT_EQ(res.size(), 4u);
    for (const auto& kv : back) EXPECT_EQ(kv.second, 1);
    // The end signal belongs to a flush; destruction alone does not give it.
    EXPECT_EQ(h.end_calls(), 0);
}

TEST(VcuEncoder, SectionsWrapAroundTheStreamBufferAndFillersAreLeftToTheReader) {
    for (const auto& cc : k_codecs) {
        SCOPED_TRACE(cc.name);
        channel_harness h;
        AL_TEncSettings s = channel_harness::settings_for(cc.profile, FOURCC_NV12, 160, 96, 4);
        s.tChParam[0].tRCParam.eRCMode = AL_RC_CBR;
        // 2000000 bits at 30 pictures a second are about 66667 bits, or 8333 bytes, a picture.
        // Twelve pictures make about 100 kB, more than one 64 KiB stream buffer.
        s.tChParam[0].tRCParam.uTargetBitRate = 2000000;  // ~8 kB a picture: mostly filler
        s.bEnableFillerData = true;
        // With the start offset moving from picture to picture, some sections run over the end of
        // the buffer and continue at its beginning.
        s.bRotateStreamOffset = true;
        ASSERT_EQ(h.open(s, FOURCC_NV12, 3, 4, 64 * 1024), AL_SUCCESS);
        for (int i = 0; i < 12; ++i) {
            AL_TBuffer* pic = h.picture();
            draw(pic, FOURCC_NV12, h.pitch(), static_cast<uint64_t>(i));
            ASSERT_TRUE(h.submit(pic));
        }
        ASSERT_TRUE(h.flush());
        int wrapped = 0, fillers = 0;
        for (const auto& r : h.results()) {
            ASSERT_TRUE(r.had_stream);
            wrapped += r.wrapped;
            EXPECT_TRUE(r.filler_ok);
            ASSERT_FALSE(r.sections.empty());
            // The end-of-frame flag has to be on the last section even when that section is
            // filler.
            EXPECT_TRUE(r.sections.back().uFlags & AL_SECTION_END_FRAME_FLAG);
            // Every section is one NAL unit with its start code.
            size_t at = 0;
            // The access unit is the sections joined in order, so adding up the lengths in `at`
            // gives the place where each section starts.
            for (const auto& sec : r.sections) {
                // Four start code bytes and one header byte are the least a section can hold; the
                // reads up to at + 4 rely on this.
                ASSERT_GE(sec.uLength, 5u);
                // Accepts both the three-byte start code 0 0 1 and the four-byte one 0 0 0 1.
                EXPECT_TRUE(r.au[at] == 0 && r.au[at + 1] == 0 && (r.au[at + 2] == 1 || (r.au[at + 2] == 0 && r.au[at + 3] == 1)));
                if (sec.uFlags & AL_SECTION_FILLER_FLAG) {
                    ++fillers;
                    // The header is read at at + 4, so a filler section needs the four-byte start
                    // code. HEVC keeps the type in six bits above the lowest: 0x4c >> 1 = 38.
                    // H.264 keeps it in the low five: 0x0c & 0x1f = 12.
                    int type = cc.hevc ? (r.au[at + 4] >> 1) & 0x3f : r.au[at + 4] & 0x1f;
                    EXPECT_EQ(type, cc.hevc ? 38 : 12);
                    // Filler data is a run of 0xff bytes closed by the stop bit byte 0x80.
                    EXPECT_EQ(r.au[at + sec.uLength - 1], 0x80);
                    EXPECT_EQ(r.au[at + sec.uLength - 2], 0xff);
                }
                at += sec.uLength;
            }
            // The sections must account for the whole access unit, with no bytes left over.
            EXPECT_EQ(at, r.au.size());
        }
        EXPECT_GE(wrapped, 2);
        EXPECT_GE(fillers, 6);
    }
}

TEST(VcuEncoder, PictureTooLargeForItsStreamBufferIsLostWithOverflowStatus) {
    channel_harness h;
    AL_TEncSettings s = channel_harness::settings_for(AL_PROFILE_AVC_HIGH, FOURCC_NV12, 160, 96, 4);
    // The last argument is the stream buffer size: 64 bytes cannot hold a coded 160x96 picture.
    ASSERT_EQ(h.open(s, FOURCC_NV12, 2, 2, 64), AL_SUCCESS);
    AL_TBuffer* pic = h.picture();
    draw(pic, FOURCC_NV12, h.pitch(), 0);
    const AL_TBuffer* sent = pic;
    ASSERT_TRUE(h.submit(pic));
    ASSERT_TRUE(h.flush());
    // The source still comes back exactly once, so its buffer is not lost along with the stream.
    auto res = h.results();
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].src, sent);
    EXPECT_FALSE(res[0].had_stream);
    // The reason is kept in the encoder and can still be read after the flush.
    EXPECT_EQ(AL_Encoder_GetLastError(h.encoder()), AL_ERR_STREAM_OVERFLOW);
}

TEST(VcuEncoder, SeiSectionFollowsThePictureWithEmulationPrevention) {
    AL_TAllocator* a = AL_DmaAlloc_Create("/dev/allegroIP");
    AL_TBuffer* b = AL_Buffer_Create_And_Allocate(a, 64, nullptr);
    AL_TStreamMetaData* m = AL_StreamMetaData_Create(4);
    AL_Buffer_AddMetaData(b, &m->tMeta);
    // Stands for a coded picture in bytes 50 to 59 of the 64-byte buffer. Four bytes remain before
    // the end.
    AL_StreamMetaData_AddSection(m, 50, 10, 0);  // ends at 60: the SEI wraps
    const uint8_t payload[4] = {0, 0, 1, 7};
    // The return value is the index of the new section: 1, as the picture has section 0.
    int idx = AL_WriteSeiSection(AL_CODEC_HEVC, b, true, 5, payload, 4);
    ASSERT_EQ(idx, 1);
    EXPECT_EQ(m->pSections[1].uOffset, 60u);
    EXPECT_EQ(m->pSections[1].uFlags, static_cast<uint32_t>(AL_SECTION_SEI_PREFIX_FLAG));
    bool wrapped = false, ok = true;
    std::vector<uint8_t> all = vcu_test::join_sections(b, &wrapped, &ok, nullptr);
    // Skips the ten bytes of the picture section.
    std::vector<uint8_t> sei(all.begin() + 10, all.end());
    // Start code, two header bytes (type 39 is a prefix SEI), payload type 5 and size 4, the
    // payload, then the stop bit. The payload's 0 0 1 would look like a start code, so a 3 goes in
    // before the 1. The size stays 4, as it counts the bytes before that insertion. The 14 bytes
    // fill 60 to 63 and go on at 0 to 9.
    std::vector<uint8_t> want = {0, 0, 0, 1, 39 << 1, 1, 5, 4, 0, 0, 3, 1, 7, 0x80};
    EXPECT_EQ(sei, want);
    EXPECT_TRUE(wrapped);
    std::vector<uint8_t> big(100, 0x11);
    // 24 of the 64 bytes are taken, so a payload of 100 is refused with a negative index.
    EXPECT_LT(AL_WriteSeiSection(AL_CODEC_AVC, b, true, 5, big.data(), 100), 0);  // no room
    // The buffer goes before the allocator its memory came from.
    AL_Buffer_Unref(b);
    AL_Allocator_Destroy(a);
}

}  // namespace

namespace {

// One picture in a file of the test's own directory.
struct jpeg_file {
    explicit jpeg_file(const std::vector<uint8_t>& bytes) {
        // mkstemp replaces the X characters in place, so this must be a writable array, and the
        // path is copied from it only after the call.
        char name[] = "/tmp/vcu_jpeg_XXXXXX";
        const int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            // EXPECT and not ASSERT, which cannot be used in a constructor.
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            close(fd);
        }
    }
    // Runs on early returns from a failed ASSERT too, so no file stays behind.
    ~jpeg_file() { unlink(path.c_str()); }
    std::string path;
};

// Mean absolute difference of two byte ranges.
double mean_difference(const uint8_t* a, const uint8_t* b, size_t n) {
    uint64_t sum = 0;
    // Both samples are widened to int first, so that 3 - 5 gives -2 and counts as 2 instead of
    // wrapping.
    for (size_t i = 0; i < n; ++i) sum += static_cast<uint64_t>(std::abs(int(a[i]) - int(b[i])));
    return n ? static_cast<double>(sum) / static_cast<double>(n) : 0.0;
}

// Quantization tables in the DQT segments before the first scan.
int quantization_tables(const std::vector<uint8_t>& jpeg) {
    int tables = 0;
    // Starts behind the two-byte start of image marker, which has no length field.
    size_t at = 2;
    // Stops at the start of scan (0xda), because entropy-coded data follows it and no longer has
    // this segment layout.
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xff && jpeg[at + 1] != 0xda) {
        // Big-endian, and it counts its own two bytes but not the marker. Two 8-bit tables in one
        // segment give 2 + 2 * 65 = 132.
        const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
        // One segment may hold several tables. The high half of a table's first byte is its
        // precision: 0 means 64 one-byte values, otherwise there are 64 two-byte ones, plus that
        // first byte itself.
        if (jpeg[at + 1] == 0xdb)
            for (size_t t = at + 4; t < at + 2 + length && t < jpeg.size(); t += (jpeg[t] >> 4 ? 128 : 64) + 1) ++tables;
        at += 2 + length;
    }
    return tables;
}

}  // namespace

// A JPEG channel hands each picture back as one section holding one whole
// baseline JPEG of the channel's size (never padded with filler, even at
// CBR), an intra picture every time; decoded, it is the source picture.
TEST(VcuEncoder, JpegChannelCodesEachPictureAsOneBaselinePicture) {
    const int w = 320, hgt = 240;
    channel_harness h;
    AL_TEncSettings s = channel_harness::settings_for(AL_PROFILE_JPEG, FOURCC_NV12, w, hgt, 30);
    s.tChParam[0].tRCParam.eRCMode = AL_RC_CBR;
    // 8000000 bits over 320 * 240 * 30 = 2304000 pixels a second are about 3.5 bits a pixel.
    s.tChParam[0].tRCParam.uTargetBitRate = 8000000;  // above 2 bits a pixel: the finest quantizer
    s.bEnableFillerData = true;
    s.bRotateStreamOffset = true;
    ASSERT_EQ(AL_Settings_CheckValidity(&s, nullptr), 0);
    for (TFourCC other : {FOURCC_NV16, FOURCC_XV15, FOURCC_Y800}) {
        AL_TEncSettings t = channel_harness::settings_for(AL_PROFILE_JPEG, other, w, hgt, 30);
        EXPECT_EQ(AL_Settings_CheckValidity(&t, nullptr), 1) << other;  // 4:2:0 8-bit only
    }
    ASSERT_EQ(h.open(s, FOURCC_NV12, 3, 4, 64 * 1024), AL_SUCCESS);
    for (int i = 0; i < 8; ++i) {
        AL_TBuffer* pic = h.picture();
        draw(pic, FOURCC_NV12, h.pitch(), static_cast<uint64_t>(i));
        ASSERT_TRUE(h.submit(pic));
    }
    ASSERT_TRUE(h.flush());
    const auto res = h.results();
    ASSERT_EQ(res.size(), 8u);
    int wrapped = 0;
    for (const auto& r : res) {
        ASSERT_TRUE(r.had_stream);
        EXPECT_EQ(r.picture_type, AL_SLICE_I);
        ASSERT_EQ(r.sections.size(), 1u);
        // Compared for equality and not by mask, so a filler or any other additional flag fails as
        // well.
        EXPECT_EQ(r.sections[0].uFlags, uint32_t(AL_SECTION_END_FRAME_FLAG));
        ASSERT_GT(r.au.size(), 4u);
        // Start of image (ff d8) and end of image (ff d9) must be the outermost bytes, so nothing
        // is padded around the picture.
        EXPECT_TRUE(r.au[0] == 0xff && r.au[1] == 0xd8 && r.au[r.au.size() - 2] == 0xff && r.au.back() == 0xd9);
        EXPECT_EQ(quantization_tables(r.au), 2);  // what RTP/JPEG receivers take
        wrapped += r.wrapped;
    }
    EXPECT_GE(wrapped, 1);

    // Picture 0 decodes as a 4:2:0 JPEG of the channel's size and matches
    // the source within a few levels a sample (the quantizer is the finest).
    jpeg_file f(res[0].au);
    EXPECT_EQ(test_command_output("ffprobe -v error -show_entries stream=codec_name,width,height,pix_fmt -of csv=p=0 " +
                                  f.path),
              "mjpeg,320,240,yuvj420p\n");
    int status = 0;
    // The string carries raw bytes, zeros included. Error text is discarded, so the exit status is
    // the only sign of a failed decode.
    const std::string raw = test_command_output("ffmpeg -nostdin -v error -i " + f.path +
                                                    " -f rawvideo - 2>/dev/null",
                                                &status);
    ASSERT_EQ(status, 0);
    // Exactly one 4:2:0 picture: 320 * 240 * 3 / 2 = 115200 bytes.
    ASSERT_EQ(raw.size(), size_t(w) * hgt * 3 / 2);
    std::vector<uint8_t> source(raw.size());
    test_pattern p;
    // Rendered with a pitch of w, without padding, because the decoder's output has none either.
    ASSERT_TRUE(p.configure(FOURCC_NV12, w, hgt, w, source.size()));
    p.render(test_pattern_frame{0, true, 0}, source.data());
    // The decoder's planes as they are (no range conversion): Y, U, V. A
    // mean of 3 levels leaves room for the coding (about 0.1 and 0.2 seen);
    // a swapped, shifted or unscaled plane is tens of levels off.
    const auto* decoded = reinterpret_cast<const uint8_t*>(raw.data());
    const size_t luma = size_t(w) * hgt, quarter = luma / 4;
    std::vector<uint8_t> planar(source.begin(), source.begin() + static_cast<long>(luma));
    // NV12 interleaves the chroma samples while the decoder writes separate planes. k = 0 collects
    // U from the even places after the luma and k = 1 collects V from the odd ones.
    for (int k = 0; k < 2; ++k)
        for (size_t i = 0; i < quarter; ++i) planar.push_back(source[luma + 2 * i + k]);
    EXPECT_LT(mean_difference(decoded, planar.data(), luma), 3.0);
    // Covers U and V in one go: 2 * 19200 bytes behind 76800 of luma.
    EXPECT_LT(mean_difference(decoded + luma, planar.data() + luma, 2 * quarter), 3.0);
}

// The quantizer follows the bit rate (4 / bits a pixel, in 2..31), and a
// lower rate gives smaller pictures of the same source.
TEST(VcuEncoder, JpegQualityFollowsTheBitRate) {
    AL_TEncSettings s = channel_harness::settings_for(AL_PROFILE_JPEG, FOURCC_NV12, 320, 240, 30);
    // 4 / bits a pixel equals 9216000 / bit rate. That gives 1.15, raised to 2; exactly 4; 9.2,
    // cut to 9; and 92, limited to 31. Rate 0 has no quotient and must give the coarsest value.
    const struct {
        uint32_t bit_rate;
        int qscale;
    } cases[] = {{8000000, 2}, {2304000, 4}, {1000000, 9}, {100000, 31}, {0, 31}};  // 2304000 pixels a second
    for (const auto& c : cases) {
        s.tChParam[0].tRCParam.uTargetBitRate = c.bit_rate;
        EXPECT_EQ(vcu_sim::jpeg_qscale(s.tChParam[0]), c.qscale) << c.bit_rate;
    }
    // Returns the coded size of picture 0 at the given rate, or 0 if a step failed, since ASSERT
    // cannot be used in a lambda that returns a value. The checks below then fail, as neither size
    // may be 0.
    auto picture_size = [](uint32_t bit_rate) {
        channel_harness h;
        AL_TEncSettings t = channel_harness::settings_for(AL_PROFILE_JPEG, FOURCC_NV12, 320, 240, 30);
        t.tChParam[0].tRCParam.uTargetBitRate = bit_rate;
        if (h.open(t, FOURCC_NV12, 1) != AL_SUCCESS) return size_t(0);
        AL_TBuffer* pic = h.picture();
        draw(pic, FOURCC_NV12, h.pitch(), 0);
        if (!h.submit(pic) || !h.flush() || h.results().size() != 1) return size_t(0);
        return h.results()[0].au.size();
    };
    // 300000 bits a second give a quantizer near the coarse limit (9216000 / 300000 = 30.7)
    // against 2 for the fine picture.
    const size_t fine = picture_size(8000000), coarse = picture_size(300000);
    EXPECT_GT(coarse, 0u);
    EXPECT_LT(coarse, fine);
}
