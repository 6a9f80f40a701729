#include "media/audio_encoder.h"

#include <stdio.h>
#include <string.h>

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
constexpr int aac_output_room = 8192;

bool short_frame_selector(uint32_t selector) { return selector == 13 || selector == 14; }

void split_planes(const uint8_t* frame, int samples, int16_t* left, int16_t* right) {
    for (int i = 0; i < samples; ++i) {
        memcpy(&left[i], frame + i * 4, 2);
        memcpy(&right[i], frame + i * 4 + 2, 2);
    }
}

}  // namespace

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

int aac_encode_mode(uint32_t selector) {
    if (selector == audio_selector_aac_2048) return 1;
    if (selector == audio_selector_aac_2048_mono) return 3;
    return 0;
}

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

bool audio_encoder::codec_open(uint32_t selector) const {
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

void audio_encoder::open(int stream, uint32_t input_rate, uint32_t output_rate, uint32_t bit_rate,
                         uint32_t selector) {
    if (output_rate == 0) output_rate = 44100;
    if (input_rate == 0) input_rate = 48000;
    output_rate_ = output_rate;
    selector_ = selector;
    stream_ = stream;
    aac_pending_.clear();
    switch (selector) {
        case audio_selector_mp3:
            snap_mp3_bitrate(bit_rate);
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
            aac_.open(output_rate, bit_rate, aac_encode_mode(selector));
            break;
    }
    resampler_.init(input_rate, output_rate);
}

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
    if (swr_alloc_set_opts2(&ac3_converter_, &mono, AV_SAMPLE_FMT_FLTP, rate, &mono, AV_SAMPLE_FMT_S16, rate, 0,
                            nullptr) < 0 ||
        swr_init(ac3_converter_) < 0)
        free_converter();
    int line = 0;
    const int size = av_samples_get_buffer_size(&line, 1, rate, AV_SAMPLE_FMT_FLTP, 0);
    if (size <= 0) {
        puts("av_samples_get_buffer_size failed");
        return -1;
    }
    ac3_left_.assign(static_cast<size_t>(size) / sizeof(float), 0.0f);
    ac3_right_.assign(static_cast<size_t>(size) / sizeof(float), 0.0f);
    printf("%s:swr line size %d\n", "open", size);
    return 0;
}

void audio_encoder::free_converter() { swr_free(&ac3_converter_); }

void audio_encoder::reset() {
    mp3_.close();
    mp2_.close();
    ac3_.close();
    opus_.close();
    free_converter();
    staging_.clear();
    aac_pending_.clear();
}

int audio_encoder::opus_extradata(uint8_t* destination, int* size) const {
    if (selector_ != audio_selector_opus || !opus_.is_open() || !destination || !size) return -1;
    const int length = opus_.context->extradata_size;
    if (length < 0 || length > *size) return -1;
    if (length) memcpy(destination, opus_.context->extradata, static_cast<size_t>(length));
    *size = length;
    return length;
}

void audio_encoder::encode(const uint8_t* data, int length, int64_t pts) {
    const int words = length / 4;
    if (words <= 0) return;
    resampled_.resize(audio_resampler::max_output);
    std::vector<uint32_t> input(static_cast<size_t>(words));
    memcpy(input.data(), data, static_cast<size_t>(words) * 4);
    const int made = resampler_.convert(input.data(), words, resampled_.data());
    staging_.write(resampled_.data(), static_cast<uint64_t>(made) * 4);

    const int frame_bytes = audio_frame_samples(selector_, output_rate_) * 4;
    if (frame_bytes <= 0) return;
    frame_.resize(static_cast<size_t>(frame_bytes));
    while (staging_.size() >= static_cast<uint64_t>(frame_bytes)) {
        if (staging_.read(frame_.data(), static_cast<uint64_t>(frame_bytes)) != 0) break;
        process_pcm(frame_.data(), frame_bytes);
        encode_frame(frame_.data(), frame_bytes, pts);
    }
}

void audio_encoder::encode_planar_or_interleaved(ffmpeg_audio_encoder& codec, bool planar, const uint8_t* frame,
                                                 int samples, int room, const char* label, int send_line,
                                                 int receive_line, audio_codec kind, int64_t pts) {
    std::vector<uint8_t> out(static_cast<size_t>(room));
    int size;
    if (planar) {
        std::vector<int16_t> left(static_cast<size_t>(samples)), right(static_cast<size_t>(samples));
        split_planes(frame, samples, left.data(), right.data());
        const void* planes[2] = {left.data(), right.data()};
        size = codec.encode(planes, samples, out.data(), room, label, send_line, receive_line);
    } else {
        const void* planes[1] = {frame};
        size = codec.encode(planes, samples, out.data(), room, label, send_line, receive_line);
    }
    if (size < 0) return;
    if (size == 0 && kind != audio_codec::opus) return;
    emit_audio_frame(kind, stream_, out.data(), size, pts);
}

void audio_encoder::encode_frame(uint8_t* frame, int length, int64_t pts) {
    const int samples = length / 4;
    switch (selector_) {
        case audio_selector_mp3:
            if (mp3_.is_open() && mp3_.frame_size2 == 2 * mp3_frame_samples)
                encode_planar_or_interleaved(mp3_, true, frame, samples, 4096, "mp3", 91, 104,
                                             audio_codec::mp3, pts);
            break;
        case audio_selector_mp2:
            if (mp2_.is_open() && mp2_.frame_size2 == 2 * mp3_frame_samples)
                encode_planar_or_interleaved(mp2_, false, frame, samples, 4096, "mp2", 91, 104,
                                             audio_codec::mp2, pts);
            break;
        case audio_selector_opus:
            if (opus_.is_open() && opus_.frame_size2 == 2 * opus_frame_samples)
                encode_planar_or_interleaved(opus_, false, frame, samples, 4096, "opus", 114, 127,
                                             audio_codec::opus, pts);
            break;
        case audio_selector_ac3:
            encode_ac3(frame, length, pts);
            break;
        case audio_selector_alaw:
        case audio_selector_ulaw: {
            std::vector<int16_t> left(static_cast<size_t>(samples)), right(static_cast<size_t>(samples));
            split_planes(frame, samples, left.data(), right.data());
            std::vector<uint8_t> codes(static_cast<size_t>(samples));
            if (mu_law_)
                g711_encode_ulaw(left.data(), samples * 2, codes.data());
            else
                g711_encode_alaw(left.data(), samples * 2, codes.data());
            emit_audio_frame(audio_codec::g711, stream_, codes.data(), samples, pts, static_cast<int>(output_rate_));
            break;
        }
        default: {
            if (!aac_.opened) break;
            const uint8_t* input = frame;
            if (short_frame_selector(selector_)) {
                // Two staged frames make one frame of the library's mode 0.
                aac_pending_.insert(aac_pending_.end(), frame, frame + length);
                if (aac_pending_.size() < static_cast<size_t>(aacenc_frame_samples(0) * 4)) break;
                input = aac_pending_.data();
            }
            uint8_t out[aac_output_room];
            const int size = aac_.encode(input, out);
            aac_pending_.clear();
            // A call that produced nothing has no frame to pass on.
            if (size > 0) emit_audio_frame(audio_codec::aac, stream_, out, size, pts);
            break;
        }
    }
}

void audio_encoder::encode_ac3(const uint8_t* data, int length, int64_t pts) {
    if (!ac3_.is_open() || ac3_.frame_size2 != length / 2) return;
    const int samples = length / 4;
    if (!ac3_converter_ || static_cast<int>(ac3_left_.size()) < samples) return;
    std::vector<int16_t> left(static_cast<size_t>(samples)), right(static_cast<size_t>(samples));
    split_planes(data, samples, left.data(), right.data());
    const uint8_t* in_left[1] = {reinterpret_cast<const uint8_t*>(left.data())};
    const uint8_t* in_right[1] = {reinterpret_cast<const uint8_t*>(right.data())};
    uint8_t* out_left[1] = {reinterpret_cast<uint8_t*>(ac3_left_.data())};
    uint8_t* out_right[1] = {reinterpret_cast<uint8_t*>(ac3_right_.data())};
    const int room = static_cast<int>(ac3_left_.size());
    if (swr_convert(ac3_converter_, out_left, room, in_left, samples) != samples) return;
    if (swr_convert(ac3_converter_, out_right, room, in_right, samples) != samples) return;
    const void* planes[2] = {ac3_left_.data(), ac3_right_.data()};
    uint8_t out[6144];
    const int size = ac3_.encode(planes, samples, out, sizeof(out), "ac3", 126, 139);
    if (size > 0) emit_audio_frame(audio_codec::ac3, stream_, out, size, pts);
}

void audio_encoder::process_pcm(uint8_t* data, int length) {
    const int n = length / 4;
    if (n <= 0) return;
    const stream_config& c = config_stream(stream_);
    const int denoise = c.denoise_enable;
    const int noise_db = c.denoise_db;
    const int agc = c.agc_enable;
    const int agc_level = c.agc_level;
    const int gain = c.digital_vol;
    const int rate = static_cast<int>(static_cast<uint32_t>(config_group().ai_samplerate));
    if (denoise == 0 && agc == 0 && gain == 0) return;
    std::vector<int16_t> left(static_cast<size_t>(n)), right(static_cast<size_t>(n));
    split_planes(data, n, left.data(), right.data());
    left_.update(n, rate, denoise, noise_db, agc, agc_level, gain);
    right_.update(n, rate, denoise, noise_db, agc, agc_level, gain);
    left_.process(left.data());
    right_.process(right.data());
    for (int i = 0; i < n; ++i) {
        memcpy(data + i * 4, &left[i], 2);
        memcpy(data + i * 4 + 2, &right[i], 2);
    }
}
