// AAC encoder library on FFmpeg's native AAC encoder.
#include "platform/aac/aacenc.h"

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

// The position in this table is the sampling frequency index that write_adts puts in the header
// (48000 is 3, 24000 is 6), so the order must not change.
const uint32_t k_rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

int rate_index(uint32_t rate) {
    for (int i = 0; i < static_cast<int>(sizeof(k_rates) / sizeof(k_rates[0])); ++i)
        if (k_rates[i] == rate) return i;
    return -1;
}

// The encoder itself lives on the heap. The caller's memory is only zeroed and its address used as
// the registry key, so one size fits every configuration.
constexpr int k_memory_size = 4096;

// Setup fills in the plain settings and open creates the FFmpeg objects, which this state owns.
// The pointers start null so that a state that was set up but never opened, or only partly opened,
// can still be destroyed.
struct encoder_state {
    int mode = 0;
    uint32_t in_rate = 0, core_rate = 0;
    int core_channels = 2;
    uint32_t bit_rate = 0;
    bool tns = true, pns = false;
    char transport = 't';
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* pkt = nullptr;
    SwrContext* swr = nullptr;
    AVAudioFifo* fifo = nullptr;
    // Coded access units not yet handed out, oldest first.
    std::deque<std::vector<uint8_t>> ready;
    bool open = false;

    ~encoder_state() {
        avcodec_free_context(&ctx);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        swr_free(&swr);
        if (fifo) av_audio_fifo_free(fifo);
    }
};

// Encoders by the working memory they were set up on.
std::mutex g_lock;
// Allocated once and never deleted, so no encoder is torn down by static destructors at exit.
// Callers hold g_lock.
std::map<void*, std::unique_ptr<encoder_state>>& registry() {
    static auto* r = new std::map<void*, std::unique_ptr<encoder_state>>;
    return *r;
}

// The pointer stays valid only while g_lock is held, because a setup or close on the same memory
// destroys the state.
encoder_state* find_state(void* memory) {
    auto& r = registry();
    auto it = r.find(memory);
    return it == r.end() ? nullptr : it->second.get();
}

uint32_t set_error(aacenc_config* c, uint32_t e) {
    c->error = e;
    return e;
}

// Modes 1 and 3 code at half the input rate, and both rates must be in k_rates. Mode 0 therefore
// refuses 96000 (core above 48000), while mode 1 accepts it with a core of 48000.
uint32_t check_config(int channels, uint32_t rate, uint32_t bit_rate, int mode) {
    if (mode != 0 && mode != 1 && mode != 3) return AACENC_ERR_ENCODE_MODE;
    if (channels != 1 && channels != 2) return AACENC_ERR_CHANNELS;
    uint32_t core = mode == 0 ? rate : rate / 2;
    if (rate_index(rate) < 0 || (mode != 0 && rate % 2) || rate_index(core) < 0 || core < 8000 || core > 48000)
        return AACENC_ERR_SAMPLE_RATE;
    int core_channels = mode == 3 ? 1 : channels;
    // The ceiling is 6144 bits per channel for each 1024-sample frame. A core rate of 24000 gives
    // 6144 * 24000 / 1024 = 144000 bit/s, or 288000 for stereo. The core rate was limited to 48000
    // just above, so the product fits in 32 bits.
    if (bit_rate < 8000 || bit_rate > 6144u * core / 1024 * static_cast<uint32_t>(core_channels))
        return AACENC_ERR_BIT_RATE;
    return AACENC_OK;
}

// The 13-bit length counts the header too and is spread over h[3] (top 2 bits), h[4] (8 bits) and
// h[5] (low 3 bits). A payload of 505 bytes gives 512: 0 in h[3], 64 in h[4] and 0 in the top of
// h[5].
void write_adts(uint8_t* h, int index, int channels, int payload) {
    int len = payload + 7;
    h[0] = 0xff;
    h[1] = 0xf1;  // MPEG-4, layer 0, no CRC
    h[2] = static_cast<uint8_t>((1 << 6) | (index << 2) | ((channels >> 2) & 1));  // AAC LC
    h[3] = static_cast<uint8_t>(((channels & 3) << 6) | ((len >> 11) & 3));
    h[4] = static_cast<uint8_t>((len >> 3) & 0xff);
    h[5] = static_cast<uint8_t>(((len & 7) << 5) | 0x1f);
    h[6] = 0xfc;  // buffer fullness 0x7ff, one raw data block
}

// Sends one frame, then drains the codec until it asks for more input, so the next send is not
// refused for pending output. A return of 0 does not mean that a packet came out.
int send_and_collect(encoder_state* s, AVFrame* f) {
    int r = avcodec_send_frame(s->ctx, f);
    if (r < 0 && r != AVERROR_EOF) return r;
    for (;;) {
        r = avcodec_receive_packet(s->ctx, s->pkt);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
        if (r < 0) return r;
        // The bytes are copied because the unref on the next line releases the packet's buffer.
        s->ready.emplace_back(s->pkt->data, s->pkt->data + s->pkt->size);
        av_packet_unref(s->pkt);
    }
}

// Puts `count` samples of core-rate planar float audio into the encoder
// frame from the fifo and codes one frame.
int code_frame(encoder_state* s) {
    // The codec may still hold a reference to the last frame's samples. This call then gives the
    // frame a fresh buffer, so the data pointers may be read only after it.
    if (av_frame_make_writable(s->frame) < 0) return -1;
    if (av_audio_fifo_read(s->fifo, reinterpret_cast<void**>(s->frame->data), 1024) != 1024) return -1;
    return send_and_collect(s, s->frame);
}

}  // namespace

// Counts samples per channel. The 2048 of modes 1 and 3 become 1024 after halving the rate, which
// is one codec frame.
int aacenc_frame_samples(int mode) {
    switch (mode) {
        case 0: return 1024;
        case 1:
        case 3: return 2048;
        default: return 0;
    }
}

int aacenc_get_mem_size(int channels, uint32_t sample_rate, uint32_t bit_rate, int mode) {
    if (check_config(channels, sample_rate, bit_rate, mode) != AACENC_OK) return -1;
    return k_memory_size;
}

// Only records the settings; no codec exists until aacenc_open. The memory is checked first
// because its address is the key for everything that follows.
uint32_t aacenc_setup(aacenc_config* c) {
    if (!c) return AACENC_ERR_BUFFERS;
    std::lock_guard<std::mutex> g(g_lock);
    if (!c->working_memory || c->working_memory_size < static_cast<uint32_t>(k_memory_size))
        return set_error(c, AACENC_ERR_MEMORY);
    // The previous encoder of this memory goes first, whatever follows.
    registry().erase(c->working_memory);
    // A refusal from here on leaves no encoder on this memory, so a later open or encode reports
    // AACENC_ERR_NOT_SET_UP.
    uint32_t e = check_config(c->source_channels, c->sample_rate, c->bit_rate, c->encode_mode);
    if (e != AACENC_OK) return set_error(c, e);
    if (c->transport_format != 't' && c->transport_format != 'r') return set_error(c, AACENC_ERR_TRANSPORT);
    auto s = std::make_unique<encoder_state>();
    s->mode = c->encode_mode;
    s->in_rate = c->sample_rate;
    s->core_rate = c->encode_mode == 0 ? c->sample_rate : c->sample_rate / 2;
    s->core_channels = c->encode_mode == 3 ? 1 : c->source_channels;
    s->bit_rate = c->bit_rate;
    s->tns = c->tns != 0;
    s->pns = c->pns != 0;
    s->transport = c->transport_format;
    memset(c->working_memory, 0, k_memory_size);
    registry()[c->working_memory] = std::move(s);
    c->stream_sample_rate = c->sample_rate;
    c->output_bits = 0;
    return set_error(c, AACENC_OK);
}

uint32_t aacenc_open(aacenc_config* c) {
    if (!c) return AACENC_ERR_BUFFERS;
    std::lock_guard<std::mutex> g(g_lock);
    encoder_state* s = find_state(c->working_memory);
    if (!s) return set_error(c, AACENC_ERR_NOT_SET_UP);
    // Opening twice is harmless: the running encoder and its buffered audio are kept.
    if (s->open) return set_error(c, AACENC_OK);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return set_error(c, AACENC_ERR_CODEC_OPEN);
    s->ctx = avcodec_alloc_context3(codec);
    s->frame = av_frame_alloc();
    s->pkt = av_packet_alloc();
    if (!s->ctx || !s->frame || !s->pkt) return set_error(c, AACENC_ERR_CODEC_OPEN);
    AVChannelLayout layout;
    av_channel_layout_default(&layout, s->core_channels);
    av_channel_layout_copy(&s->ctx->ch_layout, &layout);
    s->ctx->sample_rate = static_cast<int>(s->core_rate);
    s->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    s->ctx->bit_rate = s->bit_rate;
    s->ctx->profile = FF_PROFILE_AAC_LOW;
    av_opt_set_int(s->ctx->priv_data, "aac_tns", s->tns ? 1 : 0, 0);
    av_opt_set_int(s->ctx->priv_data, "aac_pns", s->pns ? 1 : 0, 0);
    // The FIFO reads and the frame buffer are fixed at 1024 samples, so a codec with another frame
    // size cannot be used.
    if (avcodec_open2(s->ctx, codec, nullptr) < 0 || s->ctx->frame_size != 1024)
        return set_error(c, AACENC_ERR_CODEC_OPEN);
    // Sample count, format and layout must be set before av_frame_get_buffer, which sizes the
    // planes from them.
    s->frame->nb_samples = 1024;
    s->frame->format = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_copy(&s->frame->ch_layout, &layout);
    s->frame->sample_rate = s->ctx->sample_rate;
    if (av_frame_get_buffer(s->frame, 0) < 0) return set_error(c, AACENC_ERR_CODEC_OPEN);
    s->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, s->core_channels, 8192);
    // The input side is always interleaved stereo. With a mono core layout the resampler also does
    // the mixing.
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    if (!s->fifo || swr_alloc_set_opts2(&s->swr, &layout, AV_SAMPLE_FMT_FLTP, static_cast<int>(s->core_rate), &stereo,
                                        AV_SAMPLE_FMT_S16, static_cast<int>(s->in_rate), 0, nullptr) < 0 ||
        swr_init(s->swr) < 0)
        return set_error(c, AACENC_ERR_CODEC_OPEN);
    // A frame of silence coded ahead absorbs the codec's one-frame delay,
    // and a frame of silence kept in the FIFO the resampler's: every call
    // then gives exactly one frame out.
    std::vector<float> zero(1024, 0.0f);
    void* planes[2] = {zero.data(), zero.data()};
    av_audio_fifo_write(s->fifo, planes, 1024);
    if (code_frame(s) < 0) return set_error(c, AACENC_ERR_CODEC_OPEN);
    // Drops whatever the priming frame produced, so that it never reaches the caller.
    s->ready.clear();
    av_audio_fifo_write(s->fifo, planes, 1024);
    s->open = true;
    return set_error(c, AACENC_OK);
}

uint32_t aacenc_encode(aacenc_config* c) {
    if (!c) return AACENC_ERR_BUFFERS;
    std::lock_guard<std::mutex> g(g_lock);
    // Cleared before the checks, so a failed call leaves no stale size from the frame before.
    c->output_bits = 0;
    encoder_state* s = find_state(c->working_memory);
    if (!s) return set_error(c, AACENC_ERR_NOT_SET_UP);
    if (!s->open) return set_error(c, AACENC_ERR_NOT_OPEN);
    if (!c->input || !c->output) return set_error(c, AACENC_ERR_BUFFERS);
    int in_samples = aacenc_frame_samples(s->mode);
    // Resample (and mix for mode 3) to the core rate in planar float.
    int room = swr_get_out_samples(s->swr, in_samples);
    std::vector<float> left(static_cast<size_t>(room) + 16), right(static_cast<size_t>(room) + 16);
    uint8_t* out_planes[2] = {reinterpret_cast<uint8_t*>(left.data()), reinterpret_cast<uint8_t*>(right.data())};
    const uint8_t* in_planes[1] = {static_cast<const uint8_t*>(c->input)};
    // The count is per channel and can be below `room`, as the resampler may hold samples back for
    // the next call.
    int got = swr_convert(s->swr, out_planes, room, in_planes, in_samples);
    if (got < 0) return set_error(c, AACENC_ERR_ENCODE);
    void* fifo_planes[2] = {left.data(), right.data()};
    if (av_audio_fifo_write(s->fifo, fifo_planes, got) < got) return set_error(c, AACENC_ERR_ENCODE);
    // A remainder under 1024 samples stays in the FIFO for the next call. If the first mode 0 call
    // converts 1024 samples, they join the 1024 silent ones and the loop runs twice.
    while (av_audio_fifo_size(s->fifo) >= 1024)
        if (code_frame(s) < 0) return set_error(c, AACENC_ERR_ENCODE);
    // Success without a frame: output_bits stays 0, and the caller has to look at it before using
    // the output.
    if (s->ready.empty()) return set_error(c, AACENC_OK);
    // One access unit leaves per call; others wait in `ready` for later calls.
    std::vector<uint8_t> au = std::move(s->ready.front());
    s->ready.pop_front();
    uint8_t* out = c->output;
    size_t header = 0;
    if (s->transport == 't') {
        // The header carries the core rate, not the input rate: mode 1 at 48000 writes index 6,
        // for 24000.
        write_adts(out, rate_index(s->core_rate), s->core_channels, static_cast<int>(au.size()));
        header = 7;
    }
    memcpy(out + header, au.data(), au.size());
    // With ADTS, 505 coded bytes give (7 + 505) * 8 = 4096 bits.
    c->output_bits = static_cast<uint32_t>((header + au.size()) * 8);
    return set_error(c, AACENC_OK);
}

// Counts encoders that were set up, whether opened or not.
int aacenc_live_encoders() {
    std::lock_guard<std::mutex> g(g_lock);
    return static_cast<int>(registry().size());
}

// Memory without an encoder is ignored. The working memory itself stays with the caller.
void aacenc_close(aacenc_config* c) {
    if (!c) return;
    std::lock_guard<std::mutex> g(g_lock);
    registry().erase(c->working_memory);
}
