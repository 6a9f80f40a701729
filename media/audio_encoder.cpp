/*
 * Turns blocks of interleaved 16-bit stereo PCM into coded frames for one stream. Opening chooses
 * the codec by selector and prepares the resampler and working buffers. Each block is then
 * resampled and staged, and as many codec-sized frames as are ready are taken out, passed through
 * the volume and noise processing, coded and emitted. Times are worked back from the block's
 * timestamp, which belongs to its last sample, and corrected for the codec's delay. FFmpeg codecs
 * share one running sample count, which a reset sets back to zero along with closing their
 * contexts.
 */
#include "media/audio_encoder.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "core/config_records.h"
#include "media/audio_output.h"
#include "media/g711.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr int mp3_frame_samples = 1152;
constexpr int ac3_frame_samples = 1536;
constexpr int opus_frame_samples = 960;
// Selectors 13 and 14 stage 512-sample frames; the AAC library takes 1024.
constexpr int short_frame_samples = 512;
// At most this much of an MP3, MP2 or Opus packet, and of an AC3 packet, is
// passed on.
constexpr int mpeg_packet_room = 4096;
constexpr int ac3_packet_room = 6144;

bool short_frame_selector(uint32_t selector) { return selector == 13 || selector == 14; }

// The elements start at zero, and a shortage of memory gives a null pointer instead of an
// exception, which the callers test.
template <typename T>
std::unique_ptr<T[]> make_array(size_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

// Duration of `samples` at `rate`, in µs.
int64_t samples_us(int64_t samples, uint32_t rate) { return samples * 1000000 / static_cast<int64_t>(rate); }

const char* open_failed_line(uint32_t selector) {
    switch (selector) {
        case audio_selector_mp3: return "mp3 encoder open failed";
        case audio_selector_mp2: return "mp2 encoder open failed";
        case audio_selector_ac3: return "ac3 encoder open failed";
        case audio_selector_opus: return "opus encoder open failed";
        case audio_selector_alaw:
        case audio_selector_ulaw: return "g711 encoder open failed";
        default: return "aac encoder open failed";
    }
}

}  // namespace

// A sample here is a left and right pair, 4 bytes in the staging buffer. G.711 takes 20 ms, so
// 8000 Hz gives 8000 / 50 = 160. An unlisted selector gives 0, at which encode() stops before
// taking a frame.
int audio_frame_samples(uint32_t selector, uint32_t output_rate) {
    switch (selector) {
        case audio_selector_aac: return 1024;
        case audio_selector_aac_2048:
        case audio_selector_aac_2048_mono: return 2048;
        case audio_selector_mp3:
        case audio_selector_mp2: return mp3_frame_samples;
        case audio_selector_ac3: return ac3_frame_samples;
        case audio_selector_alaw:
        case audio_selector_ulaw: return static_cast<int>(output_rate / 50);
        case audio_selector_opus: return opus_frame_samples;
        case 13:
        case 14: return short_frame_samples;
        default: return 0;
    }
}

// Selectors 13 and 14 also get mode 0, because encode_aac() joins their short frames into full
// ones first.
int aac_encode_mode(uint32_t selector) {
    if (selector == audio_selector_aac_2048) return 1;
    if (selector == audio_selector_aac_2048_mono) return 3;
    return 0;
}

// A rate between two listed ones goes up to the higher: 100000 becomes 100, lies between 96 and
// 112, and ends as 112000. Rates below 32 or above 320 are not clamped, just cut to whole
// thousands, so 330500 becomes 330000.
void snap_mp3_bitrate(uint32_t& bit_rate) {
    static const uint32_t rates[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    uint32_t k = bit_rate / 1000;
    for (size_t i = 0; i + 1 < sizeof(rates) / sizeof(rates[0]); ++i)
        if (k > rates[i] && k < rates[i + 1]) {
            k = rates[i + 1];
            break;
        }
    bit_rate = k * 1000;
    printf("mp3:%d\n", static_cast<int>(bit_rate));
}

audio_encoder::~audio_encoder() { free_converter(); }

// Tells whether frames for `selector` can be coded now. G.711 has no context to open, so the
// buffers are enough; AC3 needs its sample converter as well as its context.
bool audio_encoder::codec_open(uint32_t selector) const {
    if (!buffers_ready()) return false;
    switch (selector) {
        case audio_selector_mp3: return mp3_.is_open();
        case audio_selector_mp2: return mp2_.is_open();
        case audio_selector_ac3: return ac3_.is_open() && ac3_converter_ != nullptr;
        case audio_selector_opus: return opus_.is_open();
        case audio_selector_alaw:
        case audio_selector_ulaw: return true;
        default: return aac_.opened;
    }
}

// The arrays move into the members only once all six exist. A shortage frees the partial set and
// leaves the object as it was, so a later open can try again.
bool audio_encoder::make_buffers() {
    if (buffers_ready()) return true;
    auto resampled = make_array<uint32_t>(audio_resampler::max_output);
    auto frame = make_array<uint8_t>(audio_max_frame_samples * 4);
    auto left = make_array<int16_t>(audio_max_frame_samples);
    auto right = make_array<int16_t>(audio_max_frame_samples);
    auto output = make_array<uint8_t>(audio_output_room);
    auto pending = make_array<uint8_t>(static_cast<size_t>(aacenc_frame_samples(0)) * 4);
    if (!resampled || !frame || !left || !right || !output || !pending) return false;
    frame_ = std::move(frame);
    left_plane_ = std::move(left);
    right_plane_ = std::move(right);
    output_ = std::move(output);
    aac_pending_ = std::move(pending);
    resampled_ = std::move(resampled);  // last: it marks the set as made
    return true;
}

void audio_encoder::open(int stream, uint32_t input_rate, uint32_t output_rate, uint32_t bit_rate,
                         uint32_t selector) {
    // The zero cases are replaced before the rates are used, as every time calculation divides by
    // the output rate.
    if (output_rate == 0) output_rate = 44100;
    if (input_rate == 0) input_rate = 48000;
    output_rate_ = output_rate;
    selector_ = selector;
    stream_ = stream;
    // Half a pair left from an earlier selector 13 or 14 must not be joined to the new audio.
    aac_pending_bytes_ = 0;
    resampler_.init(input_rate, output_rate);
    // Without its working buffers, or with frames larger than they hold, the
    // slot stays silent.
    if (!make_buffers() || audio_frame_samples(selector, output_rate) > audio_max_frame_samples) {
        puts(open_failed_line(selector));
        return;
    }
    switch (selector) {
        case audio_selector_mp3:
            snap_mp3_bitrate(bit_rate);
            // A context that is still open is kept with the settings it has; new rates reach it
            // after a reset(). The same holds for MP2, AC3 and Opus.
            if (!mp3_.is_open()) {
                if (mp3_.open("libmp3lame", 0, AV_SAMPLE_FMT_S16P, bit_rate, static_cast<int>(output_rate)) == 0)
                    printf("%s:%d frame_size=%d, compression_level=%d\n", "open", 63, mp3_.frame_size2,
                           mp3_.context->compression_level);
                else
                    puts("mp3 encoder open failed");
            }
            break;
        case audio_selector_mp2:
            snap_mp3_bitrate(bit_rate);
            if (!mp2_.is_open()) {
                if (mp2_.open("mp2", 131, AV_SAMPLE_FMT_S16, bit_rate, static_cast<int>(output_rate)) == 0)
                    printf("%s:%d frame_size=%d\n", "open", 64, mp2_.frame_size2);
                else
                    puts("mp2 encoder open failed");
            }
            break;
        case audio_selector_ac3:
            if (open_ffmpeg(bit_rate, output_rate) < 0) puts("ac3 encoder open failed");
            break;
        case audio_selector_alaw:
        case audio_selector_ulaw:
            // G.711 keeps no codec state, so choosing the law is all there is to open.
            mu_law_ = selector == audio_selector_ulaw;
            break;
        case audio_selector_opus:
            if (!opus_.is_open()) {
                if (!avcodec_find_encoder_by_name("libopus")) {
                    printf("avcodec_find_encoder %s failed!\n", __FILE__);
                    puts("opus encoder open failed");
                    break;
                }
                if (opus_.open("libopus", 0, AV_SAMPLE_FMT_S16, bit_rate, static_cast<int>(output_rate)) < 0) {
                    puts("opus encoder open failed");
                    break;
                }
                printf("opus frame_size=%d\n", opus_.frame_size2);
                int line = 0;
                // Asks for the size of one second of mono samples. The result is just printed, but
                // a failure closes the context again so that codec_open() does not report Opus as
                // ready.
                if (av_samples_get_buffer_size(&line, 1, static_cast<int>(output_rate), AV_SAMPLE_FMT_S16, 0) <= 0) {
                    puts("av_samples_get_buffer_size failed");
                    puts("opus encoder open failed");
                    opus_.close();
                    break;
                }
                printf("%s: line size %d\n", "open", line);
            }
            break;
        default:
            // Unlike the FFmpeg codecs this one is set up anew on each open. It reports its own
            // failures and leaves `opened` false, which encode_aac() checks.
            aac_.open(output_rate, bit_rate, aac_encode_mode(selector));
            break;
    }
}

// The AC3 encoder takes planar float, so this also builds a converter from 16-bit to float. It is
// mono: encode_ac3() runs the two channels through it one after the other. Input and output rates
// are equal, so it changes the sample format and nothing else.
int audio_encoder::open_ffmpeg(uint32_t bit_rate, uint32_t sample_rate) {
    if (ac3_.is_open()) return 0;
    if (ac3_.open("ac3", 20, AV_SAMPLE_FMT_FLTP, bit_rate, static_cast<int>(sample_rate)) < 0) return -1;
    printf("%s:%d frame_size=%d\n", "open", 74, ac3_.frame_size2);
    free_converter();
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    const int rate = static_cast<int>(sample_rate);
    ac3_converter_ = swr_alloc();
    if (!ac3_converter_) {
        puts("swr_alloc failed");
        return -1;
    }
    // A converter that cannot be set up is freed, which also nulls the pointer; codec_open() then
    // answers false and encode_ac3() drops its frames.
    if (swr_alloc_set_opts2(&ac3_converter_, &mono, AV_SAMPLE_FMT_FLTP, rate, &mono, AV_SAMPLE_FMT_S16, rate, 0,
                            nullptr) < 0 ||
        swr_init(ac3_converter_) < 0)
        free_converter();
    int line = 0;
    // The third argument is a sample count, so this is the size of one second of one channel: at
    // 48000 Hz, 192000 bytes or 48000 floats, well above the 1536 samples of a frame.
    const int size = av_samples_get_buffer_size(&line, 1, rate, AV_SAMPLE_FMT_FLTP, 0);
    if (size <= 0) {
        puts("av_samples_get_buffer_size failed");
        return -1;
    }
    const int room = size / static_cast<int>(sizeof(float));
    if (room > ac3_room_) {
        // Zero until both arrays exist, so that after a failed allocation encode_ac3() finds too
        // little room and does not write through a null pointer.
        ac3_room_ = 0;
        ac3_left_ = make_array<float>(static_cast<size_t>(room));
        ac3_right_ = make_array<float>(static_cast<size_t>(room));
        if (!ac3_left_ || !ac3_right_) return -1;
        ac3_room_ = room;
    }
    printf("%s:swr line size %d\n", "open", size);
    return 0;
}

void audio_encoder::free_converter() { swr_free(&ac3_converter_); }

// The AAC encoder is not touched, since its next open starts afresh anyway, and the working
// buffers stay for reuse. Staged audio not yet coded is dropped.
void audio_encoder::reset() {
    mp3_.close();
    mp2_.close();
    ac3_.close();
    opus_.close();
    free_converter();
    staging_.clear();
    aac_pending_bytes_ = 0;
    next_sample_ = 0;  // the next contexts start afresh
}

// `*size` is the room of `destination` on entry and the length copied on success. On -1 neither is
// changed. A codec without extradata gives 0.
int audio_encoder::opus_extradata(uint8_t* destination, int* size) const {
    if (selector_ != audio_selector_opus || !opus_.is_open() || !destination || !size) return -1;
    const int length = opus_.context->extradata_size;
    if (length < 0 || length > *size) return -1;
    if (length) memcpy(destination, opus_.context->extradata, static_cast<size_t>(length));
    *size = length;
    return length;
}

void audio_encoder::encode(const uint8_t* data, int length, int64_t pts) {
    // One word holds a left and a right sample; bytes after the last whole word are ignored.
    const int words = length / 4;
    if (words <= 0 || !buffers_ready()) return;
    const int made = resampler_.convert(data, words, resampled_.get());
    staging_.write(resampled_.get(), static_cast<uint64_t>(made) * 4);

    const int samples = audio_frame_samples(selector_, output_rate_);
    if (samples <= 0 || samples > audio_max_frame_samples) return;
    const uint64_t frame_bytes = static_cast<uint64_t>(samples) * 4;
    // The staged words end with the block's last sample, at `pts`: the first
    // frame taken starts that many words earlier.
    int64_t staged = static_cast<int64_t>(staging_.size() / 4);
    // With 1024-sample frames at 48000 Hz and 2500 words staged, the first frame starts 2500
    // samples or 52083 µs before `pts`, the second 1476 samples or 30750 µs before it. The
    // remaining 452 words wait for the next block, whose own timestamp then places them.
    while (staging_.size() >= frame_bytes) {
        // A failed read ends the loop, as `frame_` would not hold a new frame to code.
        if (staging_.read(frame_.get(), frame_bytes) != 0) break;
        const int64_t first = pts - samples_us(staged, output_rate_);
        staged -= samples;
        // Works in place, so it has to come before the frame is coded.
        process_pcm(frame_.get(), static_cast<int>(frame_bytes));
        encode_frame(frame_.get(), static_cast<int>(frame_bytes), first);
    }
}

// Copies bytes because `frame` need not be aligned for 16-bit access. Both planes hold
// audio_max_frame_samples, which `samples` must not exceed.
void audio_encoder::split(const uint8_t* frame, int samples) {
    int16_t* left = left_plane_.get();
    int16_t* right = right_plane_.get();
    for (int i = 0; i < samples; ++i) {
        memcpy(&left[i], frame + i * 4, 2);
        memcpy(&right[i], frame + i * 4 + 2, 2);
    }
}

void audio_encoder::encode_ffmpeg(ffmpeg_audio_encoder& codec, const void* const* planes, int room,
                                  const char* label, int send_line, int receive_line, audio_codec kind,
                                  int64_t pts) {
    // The position of this frame's first sample in the codec's own count. Packet times are
    // compared with it below, which turns the encoder's delay into an offset from `pts`.
    const int64_t sent = next_sample_;
    if (codec.send(planes, sent, label, send_line) < 0) return;
    // Moves on only when the frame was accepted, so the positions given to the codec have no holes
    // after a failed send.
    next_sample_ += codec.context->frame_size;
    // An encoder with a start-up delay has nothing the first times; one
    // that has more than a packet ready gives them all now.
    while (codec.receive(label, receive_line) == 1) {
        const AVPacket* p = codec.packet;
        if (p->size <= 0 && kind != audio_codec::opus) continue;
        int64_t time = pts;
        // A packet may belong to audio sent earlier: one stamped 312 samples before `sent` at
        // 48000 Hz gets a time 6500 µs before `pts`. Without a stamp it keeps the time of the
        // frame just sent.
        if (p->pts != AV_NOPTS_VALUE) time += samples_us(p->pts - sent, output_rate_);
        // Near the start the delay can reach back past zero, and the time is held there.
        if (time < 0) time = 0;
        emit_audio_frame(kind, stream_, p->data, p->size < room ? p->size : room, time);
    }
}

void audio_encoder::encode_aac(const uint8_t* frame, int length, int64_t pts) {
    if (!aac_.opened) return;
    const uint8_t* input = frame;
    if (short_frame_selector(selector_)) {
        // Two staged frames make one frame of the library's mode 0.
        const int whole = aacenc_frame_samples(0) * 4;
        // The joined frame carries the time of its first half. With 512-sample frames the first
        // call stores 2048 of 4096 bytes and returns; the second fills the rest and goes on to
        // code.
        if (aac_pending_bytes_ == 0) aac_pending_pts_ = pts;
        const int take = length < whole - aac_pending_bytes_ ? length : whole - aac_pending_bytes_;
        memcpy(aac_pending_.get() + aac_pending_bytes_, frame, static_cast<size_t>(take));
        aac_pending_bytes_ += take;
        if (aac_pending_bytes_ < whole) return;
        input = aac_pending_.get();
        pts = aac_pending_pts_;
        // Emptied before coding, so the next short frame begins a new pair even when the library
        // returns nothing for this one.
        aac_pending_bytes_ = 0;
    }
    const int size = aac_.encode(input, output_.get(), audio_output_room);
    // A call that produced nothing has no frame to pass on.
    if (size <= 0) return;
    // The frame out now holds the audio taken in aac_delay_frames earlier.
    const int mode_samples = aacenc_frame_samples(aac_.config.encode_mode);
    // In mode 0 at 48000 Hz this takes off 3 * 1024 samples, or 64000 µs. The frame length follows
    // the opened mode, so the longer modes are moved back further.
    int64_t time = pts - samples_us(static_cast<int64_t>(aac_delay_frames) * mode_samples, output_rate_);
    if (time < 0) time = 0;
    emit_audio_frame(audio_codec::aac, stream_, output_.get(), size, time);
}

void audio_encoder::encode_frame(uint8_t* frame, int length, int64_t pts) {
    const int samples = length / 4;
    switch (selector_) {
        case audio_selector_mp3:
            // `frame_size2` is twice the samples per frame, 2304 for 1152. A context that wants
            // another size is given nothing, because it would not match the samples held in the
            // planes. MP3 was opened with a planar format and needs the channels split.
            if (mp3_.is_open() && mp3_.frame_size2 == 2 * mp3_frame_samples && samples == mp3_frame_samples) {
                split(frame, samples);
                const void* planes[2] = {left_plane_.get(), right_plane_.get()};
                encode_ffmpeg(mp3_, planes, mpeg_packet_room, "mp3", 91, 104, audio_codec::mp3, pts);
            }
            break;
        case audio_selector_mp2:
            if (mp2_.is_open() && mp2_.frame_size2 == 2 * mp3_frame_samples && samples == mp3_frame_samples) {
                // MP2 was opened with interleaved samples, so the staged frame serves as its one
                // plane; the same goes for Opus.
                const void* planes[1] = {frame};
                encode_ffmpeg(mp2_, planes, mpeg_packet_room, "mp2", 91, 104, audio_codec::mp2, pts);
            }
            break;
        case audio_selector_opus:
            if (opus_.is_open() && opus_.frame_size2 == 2 * opus_frame_samples && samples == opus_frame_samples) {
                const void* planes[1] = {frame};
                encode_ffmpeg(opus_, planes, mpeg_packet_room, "opus", 114, 127, audio_codec::opus, pts);
            }
            break;
        case audio_selector_ac3:
            encode_ac3(frame, length, pts);
            break;
        case audio_selector_alaw:
        case audio_selector_ulaw: {
            // The left channel, one byte a sample; no codec delay.
            split(frame, samples);
            if (mu_law_)
                g711_encode_ulaw(left_plane_.get(), samples * 2, output_.get());
            else
                g711_encode_alaw(left_plane_.get(), samples * 2, output_.get());
            // One byte comes out per sample, so `samples` is also the length in bytes: 160 for a
            // 20 ms frame at 8000 Hz.
            emit_audio_frame(audio_codec::g711, stream_, output_.get(), samples, pts < 0 ? 0 : pts,
                             static_cast<int>(output_rate_));
            break;
        }
        default:
            encode_aac(frame, length, pts);
            break;
    }
}

void audio_encoder::encode_ac3(const uint8_t* data, int length, int64_t pts) {
    // For 1536 samples `length` is 6144, and half of that is the expected 3072.
    if (!buffers_ready() || !ac3_.is_open() || ac3_.frame_size2 != length / 2) return;
    const int samples = length / 4;
    if (!ac3_converter_ || ac3_room_ < samples || samples > audio_max_frame_samples) return;
    split(data, samples);
    const uint8_t* in_left[1] = {reinterpret_cast<const uint8_t*>(left_plane_.get())};
    const uint8_t* in_right[1] = {reinterpret_cast<const uint8_t*>(right_plane_.get())};
    uint8_t* out_left[1] = {reinterpret_cast<uint8_t*>(ac3_left_.get())};
    uint8_t* out_right[1] = {reinterpret_cast<uint8_t*>(ac3_right_.get())};
    // At equal rates the converter should return as many samples as it took. Any other count drops
    // the whole frame before it is sent, so the codec does not get one channel without the other.
    if (swr_convert(ac3_converter_, out_left, ac3_room_, in_left, samples) != samples) return;
    if (swr_convert(ac3_converter_, out_right, ac3_room_, in_right, samples) != samples) return;
    const void* planes[2] = {ac3_left_.get(), ac3_right_.get()};
    encode_ffmpeg(ac3_, planes, ac3_packet_room, "ac3", 126, 139, audio_codec::ac3, pts);
}

// Denoising, gain control and volume, applied in place. The settings are read for each frame, so a
// change takes hold at the next one, and both channels get the same values. With all three off the
// samples pass through untouched.
void audio_encoder::process_pcm(uint8_t* data, int length) {
    const int n = length / 4;
    if (n <= 0 || n > audio_max_frame_samples || !buffers_ready()) return;
    const stream_config& c = config_stream(stream_);
    const int denoise = c.denoise_enable;
    const int noise_db = c.denoise_db;
    const int agc = c.agc_enable;
    const int agc_level = c.agc_level;
    const int gain = c.digital_vol;
    const int rate = static_cast<int>(static_cast<uint32_t>(config_group().ai_samplerate));
    if (denoise == 0 && agc == 0 && gain == 0) return;
    split(data, n);
    // Each channel has its own processor, so what one learns from its signal does not affect the
    // other. The settings go in before the samples are processed.
    left_.update(n, rate, denoise, noise_db, agc, agc_level, gain);
    right_.update(n, rate, denoise, noise_db, agc, agc_level, gain);
    left_.process(left_plane_.get());
    right_.process(right_plane_.get());
    const int16_t* left = left_plane_.get();
    const int16_t* right = right_plane_.get();
    for (int i = 0; i < n; ++i) {
        memcpy(data + i * 4, &left[i], 2);
        memcpy(data + i * 4 + 2, &right[i], 2);
    }
}
