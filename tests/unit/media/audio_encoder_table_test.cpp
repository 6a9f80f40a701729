// The audio encoder table: which slots a pipeline pass opens on which source,
// how PCM frames reach them, and what a reset leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/audio_encoder_table.h"
#include "media/audio_encoders.h"
#include "media/audio_output.h"
#include "media/frame_queue.h"
#include "media/g711.h"
#include "unit/core/config_test_env.h"
#include "unit/media/audio_test_util.h"

namespace {

// Routing tests need just the codec and the stream of a frame, so the sink drops bytes, pts and
// rate.
struct emitted {
    audio_codec codec;
    int stream;
};

// The encoder table and the sink are global, so the table is reset before and after each test;
// otherwise open slots and source lists would carry over into the next one.
class AudioEncoderTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        g711_init();
        reset_audio_encoders();
        // Clears the G.711 switches of both streams, so slot 2 of a stream's three opens just
        // where a test asks for it.
        for (int s = 0; s < 2; ++s) {
            stream_config& c = config_stream(s);
            c.pte_g711 = 0;
            c.rtsp_g711 = 0;
        }
        set_encoded_audio_sink([this](audio_codec codec, int stream, const uint8_t*, int, int64_t, int) {
            out.push_back({codec, stream});
        });
    }
    void TearDown() override {
        // The slots are reset while the sink still points to this living fixture, and the sink is
        // removed after that.
        reset_audio_encoders();
        set_encoded_audio_sink({});
    }

    // One PCM frame as the dispatcher hands it over.
    static tuft::shared_buffer pcm_frame(int source, int words, int64_t pts = 0) {
        tuft::shared_buffer f;
        auto pcm = audio_test::tone(words, 1000, 2000, 48000);
        f.assign(pcm.data(), pcm.size());
        // The channel decides which source list gets the frame.
        f.channel = source;
        f.type = frame_type_audio;
        f.pts = pts;
        return f;
    }

    config_test_env env;
    std::vector<emitted> out;
};

TEST_F(AudioEncoderTableTest, SourceAndInputRateByAencInput) {
    // Differs from the fixed 48000 of the other sources, so the table can show which rate was
    // used.
    config_group().ai_samplerate = 44100;
    // Input 0 follows the video input: venc_input 0 gives source 3, 1 gives source 0. Inputs 10,
    // 30, 50 and 51 name their source directly, whatever the video input is, and the unlisted
    // value 7 ends at source 3. Source 3 takes its rate from ai_samplerate.
    struct {
        uint32_t aenc_input, venc_input;
        int source;
        uint32_t rate;
    } cases[] = {{0, 0, 3, 44100}, {0, 1, 0, 48000}, {30, 0, 0, 48000}, {50, 0, 1, 48000},
                 {51, 1, 2, 48000}, {10, 1, 3, 44100}, {7, 0, 3, 44100}};
    for (const auto& c : cases) {
        stream_config& s = config_stream(0);
        s.aenc_input = c.aenc_input;
        s.venc_input = c.venc_input;
        // Cleared for each case so that a rate left from the case before cannot pass.
        uint32_t rate = 0;
        EXPECT_EQ(audio_source_of(s, config_group(), &rate), c.source) << c.aenc_input << "/" << c.venc_input;
        EXPECT_EQ(rate, c.rate) << c.aenc_input << "/" << c.venc_input;
    }
}

TEST_F(AudioEncoderTableTest, SlotsOpenedPerCodecAndG711Settings) {
    // Slot 0 holds the stream's own codec. Slot 1 adds AAC with selector 1 beside codecs 6, 7 and
    // 10, but not beside 0, 2 or 4. Slot 2 opens if either G.711 switch is set, with selector 8
    // or, if g711_mu is set, 9; it runs at 8000 Hz with g711_8k and otherwise at the stream's
    // 48000 Hz.
    struct {
        uint32_t codec, pte_g711, rtsp_g711, g711_8k, g711_mu;
        std::vector<int> slots;                // subscribed for stream 0, in order
        std::vector<uint32_t> selectors;       // their selectors
        uint32_t g711_rate;
    } cases[] = {
        {0, 0, 0, 0, 0, {0}, {0}, 0},
        {7, 0, 1, 0, 0, {0, 1, 2}, {7, 1, 8}, 48000},
        {6, 0, 0, 0, 0, {0, 1}, {6, 1}, 0},
        {10, 1, 0, 1, 1, {0, 1, 2}, {10, 1, 9}, 8000},
        {4, 0, 1, 1, 0, {0, 2}, {4, 8}, 8000},
        {2, 0, 0, 0, 0, {0}, {2}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codec);
        stream_config& s = config_stream(0);
        s.aenc_input = 30;  // SDI audio
        s.aenc_codec = c.codec;
        s.aenc_samplerate = 48000;
        s.aenc_bitrate = 128000;
        s.pte_g711 = c.pte_g711;
        s.rtsp_g711 = c.rtsp_g711;
        s.rtsp_g711_8k = c.g711_8k;
        s.rtsp_g711_mu = c.g711_mu;
        // Puts stream 1 on another source, so its slots do not mix into the list checked for
        // stream 0.
        config_stream(1).aenc_input = 50;
        open_audio_encoders();
        auto& table = audio_encoders();
        EXPECT_EQ(table.sources[0], c.slots);
        ASSERT_EQ(table.sources[1].size(), 1u);
        // Slots are numbered through both streams, three to each, so stream 1 begins at slot 3.
        EXPECT_EQ(table.sources[1][0], 3);
        for (size_t i = 0; i < c.slots.size(); ++i) {
            EXPECT_EQ(table.slots[c.slots[i]].selector(), c.selectors[i]);
            EXPECT_EQ(table.slots[c.slots[i]].stream(), 0);
        }
        // A g711_rate of 0 marks the cases in which slot 2 is not opened.
        if (c.g711_rate) {
            EXPECT_EQ(table.slots[2].output_rate(), c.g711_rate);
        }
        // Done within the loop so that the next case starts from empty lists and closed slots.
        reset_audio_encoders();
        for (const auto& list : table.sources) EXPECT_TRUE(list.empty());
    }
}

// Both streams on HDMI audio: every block goes through stream 0's slots,
// then stream 1's; other sources and sources above 4 reach nobody.
TEST_F(AudioEncoderTableTest, FramesReachSubscribedSlotsInOrder) {
    for (int s = 0; s < 2; ++s) {
        stream_config& c = config_stream(s);
        c.aenc_input = 10;
        c.aenc_samplerate = 48000;
        c.aenc_bitrate = 128000;
        // Here A-law is the stream's main codec and sits in slot 0; stream 1 gets its G.711 from
        // the extra slot, through rtsp_g711.
        c.aenc_codec = s == 0 ? 8 : 0;  // A-law 960-sample frames; AAC 1024
    }
    config_stream(1).rtsp_g711 = 1;
    config_stream(1).rtsp_g711_8k = 1;
    config_group().ai_samplerate = 48000;
    open_audio_encoders();

    fanout_audio_input(pcm_frame(0, 1024));
    // Source 7 lies outside the source lists and has to be dropped without being used as an index.
    fanout_audio_input(pcm_frame(7, 1024));
    EXPECT_TRUE(out.empty());
    fanout_audio_input(pcm_frame(3, 1024));
    // Stream 0: one 960-sample A-law frame; stream 1: one AAC frame, then one
    // 160-sample G.711 frame from the 170 samples that 1024 words make at 8 kHz.
    ASSERT_EQ(out.size(), 3u);
    // The order comes from the subscription: slot 0 of stream 0, then slots 3 and 5 of stream 1.
    // None can emit a second frame yet: 1024 - 960 leaves 64 samples for the first, 1024 - 1024
    // none for AAC, and 170 - 160 leaves 10 for the last.
    EXPECT_EQ(out[0].stream, 0);
    EXPECT_EQ(out[0].codec, audio_codec::g711);
    EXPECT_EQ(out[1].stream, 1);
    EXPECT_EQ(out[1].codec, audio_codec::aac);
    EXPECT_EQ(out[2].stream, 1);
    EXPECT_EQ(out[2].codec, audio_codec::g711);
}

TEST_F(AudioEncoderTableTest, VideoOnlyAndDebugOffStreamEncodeNothing) {
    config_stream(0).aenc_input = 30;
    config_stream(0).aenc_codec = 8;
    config_stream(0).aenc_samplerate = 8000;
    open_audio_encoders();
    for (int which = 0; which < 2; ++which) {
        // Exactly one of the two switches is on in each round, so each must stop the encoding by
        // itself.
        config_system().video_only = which == 0;
        config_system().debug_off_stream = which == 1;
        // Four blocks make about 680 samples at 8000 Hz, enough for four 160-sample frames, so an
        // empty result is not just a lack of input.
        for (int i = 0; i < 4; ++i) fanout_audio_input(pcm_frame(0, 1024));
        EXPECT_TRUE(out.empty()) << which;
    }
    config_system().video_only = 0;
    config_system().debug_off_stream = 0;
    // With both switches off a single block is enough: its 170 samples fill one frame.
    fanout_audio_input(pcm_frame(0, 1024));
    EXPECT_FALSE(out.empty());
}

TEST_F(AudioEncoderTableTest, OpusExtraDataForMuxers) {
    config_stream(0).aenc_input = 30;
    config_stream(0).aenc_codec = 10;
    config_stream(0).aenc_samplerate = 48000;
    config_stream(0).aenc_bitrate = 64000;
    config_stream(1).aenc_codec = 0;
    open_audio_encoders();

    uint8_t head[64];
    // Read and written by the call: the room in head on entry, the bytes used on return. It is
    // therefore set again before calls that need the full room.
    int size = sizeof(head);
    ASSERT_EQ(audio_encoder_extradata(0, 0, head, &size), 19);
    EXPECT_EQ(size, 19);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 8), "OpusHead");
    size = sizeof(head);
    EXPECT_EQ(audio_encoder_extradata(1, 0, head, &size), 19);  // any input is input 0
    // One byte less than the 19 needed: the call fails and leaves size as it was.
    size = 18;
    EXPECT_EQ(audio_encoder_extradata(0, 0, head, &size), -1);
    EXPECT_EQ(size, 18);
    // Full room again, so the failures that follow come from the stream and not from a short
    // buffer.
    size = sizeof(head);
    EXPECT_EQ(audio_encoder_extradata(0, 1, head, &size), -1);  // AAC stream
    EXPECT_EQ(audio_encoder_extradata(0, 5, head, &size), -1);
    reset_audio_encoders();
    // The extra data belongs to the open codec and is gone after the reset.
    EXPECT_EQ(audio_encoder_extradata(0, 0, head, &size), -1);
}

// A reset drops staged PCM: the next pass starts with an empty staging.
TEST_F(AudioEncoderTableTest, ResetEmptiesStaging) {
    config_stream(0).aenc_input = 30;
    config_stream(0).aenc_codec = 7;  // 1536-sample frames
    config_stream(0).aenc_samplerate = 48000;
    config_stream(0).aenc_bitrate = 192000;
    open_audio_encoders();
    fanout_audio_input(pcm_frame(0, 1024));
    // 1024 words of 4 bytes are 4096, less than the 1536 * 4 = 6144 bytes of a full frame, so the
    // whole block is still waiting.
    EXPECT_EQ(audio_encoders().slots[0].staging().size(), 4096u);
    reset_audio_encoders();
    EXPECT_EQ(audio_encoders().slots[0].staging().size(), 0u);
    EXPECT_FALSE(audio_encoders().slots[0].codec_open(7));
}

// Resetting one input resets its streams' slots and takes them off the
// source lists; an input without slots changes nothing.
TEST_F(AudioEncoderTableTest, ResetOfOneInput) {
    config_stream(0).aenc_input = 30;
    config_stream(0).aenc_codec = 7;
    config_stream(0).aenc_bitrate = 192000;
    // Together with codec 7 this opens all three slots of stream 0, so the reset below has more
    // than one to take off the list.
    config_stream(0).rtsp_g711 = 1;
    config_stream(1).aenc_input = 50;
    config_stream(1).aenc_codec = 0;
    open_audio_encoders();
    auto& table = audio_encoders();
    fanout_audio_input(pcm_frame(0, 1024));
    // A copy and not a reference, because it is compared with the same list after a reset.
    const std::vector<int> sdi = table.sources[0];
    ASSERT_EQ(sdi, (std::vector<int>{0, 1, 2}));

    // Input 1 owns no slots here, so both lists must stay as they are and the codec in slot 0 must
    // stay open.
    reset_input_audio_encoders(table, 1);
    EXPECT_EQ(table.sources[0], sdi);
    EXPECT_EQ(table.sources[1], std::vector<int>{3});
    EXPECT_TRUE(table.slots[0].codec_open(7));

    reset_input_audio_encoders(table, 0);
    // Stream 1 is on another source but belongs to input 0 too, so its slot 3 has to leave the
    // lists as well.
    for (const auto& list : table.sources) EXPECT_TRUE(list.empty());
    EXPECT_FALSE(table.slots[0].codec_open(7));
    EXPECT_EQ(table.slots[0].staging().size(), 0u);
}

}  // namespace
