// Each codec of an audio encoder slot encodes a two-tone stereo signal; the
// frames are written to a file that ffprobe identifies and ffmpeg decodes
// back to the same tones.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/audio_encoder.h"
#include "media/audio_encoders.h"
#include "media/audio_output.h"
#include "media/g711.h"
#include "unit/core/config_test_env.h"
#include "unit/media/audio_test_util.h"

namespace {

// One call of the audio sink, with the bytes copied so that they stay valid after the call
// returns.
struct frame_record {
    audio_codec codec;
    int stream;
    std::vector<uint8_t> bytes;
    int64_t pts;
    int sample_rate;
};

// Collects what the encoder slots emit. Every slot reports to the same global sink, so a test that
// runs several cases has to clear frames between them.
class AudioCodecsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g711_init();
        // The sink holds a pointer to this fixture; TearDown replaces it with an empty one so that
        // no later frame reaches a destroyed object.
        set_encoded_audio_sink([this](audio_codec codec, int stream, const uint8_t* b, int n, int64_t pts, int rate) {
            frames.push_back({codec, stream, std::vector<uint8_t>(b, b + n), pts, rate});
        });
    }
    void TearDown() override { set_encoded_audio_sink({}); }

    // Feeds `seconds` of 48 kHz PCM (1 kHz left, 2 kHz right) in 1024-word
    // blocks; returns the pts of the blocks.
    std::set<int64_t> feed(audio_encoder& slot, double seconds, uint32_t input_rate = 48000) {
        std::set<int64_t> pts;
        // Rounds down to whole blocks: 2.0 seconds at 48000 Hz are 93.75 blocks, so 93 are fed.
        const int blocks = static_cast<int>(seconds * input_rate / 1024);
        for (int b = 0; b < blocks; ++b) {
            // The last argument is the block's first sample position, which lets the tones run on
            // across block borders instead of restarting in each block.
            auto pcm = audio_test::tone(1024, 1000, 2000, static_cast<int>(input_rate), b * 1024L);
            // Microseconds, computed from the block number so that rounding errors do not add up:
            // block 1 is at 21333, block 3 at 64000. The LL keeps the product in 64 bits.
            const int64_t t = b * 1024LL * 1000000 / input_rate;
            pts.insert(t);
            slot.encode(pcm.data(), static_cast<int>(pcm.size()), t);
        }
        return pts;
    }

    // Joins the frames in the order they were emitted. This is enough for formats whose frames
    // carry their own headers and for raw G.711, but not for Opus.
    std::vector<uint8_t> joined() const {
        std::vector<uint8_t> all;
        for (const auto& f : frames) all.insert(all.end(), f.bytes.begin(), f.bytes.end());
        return all;
    }

    config_test_env env;
    std::vector<frame_record> frames;
};

// Writes Opus packets of 960 samples into an Ogg file.
bool write_ogg_opus(const std::string& path, const std::vector<uint8_t>& extradata,
                    const std::vector<frame_record>& packets) {
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "ogg", path.c_str()) < 0) return false;
    AVStream* st = avformat_new_stream(oc, nullptr);
    st->time_base = AVRational{1, 48000};
    st->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = AV_CODEC_ID_OPUS;
    st->codecpar->sample_rate = 48000;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&st->codecpar->ch_layout, &stereo);
    // Must come from FFmpeg's allocator because avformat_free_context frees it with the stream;
    // the zeroed padding is what FFmpeg's readers expect behind extra data.
    st->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    memcpy(st->codecpar->extradata, extradata.data(), extradata.size());
    st->codecpar->extradata_size = static_cast<int>(extradata.size());
    // The header is written only if the file could be opened.
    bool ok = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(oc, nullptr) >= 0;
    int64_t pts = 0;
    for (size_t i = 0; ok && i < packets.size(); ++i) {
        AVPacket* pkt = av_packet_alloc();
        av_new_packet(pkt, static_cast<int>(packets[i].bytes.size()));
        memcpy(pkt->data, packets[i].bytes.data(), packets[i].bytes.size());
        // Writing the header may have changed the stream's time base, so times counted in 1/48000
        // s are converted to the one now in force.
        pkt->pts = pkt->dts = av_rescale_q(pts, AVRational{1, 48000}, st->time_base);
        pkt->duration = av_rescale_q(960, AVRational{1, 48000}, st->time_base);
        // Times are counted from 0 in steps of 960 samples (20 ms); the recorded pts of the
        // packets are not used.
        pts += 960;
        ok = av_interleaved_write_frame(oc, pkt) >= 0;
        // The write call has already taken over the packet's data, so this frees the remaining
        // packet structure.
        av_packet_free(&pkt);
    }
    // Skipped after an error, since a trailer must not be written when the header was not.
    if (ok) av_write_trailer(oc);
    avio_closep(&oc->pb);
    avformat_free_context(oc);
    return ok;
}

TEST_F(AudioCodecsTest, EachCodecEncodesTheTones) {
    struct codec_case {
        // Selectors 1 and 2 are probed at half of output_rate, so decoded_rate is given
        // separately. frame_samples counts at the full rate: 2048 samples at 48000 Hz last as long
        // as 1024 at 24000 Hz.
        uint32_t selector, output_rate, bit_rate;
        const char* file;
        const char* input_options;  // how ffmpeg reads the raw file
        const char* probed;         // codec,rate,channels
        audio_codec codec;
        int decoded_rate;
        bool stereo;
        int frame_samples;  // samples a frame covers at the output rate
    } cases[] = {
        {0, 48000, 128000, "aac0.aac", "", "aac,48000,2", audio_codec::aac, 48000, true, 1024},
        {1, 48000, 64000, "aac1.aac", "", "aac,24000,2", audio_codec::aac, 24000, true, 2048},
        {2, 44100, 48000, "aac2.aac", "", "aac,22050,1", audio_codec::aac, 22050, false, 2048},
        {4, 44100, 100000, "tone.mp3", "", "mp3,44100,2", audio_codec::mp3, 44100, true, 1152},
        {6, 48000, 192000, "tone.mp2", "", "mp2,48000,2", audio_codec::mp2, 48000, true, 1152},
        {7, 48000, 192000, "tone.ac3", "", "ac3,48000,2", audio_codec::ac3, 48000, true, 1536},
        {10, 48000, 96000, "tone.ogg", "", "opus,48000,2", audio_codec::opus, 48000, true, 960},
        {8, 8000, 0, "tone.alaw", "-f alaw -ar 8000 -ac 1", "pcm_alaw,8000,1", audio_codec::g711, 8000, false, 160},
        {9, 16000, 0, "tone.ulaw", "-f mulaw -ar 16000 -ac 1", "pcm_mulaw,16000,1", audio_codec::g711, 16000, false,
         320},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        frames.clear();
        audio_test::temp_dir dir;
        audio_encoder slot;
        slot.open(0, 48000, c.output_rate, c.bit_rate, c.selector);
        // Stops here if the codec is not open, since a silent slot would make the later checks
        // fail with less telling messages.
        ASSERT_TRUE(slot.codec_open(c.selector));
        const std::set<int64_t> block_pts = feed(slot, 2.0);
        slot.reset();

        // Frames: the slot's codec and stream, about one per frame of output
        // samples (the codec's delay holds a few back), in time order.
        const int expected = static_cast<int>(94 * 1024.0 * c.output_rate / 48000 / c.frame_samples);
        // The upper limit is computed from 94 blocks, one more than feed supplies. For MP3 at
        // 44100 Hz that is 94 * 1024 * 44100 / 48000 / 1152 = 76 after rounding down, so 71 to 76
        // frames pass.
        EXPECT_GE(static_cast<int>(frames.size()), expected - 5);
        EXPECT_LE(static_cast<int>(frames.size()), expected);
        EXPECT_LE(frames.back().pts, *block_pts.rbegin());
        int64_t last = -1;
        for (const auto& f : frames) {
            EXPECT_EQ(f.codec, c.codec);
            EXPECT_EQ(f.stream, 0);
            // Equal times are allowed because one block can complete more than one short frame.
            // Starting from -1 lets a first pts of 0 pass.
            EXPECT_GE(f.pts, last);
            last = f.pts;
            if (c.codec == audio_codec::g711) {
                // G.711 has one byte per sample, so the frame size in bytes equals the sample
                // count.
                EXPECT_EQ(static_cast<int>(f.bytes.size()), c.frame_samples);
                EXPECT_EQ(f.sample_rate, static_cast<int>(c.output_rate));
            }
        }

        const std::string path = dir.file(c.file);
        // Raw Opus packets do not mark where they end, so they need a container before ffprobe can
        // read them; the other formats are written as they are.
        if (c.codec == audio_codec::opus) {
            uint8_t extradata[64];
            // Goes in as the size of the array and comes back as the number of bytes filled in.
            int size = sizeof(extradata);
            // The extra data is gone with the context; open again to read it.
            audio_encoder again;
            again.open(0, 48000, 48000, c.bit_rate, c.selector);
            ASSERT_GT(again.opus_extradata(extradata, &size), 0);
            ASSERT_TRUE(write_ogg_opus(path, std::vector<uint8_t>(extradata, extradata + size), frames));
        } else {
            audio_test::write_bytes(path, joined());
        }
        EXPECT_EQ(audio_test::probe(path, c.input_options), c.probed);

        const auto left = audio_test::decode_channel(path, 0, c.input_options);
        // At least a second of the two that were fed must decode before the tone is measured.
        ASSERT_GT(left.size(), static_cast<size_t>(c.decoded_rate));
        EXPECT_TRUE(audio_test::dominant(left, 1000, c.decoded_rate, c.decoded_rate / 5));
        // Mono files have no channel 1 to decode.
        if (c.stereo) {
            const auto right = audio_test::decode_channel(path, 1, c.input_options);
            EXPECT_TRUE(audio_test::dominant(right, 2000, c.decoded_rate, c.decoded_rate / 5));
        }
    }
}

TEST_F(AudioCodecsTest, Mp3BitRateSnapsUp) {
    // A rate between two MP3 steps moves to the higher one: 100000 to 112000, 33000 to 40000.
    // 32500 goes down to 32000, though, which fits a comparison in whole kbit/s (32500 / 1000 =
    // 32). Rates below 32000 or above 320000 come back unchanged.
    struct {
        uint32_t in, out;
    } cases[] = {{100000, 112000}, {20000, 20000}, {400000, 400000}, {128000, 128000}, {32500, 32000},
                 {33000, 40000}, {319000, 320000}, {321000, 321000}};
    for (const auto& c : cases) {
        // A copy, because the function changes its argument in place.
        uint32_t rate = c.in;
        snap_mp3_bitrate(rate);
        EXPECT_EQ(rate, c.out) << c.in;
    }
}

TEST_F(AudioCodecsTest, FrameSamplesPerSelector) {
    // G.711 frames last 20 ms, so their sample count follows the rate: 160 at 8000 Hz, 960 at
    // 48000 Hz. Selectors 3 and 11 give 0 samples, the value for a selector without a frame size.
    struct {
        uint32_t selector, rate;
        int samples, mode;
    } cases[] = {{0, 48000, 1024, 0}, {1, 48000, 2048, 1}, {2, 48000, 2048, 3},  {4, 44100, 1152, 0},
                 {6, 48000, 1152, 0}, {7, 48000, 1536, 0}, {8, 8000, 160, 0},    {9, 48000, 960, 0},
                 {10, 48000, 960, 0}, {3, 48000, 0, 0},    {11, 48000, 0, 0},    {13, 48000, 512, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(audio_frame_samples(c.selector, c.rate), c.samples) << c.selector;
        EXPECT_EQ(aac_encode_mode(c.selector), c.mode) << c.selector;
    }
}

// An unknown selector opens AAC and encodes nothing; selectors 13 and 14 gather
// two 512-sample frames into each AAC frame rather than reading past one.
TEST_F(AudioCodecsTest, OtherSelectors) {
    audio_encoder unknown;
    unknown.open(0, 48000, 48000, 128000, 11);
    // The AAC context is open, so the missing frames below are not the result of a failed open.
    EXPECT_TRUE(unknown.aac().opened);
    feed(unknown, 0.5);
    EXPECT_TRUE(frames.empty());

    audio_test::temp_dir dir;
    audio_encoder short_frames;
    short_frames.open(0, 48000, 48000, 128000, 13);
    feed(short_frames, 2.0);
    // 93 blocks of 1024 words make at most 93 AAC frames of 1024 samples; 90 leaves room for the
    // few that the codec holds back.
    EXPECT_GE(frames.size(), 90u);
    const std::string path = dir.file("short.aac");
    audio_test::write_bytes(path, joined());
    EXPECT_EQ(audio_test::probe(path), "aac,48000,2");
    EXPECT_TRUE(audio_test::dominant(audio_test::decode_channel(path, 0), 1000, 48000, 9600));
}

// A codec that cannot open leaves the slot silent, without a frame a block.
TEST_F(AudioCodecsTest, FailedOpenStaysSilent) {
    // Each case has one setting its codec does not accept: 1000 bit/s for AAC, 44100 Hz for Opus
    // and 8000 Hz for AC-3.
    struct {
        uint32_t selector, rate, bit_rate;
    } cases[] = {{0, 48000, 1000}, {10, 44100, 64000}, {7, 8000, 192000}};
    for (const auto& c : cases) {
        frames.clear();
        audio_encoder slot;
        slot.open(0, 48000, c.rate, c.bit_rate, c.selector);
        EXPECT_FALSE(slot.codec_open(c.selector)) << c.selector;
        // Feeding a slot that failed to open must be harmless as well as silent.
        feed(slot, 0.5);
        EXPECT_TRUE(frames.empty()) << c.selector;
    }
}

}  // namespace
