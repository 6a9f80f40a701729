// What the audio encoder slots pass on, beyond the tones: every packet an
// FFmpeg encoder makes (the same bytes as a plain send / receive-until-EAGAIN
// loop on a context of its own), each frame stamped with the time of its own
// first sample whatever the codec's delay, and AAC frames never longer than
// the room they were written into.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "media/audio_encoder.h"
#include "media/audio_output.h"
#include "media/g711.h"
#include "unit/core/config_test_env.h"
#include "unit/media/audio_test_util.h"

namespace {

struct packet_record {
    std::vector<uint8_t> bytes;
    int64_t pts;
};

class AudioTimingTest : public ::testing::Test {
protected:
    void SetUp() override {
        g711_init();
        set_encoded_audio_sink([this](audio_codec, int, const uint8_t* b, int n, int64_t pts, int) {
            packets.push_back({std::vector<uint8_t>(b, b + n), pts});
        });
    }
    void TearDown() override { set_encoded_audio_sink({}); }

    config_test_env env;
    std::vector<packet_record> packets;
};

// 48 kHz stereo: silence, then from sample `onset` a 1 kHz tone.
std::vector<uint8_t> silence_then_tone(int words, int onset) {
    std::vector<uint8_t> pcm = audio_test::tone(words, 1000, 1000, 48000);
    memset(pcm.data(), 0, static_cast<size_t>(onset) * 4);
    return pcm;
}

// The clock at the first sample fed: late enough that no frame's time,
// taken back by a codec's delay, comes before the clock's start.
constexpr int64_t start_us = 10000000;

// Feeds PCM in blocks of `block` words, each stamped as the capture stamps
// it: the clock (µs) just after its last sample.
void feed_blocks(audio_encoder& slot, const std::vector<uint8_t>& pcm, int block) {
    const int words = static_cast<int>(pcm.size() / 4);
    for (int first = 0; first + block <= words; first += block) {
        const int64_t end_us = start_us + static_cast<int64_t>(first + block) * 1000000 / 48000;
        slot.encode(pcm.data() + static_cast<size_t>(first) * 4, block * 4, end_us);
    }
}

double sample_at(const AVFrame* f, int i) {
    switch (f->format) {
        case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(f->data[0])[i * f->ch_layout.nb_channels];
        case AV_SAMPLE_FMT_S16P: return reinterpret_cast<const int16_t*>(f->data[0])[i];
        case AV_SAMPLE_FMT_FLT:
            return 32768.0 * reinterpret_cast<const float*>(f->data[0])[i * f->ch_layout.nb_channels];
        case AV_SAMPLE_FMT_FLTP: return 32768.0 * reinterpret_cast<const float*>(f->data[0])[i];
        default: return 0;
    }
}

// Decodes the packets with libavcodec, each with its own pts, and returns
// the time (µs) of the first decoded sample of the first channel above
// `level`; -1 when none is.
int64_t decoded_onset(AVCodecID id, const std::vector<packet_record>& packets, int rate, int channels,
                      double level) {
    const AVCodec* codec = avcodec_find_decoder(id);
    if (!codec) return -1;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->sample_rate = rate;
    ctx->pkt_timebase = AVRational{1, 1000000};
    int64_t onset = -1;
    if (avcodec_open2(ctx, codec, nullptr) == 0) {
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        for (size_t n = 0; n < packets.size() && onset < 0; ++n) {
            av_new_packet(pkt, static_cast<int>(packets[n].bytes.size()));
            memcpy(pkt->data, packets[n].bytes.data(), packets[n].bytes.size());
            pkt->pts = packets[n].pts;
            avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
            while (onset < 0 && avcodec_receive_frame(ctx, frame) == 0) {
                for (int i = 0; i < frame->nb_samples; ++i)
                    if (std::fabs(sample_at(frame, i)) > level) {
                        onset = frame->pts + static_cast<int64_t>(i) * 1000000 / frame->sample_rate;
                        break;
                    }
                av_frame_unref(frame);
            }
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
    }
    avcodec_free_context(&ctx);
    return onset;
}

// Each frame carries the time of its own first sample: the tone's onset
// decodes at the time it was captured, for every codec, although the codecs
// delay their audio by 0 (G.711) to 3 AAC frames (up to 139 ms at 44.1 kHz).
TEST_F(AudioTimingTest, DecodedOnsetLiesAtItsCaptureTime) {
    struct {
        uint32_t selector, output_rate, bit_rate;
        AVCodecID decoder;
        int decoded_rate, channels;
    } cases[] = {
        {0, 48000, 128000, AV_CODEC_ID_AAC, 48000, 2},  {1, 48000, 48000, AV_CODEC_ID_AAC, 24000, 2},
        {2, 44100, 32000, AV_CODEC_ID_AAC, 22050, 1},   {13, 48000, 128000, AV_CODEC_ID_AAC, 48000, 2},
        {4, 44100, 128000, AV_CODEC_ID_MP3, 44100, 2},  {6, 48000, 192000, AV_CODEC_ID_MP2, 48000, 2},
        {7, 48000, 192000, AV_CODEC_ID_AC3, 48000, 2},  {10, 48000, 96000, AV_CODEC_ID_OPUS, 48000, 2},
        {8, 8000, 0, AV_CODEC_ID_PCM_ALAW, 8000, 1},    {9, 48000, 0, AV_CODEC_ID_PCM_MULAW, 48000, 1},
    };
    const int onset = 48000 + 333;  // not on any frame boundary
    const auto pcm = silence_then_tone(48000 * 2, onset);
    const int64_t onset_us = start_us + static_cast<int64_t>(onset) * 1000000 / 48000;
    for (const auto& c : cases) {
        SCOPED_TRACE("selector " + std::to_string(c.selector));
        packets.clear();
        audio_encoder slot;
        slot.open(0, 48000, c.output_rate, c.bit_rate, c.selector);
        ASSERT_TRUE(slot.codec_open(c.selector));
        feed_blocks(slot, pcm, 341);  // the capture's block of one source
        slot.reset();
        ASSERT_FALSE(packets.empty());
        const int64_t got = decoded_onset(c.decoder, packets, c.decoded_rate, c.channels, 6000);
        ASSERT_GE(got, 0);
        // 1 ms: the detector's level is reached within a tenth of a period
        // of the tone; the rest is the codecs' smearing of the edge (under
        // 0.2 ms here). Before frames carried their own time, 30 to 280 ms.
        EXPECT_NEAR(static_cast<double>(got - onset_us), 0.0, 1000.0) << "onset at " << got << " us";
        printf("selector %u: onset decoded %+lld us from its capture time\n", c.selector,
               static_cast<long long>(got - onset_us));
    }
}

// A reference encoder on its own context, driven by the plain loop.
std::vector<std::vector<uint8_t>> reference_packets(const char* name, AVSampleFormat format, int profile,
                                                    int64_t bit_rate, const std::vector<uint8_t>& pcm) {
    std::vector<std::vector<uint8_t>> out;
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&ctx->ch_layout, &stereo);
    ctx->profile = profile;
    ctx->bit_rate = bit_rate;
    ctx->sample_rate = 48000;
    ctx->sample_fmt = format;
    ctx->time_base = AVRational{1, 48000};
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    const int n = ctx->frame_size;
    const int words = static_cast<int>(pcm.size() / 4);
    for (int first = 0; first + n <= words; first += n) {
        frame->nb_samples = n;
        frame->format = format;
        frame->sample_rate = 48000;
        av_channel_layout_copy(&frame->ch_layout, &stereo);
        av_frame_get_buffer(frame, 0);
        const uint8_t* src = pcm.data() + static_cast<size_t>(first) * 4;
        for (int i = 0; i < n; ++i) {
            int16_t l, r;
            memcpy(&l, src + i * 4, 2);
            memcpy(&r, src + i * 4 + 2, 2);
            switch (format) {
                case AV_SAMPLE_FMT_S16: memcpy(frame->data[0] + i * 4, src + i * 4, 4); break;
                case AV_SAMPLE_FMT_S16P:
                    reinterpret_cast<int16_t*>(frame->data[0])[i] = l;
                    reinterpret_cast<int16_t*>(frame->data[1])[i] = r;
                    break;
                default:
                    reinterpret_cast<float*>(frame->data[0])[i] = l / 32768.0f;
                    reinterpret_cast<float*>(frame->data[1])[i] = r / 32768.0f;
                    break;
            }
        }
        frame->pts = first;
        EXPECT_EQ(avcodec_send_frame(ctx, frame), 0);
        av_frame_unref(frame);
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            out.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return out;
}

// Every packet an FFmpeg encoder makes is passed on, byte for byte, none
// held back or lost, and its start-up delay prints nothing.
TEST_F(AudioTimingTest, EveryPacketOfTheReceiveLoopIsPassedOn) {
    struct {
        uint32_t selector;
        const char* name;
        AVSampleFormat format;
        int profile;
        int64_t bit_rate;
    } cases[] = {
        {6, "mp2", AV_SAMPLE_FMT_S16, 131, 192000},
        {4, "libmp3lame", AV_SAMPLE_FMT_S16P, 0, 128000},
        {7, "ac3", AV_SAMPLE_FMT_FLTP, 20, 192000},
        {10, "libopus", AV_SAMPLE_FMT_S16, 0, 96000},
    };
    const auto pcm = audio_test::tone(48000 * 3, 1000, 2000, 48000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        packets.clear();
        audio_encoder slot;
        slot.open(0, 48000, 48000, static_cast<uint32_t>(c.bit_rate), c.selector);
        ASSERT_TRUE(slot.codec_open(c.selector));
        testing::internal::CaptureStdout();
        feed_blocks(slot, pcm, 1024);
        fflush(stdout);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed.find("avcodec_"), std::string::npos) << printed;

        // The slot frames what the blocks staged: whole frames of the codec.
        const int words = 48000 * 3 / 1024 * 1024;
        const int frame = audio_frame_samples(c.selector, 48000);
        const std::vector<uint8_t> framed(pcm.begin(), pcm.begin() + static_cast<long>(words / frame * frame) * 4);
        const auto want = reference_packets(c.name, c.format, c.profile, c.bit_rate, framed);
        ASSERT_EQ(packets.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(packets[i].bytes, want[i]) << "packet " << i;
        // Packets a frame apart in time, in order.
        for (size_t i = 1; i < packets.size(); ++i)
            EXPECT_NEAR(static_cast<double>(packets[i].pts - packets[i - 1].pts), frame * 1e6 / 48000, 1.0);
    }
}

// The library's answer is passed on no longer than the output room.
TEST_F(AudioTimingTest, AacLengthIsClampedToTheRoom) {
    aac_encoder aac;
    ASSERT_EQ(aac.open(48000, 128000, 0), 0);
    const auto pcm = audio_test::tone(1024, 1000, 2000, 48000);
    std::vector<uint8_t> out(audio_output_room);
    int longest = 0;
    for (int i = 0; i < 8; ++i) {
        const int full = aac.encode(pcm.data(), out.data(), audio_output_room);
        longest = std::max(longest, full);
        EXPECT_LE(aac.encode(pcm.data(), out.data(), 16), 16);
    }
    EXPECT_GT(longest, 16);
    aacenc_close(&aac.config);
}

}  // namespace
