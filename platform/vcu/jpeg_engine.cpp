// JPEG channels of the stand-in encoder on FFmpeg's MJPEG encoder: one
// baseline picture (4:2:0, standard Huffman tables) per source picture.
#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

#include "platform/vcu/codec_engine.h"

namespace vcu_sim {

// Turns the target bit rate into a fixed quantizer scale from 2 (finest) to 31 (coarsest): 4
// divided by the bits available per pixel, rounded. 1920x1080 at 30 pictures per second is
// 62,208,000 pixels per second, so 20 Mbit/s leaves about 0.32 bits per pixel and gives 12, while
// 10 Mbit/s gives 25.
int jpeg_qscale(const AL_TEncChanParam& c) {
    const double pixels_per_second =
        static_cast<double>(c.uEncWidth) * c.uEncHeight * std::max<int>(c.tRCParam.uFrameRate, 1);
    // Without a bit rate there is nothing to divide by below, so the coarsest scale is used.
    if (pixels_per_second <= 0 || c.tRCParam.uTargetBitRate == 0) return 31;
    const double bits_per_pixel = c.tRCParam.uTargetBitRate / pixels_per_second;
    const long q = std::lround(4.0 / bits_per_pixel);
    return static_cast<int>(std::min(std::max(q, 2L), 31L));
}

namespace {

class jpeg_engine : public codec_engine {
public:
    // open may stop halfway, so members can still be null here; the FFmpeg free functions accept
    // that.
    ~jpeg_engine() override {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }

    bool open(const AL_TEncChanParam& c, std::string& error) {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
        ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!ctx_ || !frame_ || !packet_) {
            error = "no MJPEG encoder";
            return false;
        }
        ctx_->width = c.uEncWidth;
        ctx_->height = c.uEncHeight;
        ctx_->pix_fmt = AV_PIX_FMT_YUVJ420P;
        ctx_->color_range = AVCOL_RANGE_JPEG;
        ctx_->time_base = AVRational{1, std::max<int>(c.tRCParam.uFrameRate, 1)};
        // A single thread keeps the codec from holding pictures back, which delayed() and the null
        // case of encode rely on.
        ctx_->thread_count = 1;
        ctx_->flags |= AV_CODEC_FLAG_QSCALE;
        // FFmpeg counts quality in lambda units, the scale times FF_QP2LAMBDA; encode divides by
        // it again to report the QP.
        quality_ = FF_QP2LAMBDA * jpeg_qscale(c);
        ctx_->global_quality = quality_;
        // RTP/JPEG (RFC 2435) carries no Huffman tables, so receivers assume
        // the standard ones, and takes the quantization tables as a luma and
        // a chroma table even where the two are equal.
        av_opt_set(ctx_->priv_data, "huffman", "default", 0);
        av_opt_set(ctx_->priv_data, "force_duplicated_matrix", "1", 0);
        if (avcodec_open2(ctx_, codec, nullptr) < 0) {
            error = "avcodec_open2 (mjpeg)";
            return false;
        }
        frame_->format = ctx_->pix_fmt;
        frame_->width = ctx_->width;
        frame_->height = ctx_->height;
        if (av_frame_get_buffer(frame_, 0) < 0) {
            error = "no picture buffer";
            return false;
        }
        return true;
    }

    bool encode(const source_picture* pic, std::vector<coded_picture>& out) override {
        if (!pic) return true;  // nothing is held back
        if (pic->bit_depth != 8 || pic->chroma != AL_CHROMA_4_2_0 || !pic->semi_planar) return false;
        // The encoder may still hold a reference to the previous picture's buffer, so the frame
        // gets a writable one before its planes are overwritten.
        if (av_frame_make_writable(frame_) < 0) return false;
        copy_planes(*pic);
        frame_->pts = pic->pts;
        frame_->quality = quality_;
        if (avcodec_send_frame(ctx_, frame_) < 0) return false;
        // Reads packets until the encoder asks for the next picture (EAGAIN), which is the normal
        // way out.
        for (;;) {
            int r = avcodec_receive_packet(ctx_, packet_);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
            if (r < 0) return false;
            coded_picture cp;
            cp.pts = pic->pts;
            cp.slice = AL_SLICE_I;
            cp.idr = true;
            cp.qp = quality_ / FF_QP2LAMBDA;
            // The type is left alone: section_flags ignores it for JPEG, where the picture is one
            // section.
            coded_nal n;
            n.bytes.assign(packet_->data, packet_->data + packet_->size);
            cp.nals.push_back(std::move(n));
            out.push_back(std::move(cp));
            av_packet_unref(packet_);
        }
    }

    int delayed() const override { return 0; }

private:
    // Semi-planar source (interleaved u, v) into the encoder's planes.
    void copy_planes(const source_picture& pic) {
        const auto* y = static_cast<const uint8_t*>(pic.plane[0]);
        // Copies row by row because the source stride and FFmpeg's line size can both exceed the
        // width. The loops follow the picture's own size, which must not exceed the size given to
        // open.
        for (int r = 0; r < pic.height; ++r)
            memcpy(frame_->data[0] + static_cast<size_t>(r) * frame_->linesize[0], y + static_cast<size_t>(r) * pic.stride[0],
                   static_cast<size_t>(pic.width));
        const auto* uv = static_cast<const uint8_t*>(pic.plane[1]);
        // Halves round up so that an odd last column or row keeps its chroma: a width of 1919
        // gives 960 samples.
        const int cw = (pic.width + 1) / 2, ch = (pic.height + 1) / 2;
        for (int r = 0; r < ch; ++r) {
            const uint8_t* in = uv + static_cast<size_t>(r) * pic.stride[1];
            uint8_t* u = frame_->data[1] + static_cast<size_t>(r) * frame_->linesize[1];
            uint8_t* v = frame_->data[2] + static_cast<size_t>(r) * frame_->linesize[2];
            for (int i = 0; i < cw; ++i) {
                u[i] = in[2 * i];
                v[i] = in[2 * i + 1];
            }
        }
    }

    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int quality_ = 0;
};

}  // namespace

std::unique_ptr<codec_engine> make_jpeg_engine(const AL_TEncChanParam& c, std::string& error) {
    auto e = std::make_unique<jpeg_engine>();
    // On failure the unique_ptr destroys the half-opened engine, and error holds the reason.
    if (!e->open(c, error)) return nullptr;
    return e;
}

}  // namespace vcu_sim
