#include "media/ffmpeg_audio_encoder.h"

#include <stdio.h>
#include <string.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/samplefmt.h>
}

int ffmpeg_audio_encoder::open(const char* encoder_name, int profile, AVSampleFormat format, int64_t bit_rate,
                               int sample_rate) {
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
    if (avcodec_open2(context, codec, nullptr) < 0) {
        puts("avcodec_open2 failed");
        close();
        return -1;
    }
    frame_size2 = context->frame_size * 2;
    return 0;
}

void ffmpeg_audio_encoder::close() {
    avcodec_free_context(&context);
    frame_size2 = 0;
}

int ffmpeg_audio_encoder::encode(const void* const* planes, int samples, uint8_t* out, int room, const char* label,
                                 int send_line, int receive_line) {
    if (!context) return -1;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    int result = -1;
    char error[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (frame && packet) {
        frame->nb_samples = samples;
        frame->format = context->sample_fmt;
        frame->sample_rate = context->sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
        int r = av_frame_get_buffer(frame, 0);
        if (r >= 0) {
            const bool planar = av_sample_fmt_is_planar(context->sample_fmt);
            const int plane_count = planar ? context->ch_layout.nb_channels : 1;
            const int bytes = av_get_bytes_per_sample(context->sample_fmt) * samples *
                              (planar ? 1 : context->ch_layout.nb_channels);
            for (int p = 0; p < plane_count; ++p) memcpy(frame->data[p], planes[p], static_cast<size_t>(bytes));
            r = avcodec_send_frame(context, frame);
        }
        if (r < 0) {
            av_strerror(r, error, sizeof(error));
            printf("%s(%d):%s avcodec_send_frame %s\n", "enc", send_line, label, error);
        } else {
            r = avcodec_receive_packet(context, packet);
            if (r < 0) {
                av_strerror(r, error, sizeof(error));
                printf("%s(%d):%s avcodec_receive_packet %s\n", "enc", receive_line, label, error);
            } else {
                result = packet->size < room ? packet->size : room;
                memcpy(out, packet->data, static_cast<size_t>(result));
            }
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    return result;
}
