/*
 * Wraps one libavcodec audio encoder around a single reusable frame and packet. After open()
 * returns, the context, frame and packet either all exist or are all null, so send() and receive()
 * need to test only the context. Samples are copied into the frame by send(), and receive() hands
 * packets back through the shared packet. Callers should drain receive() until it returns 0, since
 * one send may yield no packet or several.
 */
#include "media/ffmpeg_audio_encoder.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
}

namespace {
void print_error(const char* label, int line, const char* call, int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(error, text, sizeof(text));
    printf("%s(%d):%s %s %s\n", "enc", line, label, call, text);
}
}  // namespace

int ffmpeg_audio_encoder::open(const char* encoder_name, int profile, AVSampleFormat format, int64_t bit_rate,
                               int sample_rate) {
    // A failed reopen leaves the object closed, because the earlier encoder is already gone by
    // then.
    close();
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder_name);
    if (!codec) {
        puts("avcodec_find_encoder failed!");
        return -1;
    }
    context = avcodec_alloc_context3(codec);
    if (!context) {
        puts("avcodec_alloc_context3 failed!");
        return -1;
    }
    context->codec_type = AVMEDIA_TYPE_AUDIO;
    context->profile = profile;
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&context->ch_layout, &stereo);
    context->bit_rate = bit_rate;
    context->sample_rate = sample_rate;
    context->sample_fmt = format;
    // Packet timestamps then come in samples, the encoder's delay included.
    context->time_base = AVRational{1, sample_rate > 0 ? sample_rate : 1};
    if (avcodec_open2(context, codec, nullptr) < 0) {
        puts("avcodec_open2 failed");
        close();
        return -1;
    }
    frame = av_frame_alloc();
    packet = av_packet_alloc();
    bool ready = frame && packet;
    if (ready) {
        // frame_size is known only after avcodec_open2. An encoder without a fixed frame size
        // reports 0, which av_frame_get_buffer refuses, so open() fails for it.
        frame->nb_samples = context->frame_size;
        frame->format = context->sample_fmt;
        frame->sample_rate = context->sample_rate;
        ready = av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) >= 0 &&
                av_frame_get_buffer(frame, 0) >= 0;
    }
    if (!ready) {
        puts("av_frame_get_buffer failed");
        close();
        return -1;
    }
    frame_size2 = context->frame_size * 2;
    return 0;
}

void ffmpeg_audio_encoder::close() {
    // The libav free functions accept null and reset the pointer, so this also cleans up a
    // half-finished open and may run twice.
    avcodec_free_context(&context);
    av_frame_free(&frame);
    av_packet_free(&packet);
    frame_size2 = 0;
}

int ffmpeg_audio_encoder::send(const void* const* planes, int64_t pts, const char* label, int line) {
    if (!context) return -1;
    // The encoders let go of the frame's buffers within the send, so this
    // only allocates if one ever kept them.
    int r = av_frame_make_writable(frame);
    if (r >= 0) {
        const int samples = context->frame_size;
        const bool planar = av_sample_fmt_is_planar(context->sample_fmt);
        const int channels = context->ch_layout.nb_channels;
        const int plane_count = planar ? channels : 1;
        // Bytes per plane: 1024 planar float samples take 4 × 1024 = 4096 bytes in each of two
        // planes, while 1024 interleaved 16-bit stereo samples take 2 × 1024 × 2 = 4096 in one.
        const int bytes = av_get_bytes_per_sample(context->sample_fmt) * samples * (planar ? 1 : channels);
        for (int p = 0; p < plane_count; ++p) memcpy(frame->data[p], planes[p], static_cast<size_t>(bytes));
        frame->pts = pts;
        r = avcodec_send_frame(context, frame);
    }
    if (r < 0) {
        print_error(label, line, "avcodec_send_frame", r);
        return -1;
    }
    return 0;
}

int ffmpeg_audio_encoder::receive(const char* label, int line) {
    if (!context) return -1;
    // The packet of the previous call loses its data here, so the caller must be finished with it.
    av_packet_unref(packet);
    const int r = avcodec_receive_packet(context, packet);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r < 0) {
        print_error(label, line, "avcodec_receive_packet", r);
        return -1;
    }
    return 1;
}
