/*
 * Writes an FLV byte stream tag by tag through an AVIOContext. open checks the configuration,
 * makes the I/O context and sends the file header, metadata and codec setup tags; after that each
 * frame becomes one tag, framed by tag_header and tag_end and pushed out by sent. Video and audio
 * share one time origin, set by whichever frame comes first, but each keeps its own rising
 * timestamp. The destructor ends the video sequence and closes the context in the way that suits
 * the output type.
 */
#include "outputs/enhanced_flv_muxer.h"

#include <stdio.h>
#include <sys/time.h>

#include <string>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include "core/pipeline.h"
#include "outputs/annexb_units.h"
#include "outputs/ffmpeg_muxer.h"
#include "outputs/flv_metadata.h"
#include "outputs/hevc_config_record.h"
#include "outputs/http_stream_buffers.h"
#include "outputs/muxer_write_callbacks.h"
#include "outputs/push_url_io.h"

namespace {

constexpr int io_buffer_bytes = 8192;
constexpr uint8_t tag_audio = 8;
constexpr uint8_t tag_video = 9;
constexpr uint8_t tag_script = 18;
// The size field of a tag has 24 bits, so larger data cannot be described.
constexpr uint32_t max_data_size = 0xffffff;

// First byte of an enhanced video tag: IsExHeader, FrameType, PacketType.
constexpr uint8_t ex_header = 0x80;
constexpr uint8_t frame_key_bits = 1 << 4;
constexpr uint8_t frame_inter_bits = 2 << 4;
constexpr uint8_t packet_sequence_start = 0;
constexpr uint8_t packet_coded_frames = 1;  // with a composition time
constexpr uint8_t packet_sequence_end = 2;
constexpr uint32_t fourcc_hvc1 = ('h' << 24) | ('v' << 16) | ('c' << 8) | '1';
constexpr uint32_t video_prefix = 5;  // first byte and FourCC

int64_t wall_clock_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

}  // namespace

enhanced_flv_muxer::~enhanced_flv_muxer() {
    // The context stays null when open failed before making it, and then there is no sequence to
    // end.
    if (!io_) return;
    if (video_) {
        tag_header(tag_video, video_prefix, last_video_ms_);
        video_header(ex_header | frame_key_bits | packet_sequence_end);
        tag_end(video_prefix);
        avio_flush(io_);
    }
    // The RTMP context was opened by URL and closes its connection here. The other one was built
    // on an av_malloc buffer, which avio_context_free does not release, so the buffer goes first,
    // through the context because libavformat may have replaced it.
    if (config_.output_type == output_rtmp) {
        avio_closep(&io_);
    } else {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
}

int enhanced_flv_muxer::open(const muxer_config& config) {
    if (io_) return -1;  // opened once; a slot makes a new muxer
    ffmpeg_quiet_scope quiet(config.quiet != 0);
    if (!config.sample_rate || !config.channels || !config.audio_bitrate || !config.width || !config.height ||
        !config.frame_rate || !config.video_bitrate)
        return -1;
    const int type = config.output_type;
    if ((type != output_flv && type != output_rtmp) || (config.video_codec != 265 && !config.audio_only)) return -1;
    config_ = config;
    if (!push_url_allowed(type, config_.url)) {
        if (!config_.quiet) printf("output url refused: %s\n", config_.url.c_str());
        return -1;
    }
    video_ = !config_.audio_only;
    std::vector<uint8_t> record;
    // The record is built before the I/O is opened, so unreadable parameter sets fail without
    // connecting to anything.
    if (video_) {
        record = hevc_config_record(config_.video_header.data(), config_.video_header.size());
        if (record.empty() || record.size() + video_prefix > max_data_size) {
            if (!config_.quiet)
                printf("flv %d,type:%d: H.265 parameter sets cannot be read, no FLV output\n", config_.stream_index,
                       type);
            return -1;
        }
    }
    audio_on_ = config_.audio_enabled != 0;
    if (audio_on_ && !flv_audio_format_of(config_.audio_codec, config_.sample_rate, config_.channels, &audio_)) {
        if (!config_.quiet)
            printf("flv %d,type:%d: FLV cannot carry audio codec %d at %d Hz\n", config_.stream_index, type,
                   config_.audio_codec, config_.sample_rate);
        return -1;
    }

    if (type == output_rtmp) {
        ffmpeg_global_init();
        if (open_rtmp_io(config_.url, &io_) < 0) {
            if (!config_.quiet) printf("avio_open failed %s %p\n", config_.url.c_str(), static_cast<void*>(io_));
            io_ = nullptr;
            return -1;
        }
    } else {
        uint8_t* buffer = static_cast<uint8_t*>(av_malloc(io_buffer_bytes));
        if (!buffer) return -1;
        io_ = avio_alloc_context(buffer, io_buffer_bytes, 1, stream_opaque(config_.stream_index), nullptr,
                                 flv_split_write, nullptr);
        if (!io_) {
            // No context has taken the buffer over yet, so it must be freed here.
            av_free(buffer);
            return -1;
        }
    }

    // File header and PreviousTagSize0.
    avio_write(io_, reinterpret_cast<const unsigned char*>("FLV\x01"), 4);
    // Bit 2 announces audio and bit 0 video: an output with both writes 5.
    avio_w8(io_, uint8_t((audio_on_ ? 4 : 0) | (video_ ? 1 : 0)));
    avio_wb32(io_, 9);
    avio_wb32(io_, 0);

    flv_metadata m;
    m.video = video_;
    m.width = config_.width;
    m.height = config_.height;
    m.video_bitrate = config_.video_bitrate;
    m.frame_rate = config_.frame_rate;
    m.video_codec_id = fourcc_hvc1;
    m.audio = audio_on_;
    m.audio_bitrate = config_.audio_bitrate;
    m.sample_rate = config_.sample_rate;
    m.channels = config_.channels;
    m.audio_codec_id = audio_.codec_id;
    if (type == output_rtmp) m.strings.push_back({"ali_abs_base_time", std::to_string(wall_clock_ms())});
    const std::vector<uint8_t> script = flv_metadata_data(m);
    tag_header(tag_script, uint32_t(script.size()), 0);
    avio_write(io_, script.data(), int(script.size()));
    tag_end(uint32_t(script.size()));

    if (video_) {
        const uint32_t size = uint32_t(video_prefix + record.size());
        tag_header(tag_video, size, 0);
        video_header(ex_header | frame_key_bits | packet_sequence_start);
        avio_write(io_, record.data(), int(record.size()));
        tag_end(size);
    }
    // The AAC sequence header must come before the first raw frame, since raw AAC does not carry
    // its own sample rate and channels. Two configuration bytes make a tag with 4 bytes of data.
    if (audio_on_ && audio_.aac && !config_.audio_config.empty()) {
        const uint32_t size = uint32_t(2 + config_.audio_config.size());
        tag_header(tag_audio, size, 0);
        avio_w8(io_, audio_.tag_byte);
        avio_w8(io_, 0);  // AAC sequence header
        avio_write(io_, config_.audio_config.data(), int(config_.audio_config.size()));
        tag_end(size);
    }
    sent();
    return 0;
}

// Writes the 11 bytes in front of the tag data. The time is split, low 24 bits first and the top 8
// bits after them: 16777217 ms (0x01000001) goes out as 00 00 01, then 01.
void enhanced_flv_muxer::tag_header(uint8_t type, uint32_t data_size, int64_t ms) {
    avio_w8(io_, type);
    avio_wb24(io_, data_size);
    avio_wb24(io_, uint32_t(ms) & 0xffffff);
    avio_w8(io_, uint8_t(uint32_t(ms) >> 24));
    avio_wb24(io_, 0);  // stream id
}

void enhanced_flv_muxer::video_header(uint8_t first_byte) {
    avio_w8(io_, first_byte);
    avio_wb32(io_, fourcc_hvc1);
}

// The trailing size counts the 11 header bytes as well, so a tag with 100 bytes of data ends with
// 111.
void enhanced_flv_muxer::tag_end(uint32_t data_size) { avio_wb32(io_, 11 + data_size); }

int enhanced_flv_muxer::sent() {
    avio_flush(io_);
    return io_->error < 0 ? io_->error : 0;
}

// Turns a microsecond time into milliseconds since the origin and makes it greater than the last
// one of the same kind: after 40, another frame that also falls on 40 gets 41.
int64_t enhanced_flv_muxer::milliseconds(int64_t pts, int64_t* last) {
    int64_t ms = av_rescale_q(pts - time_origin_, AVRational{1, 1000000}, AVRational{1, 1000});
    if (*last >= ms) ms = *last + 1;
    *last = ms;
    return ms;
}

int enhanced_flv_muxer::write_video(const uint8_t* bytes, int length, int kind, int64_t pts) {
    // The first frame of the output, video or audio, is at 1 s.
    if (time_origin_ == 0) time_origin_ = pts - clock_rate();
    if (!io_) return -1;
    if (!video_) return 0;
    // The entries point into the caller's bytes, so they hold only during this call; the vector is
    // a member to keep its capacity between frames.
    units_.clear();
    // The prefix is followed by a 3-byte composition time, and each unit then gets a 4-byte length
    // in place of its start code. Units of 10 and 20 bytes make 8 + 14 + 24 = 46.
    uint64_t size = video_prefix + 3;
    size_t at = 0;
    const uint8_t* unit = nullptr;
    size_t n = 0;
    while (bytes && length > 0 && next_annexb_unit(bytes, size_t(length), &at, &unit, &n)) {
        if (n == 0) continue;
        units_.emplace_back(unit, n);
        size += 4 + n;
    }
    if (units_.empty()) return 0;
    // Refused before the first byte is written and before the clock moves, so the stream stays at
    // a tag boundary.
    if (size > max_data_size) return -1;
    const int64_t ms = milliseconds(pts, &last_video_ms_);
    tag_header(tag_video, uint32_t(size), ms);
    video_header(ex_header | (kind == frame_key ? frame_key_bits : frame_inter_bits) | packet_coded_frames);
    avio_wb24(io_, 0);  // composition time: pictures are in decoding order
    for (const auto& u : units_) {
        avio_wb32(io_, uint32_t(u.second));
        avio_write(io_, u.first, int(u.second));
    }
    tag_end(uint32_t(size));
    return sent();
}

int enhanced_flv_muxer::write_audio(const uint8_t* bytes, int length, int64_t pts) {
    if (time_origin_ == 0) time_origin_ = pts - clock_rate();
    if (!io_) return -1;
    if (!audio_on_) return 0;
    // Seven bytes is an ADTS header without a checksum; a shorter frame is passed on whole.
    if (audio_.aac && length >= 7) {
        // FLV carries raw AAC: the ADTS header goes.
        bytes += 7;
        length -= 7;
    }
    // Two is the larger of the audio prefixes: tag byte and AAC packet type. Other codecs have the
    // tag byte alone.
    if (length < 0 || uint64_t(length) + 2 > max_data_size) return -1;
    const uint32_t size = uint32_t(length) + (audio_.aac ? 2 : 1);
    tag_header(tag_audio, size, milliseconds(pts, &last_audio_ms_));
    avio_w8(io_, audio_.tag_byte);
    if (audio_.aac) avio_w8(io_, 1);  // raw frame
    if (length > 0) avio_write(io_, bytes, length);
    tag_end(size);
    return sent();
}

int enhanced_flv_muxer::write_data(const uint8_t*, int) { return -1; }

int enhanced_flv_muxer::flush() {
    if (!io_) return -1;
    avio_flush(io_);
    return 0;
}
