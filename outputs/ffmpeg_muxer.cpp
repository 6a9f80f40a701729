/*
 * Drives libavformat for the different outputs: transport stream, FLV, RTP, RTSP push, HLS and
 * fragmented MP4. open picks the container and its I/O, adds the streams and writes the header;
 * write_video, write_audio and write_data then build packets through write_packet, and release
 * writes the trailer and frees what open made. Bytes leave through a write callback or through
 * FFmpeg's own protocols. Two pieces of per-thread state cut across the muxers: a shared copy of
 * the current frame, which their packets can reference, and a flag that silences the log.
 */
#include "outputs/ffmpeg_muxer.h"

#include <stdio.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include "core/config_records.h"
#include "core/pipeline.h"
#include "net/sdp_store.h"
#include "outputs/fmp4_dir.h"
#include "outputs/http_stream_buffers.h"
#include "outputs/muxer_write_callbacks.h"
#include "outputs/push_url_io.h"

namespace {

// Whoever swaps this to false first does the global setup; later calls return at once.
std::atomic<bool> global_init_due{true};

constexpr int io_buffer_bytes = 8192;

// The frame of the innermost shared_frame_scope of this thread.
struct shared_frame {
    // Borrowed from the caller of the scope, so it must stay valid until the scope ends.
    const uint8_t* bytes = nullptr;
    int length = 0;
    AVBufferRef* copy = nullptr;  // made at its first packet
};
thread_local shared_frame current_frame;

// A reference to the shared copy of the current frame when the bytes lie in
// it, else null (the packet is then copied by libavformat as before).
AVBufferRef* shared_frame_ref(const uint8_t* bytes, int length, uint8_t** data) {
    shared_frame& f = current_frame;
    // The bytes need not start at the frame: an AAC frame moved past its 7-byte ADTS header still
    // lies inside and is found at offset 7. A range reaching outside the frame gets no reference.
    if (!f.bytes || bytes < f.bytes || length < 0 || bytes + length > f.bytes + f.length) return nullptr;
    if (!f.copy) {
        // Made only when a packet first needs it, then reused by every later muxer writing the
        // same frame in this scope. The zeroed padding is what FFmpeg requires behind packet data,
        // because its bit readers may read past the end.
        f.copy = av_buffer_alloc(static_cast<size_t>(f.length) + AV_INPUT_BUFFER_PADDING_SIZE);
        if (!f.copy) return nullptr;
        memcpy(f.copy->data, f.bytes, static_cast<size_t>(f.length));
        memset(f.copy->data + f.length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    }
    // Each packet holds its own reference, so the copy outlives the scope while an output still
    // has the packet queued.
    AVBufferRef* ref = av_buffer_ref(f.copy);
    if (ref) *data = ref->data + (bytes - f.bytes);
    return ref;
}

// Failures of an output already reported in this pass are not printed again,
// FFmpeg's own lines about them included.
thread_local bool quiet_log = false;

void muxer_log(void* context, int level, const char* format, va_list args) {
    // The flag belongs to the thread, so silencing one muxer's call leaves messages logged from
    // other threads alone.
    if (quiet_log) return;
    av_log_default_callback(context, level, format, args);
}

using write_callback = int (*)(void*, uint8_t*, int);

// Selectors without a case of their own, 5 for instance, fall to AAC.
int audio_codec_id(int selector) {
    switch (selector) {
    case 4: return AV_CODEC_ID_MP3;
    case 6: return AV_CODEC_ID_MP2;
    case 7: return AV_CODEC_ID_AC3;
    case 8: return AV_CODEC_ID_PCM_ALAW;
    case 9: return AV_CODEC_ID_PCM_MULAW;
    case 10: return AV_CODEC_ID_OPUS;
    default: return AV_CODEC_ID_AAC;
    }
}

bool set_extradata(AVCodecParameters* par, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return true;
    // The extra 64 zero bytes are the padding FFmpeg expects behind extradata and are not counted
    // in extradata_size. The stream parameters own the block, which is why it comes from FFmpeg's
    // allocator.
    par->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + 64));
    if (!par->extradata) return false;
    memcpy(par->extradata, bytes.data(), bytes.size());
    par->extradata_size = static_cast<int>(bytes.size());
    return true;
}

std::string decimal(int64_t v) { return std::to_string(v); }

// Microseconds of the monotonic clock: the RTP transport stream's data
// timestamps must keep rising when the wall clock is set back.
int64_t monotonic_us() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// The URL's last path component without its extension, and the URL without
// its extension.
std::string last_component_stem(const std::string& url) {
    // For "/tmp/hls/live.m3u8" this gives "live", while without_extension gives "/tmp/hls/live".
    const size_t slash = url.rfind('/');
    std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string without_extension(const std::string& url) {
    const size_t dot = url.rfind('.');
    return dot == std::string::npos ? url : url.substr(0, dot);
}

}  // namespace

// The earlier value is kept, so a scope nested in a quiet one restores quiet and not loud.
ffmpeg_quiet_scope::ffmpeg_quiet_scope(bool on) : before_(quiet_log) { quiet_log = on; }

ffmpeg_quiet_scope::~ffmpeg_quiet_scope() { quiet_log = before_; }

void ffmpeg_global_init() {
    if (!global_init_due.exchange(false)) return;
    av_log_set_level(AV_LOG_INFO);
    // Installed so that FFmpeg's own messages obey quiet_log too.
    av_log_set_callback(muxer_log);
    avformat_network_init();
}

// Scopes nest: the outer frame and its copy are saved here and put back by the destructor. With
// null or empty input no frame is current, and packets fall back to libavformat's own copying.
shared_frame_scope::shared_frame_scope(const uint8_t* bytes, int length) {
    shared_frame& f = current_frame;
    outer_bytes_ = f.bytes;
    outer_length_ = f.length;
    outer_copy_ = f.copy;
    f.bytes = bytes && length > 0 ? bytes : nullptr;
    f.length = length > 0 ? length : 0;
    f.copy = nullptr;
}

shared_frame_scope::~shared_frame_scope() {
    shared_frame& f = current_frame;
    av_buffer_unref(&f.copy);  // the outputs that keep the frame hold their own references
    f.bytes = outer_bytes_;
    f.length = outer_length_;
    f.copy = static_cast<AVBufferRef*>(outer_copy_);
}

std::unique_ptr<i_muxer> make_ffmpeg_muxer() {
    ffmpeg_global_init();
    return std::unique_ptr<i_muxer>(new ffmpeg_muxer());
}

ffmpeg_muxer::ffmpeg_muxer() : audio_codec_id_(AV_CODEC_ID_AAC) {}

ffmpeg_muxer::~ffmpeg_muxer() { release(); }

// Takes the muxer back to its unopened state. The order matters: the trailer still needs the open
// I/O, and the I/O is reached through the context, which is freed last.
void ffmpeg_muxer::release() {
    if (context_) {
        // A trailer after a failed header would write into a muxer that
        // never initialised.
        if (context_->nb_streams > 0 && header_ok_) av_write_trailer(context_);
        const int type = config_.output_type;
        // The way to close depends on who opened: RTMP and fMP4 HLS were opened by URL, while
        // callback outputs own an av_malloc buffer that must be freed apart from its context. RTSP
        // push manages its own connection.
        if (type == output_rtmp || type == output_hls_fmp4) {
            avio_closep(&context_->pb);
        } else if (type != output_rtsp_push && own_io_ && context_->pb) {
            av_freep(&context_->pb->buffer);
            avio_context_free(&context_->pb);
        }
        avformat_free_context(context_);
    }
    context_ = nullptr;
    video_stream_ = audio_stream_ = data_stream_ = nullptr;
    own_io_ = false;
    header_ok_ = false;
    av_packet_free(&packet_);
}

int ffmpeg_muxer::add_video_stream(int codec_id) {
    if (config_.audio_only) return 0;
    AVStream* st = avformat_new_stream(context_, nullptr);
    if (!st) return -1;
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = static_cast<AVCodecID>(codec_id);
    par->bit_rate = config_.video_bitrate;
    const int type = config_.output_type;
    // MPEG-TS runs on a 90 kHz clock, and its muxer takes the stream id as the PID.
    if (type == output_ts || type == output_hls_ts) {
        st->id = config_.video_pid;
        st->time_base = AVRational{1, 90000};
    } else {
        // One tick per frame, 40 ms at 25 fps. This is a request: avformat_write_header may choose
        // another time base, so the write methods read it back from the stream.
        st->time_base = AVRational{1, config_.frame_rate};
        if ((type == output_hls_fmp4 || type == output_fmp4) && codec_id == AV_CODEC_ID_HEVC)
            par->codec_tag = MKTAG('h', 'v', 'c', '1');
    }
    if (codec_id == AV_CODEC_ID_MJPEG) {
        par->format = AV_PIX_FMT_YUV420P;
        par->color_range = AVCOL_RANGE_JPEG;
    }
    st->avg_frame_rate = st->r_frame_rate = AVRational{config_.frame_rate, 1};
    par->width = config_.width;
    par->height = config_.height;
    set_extradata(par, config_.video_header);
    video_stream_ = st;
    return 0;
}

void ffmpeg_muxer::add_audio_stream() {
    AVStream* st = avformat_new_stream(context_, nullptr);
    if (!st) return;
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = static_cast<AVCodecID>(audio_codec_id_);
    par->bit_rate = config_.audio_bitrate;
    // An MP3 frame holds 1152 samples and an AAC LC frame 1024; the other codecs are given the AAC
    // value.
    par->frame_size = audio_codec_id_ == AV_CODEC_ID_MP3 ? 1152 : 1024;
    av_channel_layout_default(&par->ch_layout, config_.channels);
    par->sample_rate = config_.sample_rate;
    const int type = config_.output_type;
    if (type == output_ts || type == output_hls_ts) {
        st->id = config_.audio_pid;
        st->time_base = AVRational{1, 90000};
    } else {
        st->time_base = AVRational{1, config_.sample_rate};
    }
    set_extradata(par, config_.audio_config);
    audio_stream_ = st;
}

// Fills both the option dictionary and fields of the context, so it has to run before
// avformat_write_header reads them.
void ffmpeg_muxer::set_options(AVDictionary** options) {
    const int type = config_.output_type;
    const int s = config_.stream_index;
    auto& sys = config_system();
    if (type == output_rtp_video || type == output_rtp_audio) {
        // Keeps RTP packets, headers included, below the usual 1500-byte Ethernet limit.
        context_->packet_size = audio_codec_id_ == AV_CODEC_ID_OPUS ? 1350 : 1200;
        if (type == output_rtp_audio && config_.sample_rate == 8000) {
            // At 8000 Hz the two G.711 codecs have fixed RTP payload types, 8 for A-law and 0 for
            // mu-law; other formats keep the muxer's choice.
            if (audio_codec_id_ == AV_CODEC_ID_PCM_ALAW) av_dict_set(options, "payload_type", "8", 0);
            if (audio_codec_id_ == AV_CODEC_ID_PCM_MULAW) av_dict_set(options, "payload_type", "0", 0);
        }
    }
    if (type == output_ts) {
        // The ids are spread by 10 per stream index, so stream 2 gets the configured value plus
        // 20. The tables version and service id are the same for each stream.
        av_dict_set(options, "mpegts_transport_stream_id",
                    decimal(int64_t(sys.ts_transport_stream_id) + 10 * s).c_str(), 0);
        av_dict_set(options, "mpegts_pmt_start_pid", decimal(int64_t(sys.ts_pmt_start_pid) + 10 * s).c_str(), 0);
        av_dict_set(options, "mpegts_start_pid", decimal(int64_t(sys.ts_start_pid) + 10 * s).c_str(), 0);
        av_dict_set(options, "tables_version", decimal(int64_t(sys.ts_tables_version)).c_str(), 0);
        av_dict_set(options, "mpegts_original_network_id",
                    decimal(int64_t(sys.ts_original_network_id) + 10 * s).c_str(), 0);
        av_dict_set(options, "mpegts_service_id", decimal(int64_t(sys.ts_service_id)).c_str(), 0);
        if (sys.ts_system_b) av_dict_set(options, "mpegts_flags", "8", 0);
        std::string name = sys.ts_service_name.get();
        if (s != 0) name += decimal(s);
        av_dict_set(&context_->metadata, "service_name", name.c_str(), 0);
        av_dict_set(&context_->metadata, "service_provider", sys.ts_service_provider.get().c_str(), 0);
        if (config_.ts_mux_rate > 0) {
            // The configured rate is in thousands of bits per second, with a floor for full HD:
            // 2500 at 1920x1080 becomes 3000000.
            int64_t rate = int64_t(config_.ts_mux_rate) * 1000;
            if (config_.width >= 1920 && config_.height >= 1080 && rate < 3000000) rate = 3000000;
            av_dict_set(options, "muxrate", decimal(rate).c_str(), 0);
            context_->max_delay = 2000000;
            // Lower rates space the clock references further apart, in milliseconds: 1000000 bit/s
            // gets 5, 2000000 gets 3 and 3000000 gets 2.
            const char* pcr = rate <= 1499999 ? "5" : rate > 2999999 ? "2" : "3";
            av_dict_set(options, "pcr_period", pcr, 0);
            printf("ts_bitrate:%d,%d*%d\n", static_cast<int>(rate), config_.width, config_.height);
            // Replaces the 500000 that open set, which works only because open calls this method
            // afterwards.
            context_->max_interleave_delta = 9000000;
        } else {
            context_->max_delay = 300000;
        }
    }
    if (type == output_rtmp) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        const int64_t ms = int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
        av_dict_set(&context_->metadata, "ali_abs_base_time", decimal(ms).c_str(), 0);
    }
    if (type == output_rtsp_push) av_dict_set(options, "rtsp_transport", "tcp", 0);
    if (type == output_hls_fmp4) {
        av_dict_set(options, "hls_segment_type", "fmp4", 0);
        av_dict_set(options, "hls_flags", "delete_segments", 0);
        av_dict_set(options, "hls_time", decimal(uint32_t(sys.hls_splitter_time)).c_str(), 0);
        av_dict_set(options, "hls_list_size", decimal(uint32_t(sys.hls_buffer_number)).c_str(), 0);
        // The HLS muxer puts the init file beside the playlist, so it gets a bare name, while
        // segments need the whole path. "/tmp/hls/live.m3u8" yields "live_init.mp4" and
        // "/tmp/hls/live-%d.m4s".
        av_dict_set(options, "hls_fmp4_init_filename", (last_component_stem(config_.url) + "_init.mp4").c_str(), 0);
        av_dict_set(options, "hls_segment_filename", (without_extension(config_.url) + "-%d.m4s").c_str(), 0);
    }
    if (type == output_fmp4) {
        // A fragment ends at a key frame, after 1.2 s or at 10 MiB, whichever comes first. The
        // moov box is held back until the first fragment is cut.
        av_dict_set(options, "movflags", "frag_keyframe+dash+delay_moov+skip_sidx+skip_trailer", 0);
        av_dict_set(options, "frag_size", "10485760", 0);
        av_dict_set(options, "frag_duration", "1200000", 0);
    }
}

int ffmpeg_muxer::open(const muxer_config& config) {
    if (context_) return -1;  // opened once; a slot makes a new muxer
    ffmpeg_quiet_scope quiet(config.quiet != 0);
    // Audio-only outputs must fill in the video numbers too. The frame rate and sample rate become
    // denominators of time bases, where zero is not valid.
    if (!config.sample_rate || !config.channels || !config.audio_bitrate || !config.width || !config.height ||
        !config.frame_rate || !config.video_bitrate)
        return -1;
    config_ = config;
    const int type = config_.output_type;
    if (!push_url_allowed(type, config_.url)) {
        if (!config_.quiet) printf("output url refused: %s\n", config_.url.c_str());
        return -1;
    }

    const char* format_name = nullptr;
    write_callback callback = nullptr;
    int buffer_size = io_buffer_bytes;
    switch (type) {
    case output_ts:
        format_name = "mpegts";
        callback = ts_output_write;
        // Rounds down to whole 188-byte packets: 1400 becomes 1316, which is 7 packets. From 8272
        // on, 44 packets would no longer fit the 8192-byte buffer, so the size stays at 43
        // packets, 8084 bytes.
        buffer_size = config_.ts_write_size < 8272 ? config_.ts_write_size / 188 * 188 : 8084;
        if (buffer_size < 188) buffer_size = 188;
        break;
    case output_hls_ts: format_name = "mpegts"; callback = ts_segment_write; buffer_size = 8084; break;
    case output_flv: format_name = "flv"; callback = flv_split_write; break;
    case output_rtmp: format_name = "flv"; break;
    case output_rtp_video: format_name = "rtp"; callback = rtp_video_write; break;
    case output_rtp_audio: format_name = "rtp"; callback = rtp_audio_write; break;
    case output_rtp_ts: format_name = "rtp"; callback = rtp_ts_write; break;
    case output_rtsp_push: format_name = "rtsp"; break;
    case output_hls_fmp4: format_name = "hls"; break;
    case output_fmp4: format_name = "mp4"; callback = fmp4_write; break;
    default: return -1;
    }

    AVIOContext* io = nullptr;
    if (callback) {
        uint8_t* buffer = static_cast<uint8_t*>(av_malloc(io_buffer_bytes));
        if (!buffer) return -1;
        io = avio_alloc_context(buffer, buffer_size, 1, stream_opaque(config_.stream_index), nullptr, callback,
                                nullptr);
        if (!io) {
            av_free(buffer);
            return -1;
        }
    } else if (type == output_rtmp) {
        const int r = open_rtmp_io(config_.url, &io);
        if (r < 0) {
            if (!config_.quiet) printf("avio_open failed %s %p\n", config_.url.c_str(), static_cast<void*>(io));
            return -1;
        }
    }

    // These outputs open the URL themselves or derive file names from it; the others write only
    // through their callback.
    const bool with_url = type == output_rtmp || type == output_rtsp_push || type == output_hls_fmp4;
    if (avformat_alloc_output_context2(&context_, nullptr, format_name, with_url ? config_.url.c_str() : nullptr) <
            0 ||
        !context_) {
        puts("avformat_alloc_output_context2 failed.");
        context_ = nullptr;
        // The I/O does not belong to a context yet, so release could not reach it and it is closed
        // here.
        if (type == output_rtmp) {
            avio_closep(&io);
        } else if (io) {
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        return -1;
    }
    context_->pb = io;
    own_io_ = callback != nullptr;
    if (callback) {
        // Tells libavformat that the I/O belongs to the caller and must not be closed by it.
        context_->flags = AVFMT_FLAG_CUSTOM_IO;
        // Whole blocks of the configured size: no flush after every packet.
        if (type == output_ts) context_->flush_packets = 0;
    }
    // The context frees this string, so it must be an FFmpeg allocation. It limits which protocols
    // the muxer may open.
    if (type == output_rtsp_push) context_->protocol_whitelist = av_strdup("rtsp,rtp,tcp,udp");
    if (type == output_hls_fmp4) context_->protocol_whitelist = av_strdup("file");

    audio_codec_id_ = audio_codec_id(config_.audio_codec);

    // The input is already a finished transport stream, so it travels as a single data stream,
    // without separate video and audio.
    if (type == output_rtp_ts) {
        AVStream* st = avformat_new_stream(context_, nullptr);
        if (st) {
            st->codecpar->codec_type = AVMEDIA_TYPE_DATA;
            st->codecpar->codec_id = AV_CODEC_ID_MPEG2TS;
            data_stream_ = st;
        }
        context_->packet_size = 1500;
    } else {
        // FFmpeg's RTP muxer takes one stream per context, so the RTP video and audio outputs each
        // leave the other kind out. An unlisted codec number adds no video stream, and write_video
        // then returns -1.
        if (type != output_rtp_audio && !config_.audio_only) {
            if (config_.video_codec == 96)
                add_video_stream(AV_CODEC_ID_H264);
            else if (config_.video_codec == 265)
                add_video_stream(AV_CODEC_ID_HEVC);
            else if (config_.video_codec == 1002)
                add_video_stream(AV_CODEC_ID_MJPEG);
        }
        if (type != output_rtp_video && config_.audio_enabled) add_audio_stream();
    }

    // In microseconds: a packet waits at most about half a second for the other stream before it
    // is written.
    context_->max_interleave_delta = 500000;
    av_dump_format(context_, 0, format_name, 1);

    if (type == output_hls_fmp4) {
        AVDictionary* io_options = nullptr;
        av_dict_set(&io_options, "protocol_whitelist", "file", 0);
        const int r = avio_open2(&context_->pb, config_.url.c_str(), AVIO_FLAG_WRITE, nullptr, &io_options);
        av_dict_free(&io_options);
        if (r < 0) {
            release();
            return -1;
        }
    }

    AVDictionary* options = nullptr;
    set_options(&options);
    packet_ = av_packet_alloc();
    const int r = avformat_write_header(context_, &options);
    av_dict_free(&options);
    // When this is false the muxer stays open but unusable: the write methods return -1 and
    // release skips the trailer.
    header_ok_ = r >= 0 && packet_;
    if (!header_ok_ && !config_.quiet) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(r, text, sizeof text);
        printf("avformat_write_header failed %d,type:%d: %s\n", config_.stream_index, type, text);
    }

    if (header_ok_ && (type == output_rtp_video || type == output_rtp_audio || type == output_rtp_ts)) {
        // The description is made after the header, when the stream parameters are final. The
        // buffer is then cut to the text's length.
        std::string sdp(16384, '\0');
        if (av_sdp_create(&context_, 1, &sdp[0], static_cast<int>(sdp.size())) == 0) {
            sdp.resize(strlen(sdp.c_str()));
            store_sdp(config_.stream_index, type == output_rtp_video, type == output_rtp_ts, sdp.c_str(),
                      static_cast<int>(sdp.size()));
        }
    }
    return 0;
}

int ffmpeg_muxer::write_packet(AVStream* stream, const uint8_t* bytes, int length, int64_t dts, int64_t duration,
                               bool key) {
    AVPacket* p = packet_;
    // One packet is reused for each write, so the previous reference is dropped first.
    av_packet_unref(p);
    uint8_t* shared = nullptr;
    // Without a buffer reference libavformat copies the data before queueing it, so the caller's
    // bytes need to last only for this call.
    p->buf = shared_frame_ref(bytes, length, &shared);
    p->data = p->buf ? shared : const_cast<uint8_t*>(bytes);
    p->size = length;
    p->stream_index = stream->index;
    // Equal times mean that pictures must arrive in display order; B-frames cannot be expressed
    // here.
    p->pts = p->dts = dts;
    p->duration = duration;
    p->flags = key ? AV_PKT_FLAG_KEY : 0;
    return av_interleaved_write_frame(context_, p);
}

int ffmpeg_muxer::write_video(const uint8_t* bytes, int length, int kind, int64_t pts) {
    // Zero stands for not set. The first frame, video or audio, fixes the origin for both kinds
    // and keeps their distance in time.
    if (time_origin_ == 0) time_origin_ = pts - clock_rate();
    if (!context_) return -1;
    if (config_.audio_only) return 0;
    if (!header_ok_ || !video_stream_) return -1;
    const AVRational us = {1, 1000000};
    const int64_t rel = pts - time_origin_;
    int64_t dts = av_rescale_q(rel, us, video_stream_->time_base);
    // Muxers refuse timestamps that do not rise. With a 1/25 time base, frames at 1000000 and
    // 1010000 us both fall on tick 25, so the second becomes 26.
    if (last_video_dts_ >= dts) dts = last_video_dts_ + 1;
    last_video_dts_ = dts;
    int64_t duration = 0;
    const int type = config_.output_type;
    if (type == output_hls_fmp4 || type == output_fmp4) {
        // The duration is the distance from the previous frame: 1000000 to 1040000 us gives 40000
        // us before rescaling. If time runs backwards the remembered time creeps on by 1 us and
        // does not follow.
        if (static_cast<uint64_t>(last_video_time_) > static_cast<uint64_t>(rel)) {
            duration = av_rescale_q(1, us, video_stream_->time_base);
            last_video_time_ += 1;
        } else {
            duration = av_rescale_q(rel - last_video_time_, us, video_stream_->time_base);
            last_video_time_ = rel;
        }
    }
    return write_packet(video_stream_, bytes, length, dts, duration, kind == frame_key);
}

int ffmpeg_muxer::write_audio(const uint8_t* bytes, int length, int64_t pts) {
    if (time_origin_ == 0) time_origin_ = pts - clock_rate();
    if (!context_) return -1;
    if (!config_.audio_enabled) return 0;
    if (!header_ok_ || !audio_stream_) return -1;
    const int type = config_.output_type;
    if (audio_codec_id_ == AV_CODEC_ID_AAC) {
        // Containers that carry raw AAC get the frame without its ADTS header.
        const bool raw = type == output_flv || type == output_rtmp || type == output_rtsp_push ||
                         type == output_hls_fmp4 || type == output_fmp4 || config_system().vmix_compatible;
        // RTP (mpeg4-generic) puts the frame as it is into the payload when the
        // stream has its AudioSpecificConfig: the ADTS header must go there too.
        const bool rtp_adts = type == output_rtp_audio && length > 7 && bytes[0] == 0xFF && (bytes[1] & 0xF0) == 0xF0;
        // Seven bytes is the ADTS header without a checksum. The moved pointer still lies in the
        // shared frame, so no further copy is needed.
        if ((raw || rtp_adts) && length >= 7) {
            bytes += 7;
            length -= 7;
        }
    }
    const AVRational us = {1, 1000000};
    const int64_t rel = pts - time_origin_;
    int64_t dts = av_rescale_q(rel, us, audio_stream_->time_base);
    if (last_audio_dts_ >= dts) dts = last_audio_dts_ + 1;
    last_audio_dts_ = dts;
    int64_t duration = 0;
    if (type == output_hls_fmp4 || type == output_fmp4) {
        if (static_cast<uint64_t>(last_audio_time_) > static_cast<uint64_t>(rel)) {
            duration = av_rescale_q(1, us, audio_stream_->time_base);
            last_audio_time_ += 1;
        } else {
            duration = av_rescale_q(rel - last_audio_time_, us, audio_stream_->time_base);
            last_audio_time_ = rel;
        }
    }
    // Audio packets are marked as key because each can start decoding.
    return write_packet(audio_stream_, bytes, length, dts, duration, true);
}

int ffmpeg_muxer::write_data(const uint8_t* bytes, int length) {
    if (!context_) return -1;
    // The data stream exists only for the RTP transport stream output; other types return -1.
    if (!header_ok_ || !data_stream_) return -1;
    const int64_t now = monotonic_us();
    return write_packet(data_stream_, bytes, length, now, 0, false);
}

int ffmpeg_muxer::flush() {
    if (!context_) return -1;
    // A null packet empties the interleaving queue into the I/O buffer, so it must come before the
    // buffer itself is flushed.
    if (header_ok_) av_interleaved_write_frame(context_, nullptr);
    if (context_->pb) avio_flush(context_->pb);
    return 0;
}
