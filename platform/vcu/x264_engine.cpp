// AVC channels of the stand-in encoder on libx264.
#include <stdint.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <x264.h>
}

#include "platform/thread_names.h"
#include "platform/vcu/codec_engine.h"

namespace vcu_sim {
namespace {

// Profiles outside the list get the widest name used here, so that x264 does not reject a format
// for a profile that is too narrow.
const char* x264_profile_name(AL_EProfile p) {
    switch (AL_GET_PROFILE_IDC(p)) {
        case 66: return "baseline";
        case 77: return "main";
        case 100: return "high";
        case 110: return "high10";
        case 122: return "high422";
        default: return "high422";
    }
}

// Wraps one libx264 encoder. set_gop fixes the picture types by position, open creates the
// encoder, and encode then takes the pictures in index order, followed by null calls that drain
// what is still held.
class x264_engine : public codec_engine {
public:
    ~x264_engine() override {
        if (enc_) x264_encoder_close(enc_);
    }

    bool open(const AL_TEncChanParam& c, std::string& error) {
        x264_param_t p;
        // The zerolatency tune switches B pictures off, so it is applied only to channels that
        // have none.
        bool with_b = c.tGopParam.uNumB > 0 && !AL_IsIntraProfile(c.eProfile);
        if (x264_param_default_preset(&p, "veryfast", with_b ? nullptr : "zerolatency") < 0) {
            error = "x264 preset";
            return false;
        }
        // One depth serves luma and chroma: 8-bit luma with 10-bit chroma opens a 10-bit encoder.
        depth_ = std::max(c.uLumaBitDepth, c.uChromaBitDepth);
        p.i_bitdepth = depth_;
        p.i_width = c.uEncWidth;
        p.i_height = c.uEncHeight;
        int csp = c.eChromaMode == AL_CHROMA_MONO ? X264_CSP_I400
                  : c.eChromaMode == AL_CHROMA_4_2_2 ? X264_CSP_NV16
                                                     : X264_CSP_NV12;
        if (depth_ > 8) csp |= X264_CSP_HIGH_DEPTH;
        csp_ = csp;
        p.i_csp = csp;
        p.i_threads = codec_threads(c);
        p.i_log_level = X264_LOG_ERROR;
        // The rate is scaled by 1000 to allow fractional rates: 30 with a clock ratio of 1001
        // gives 30000/1001, about 29.97 pictures per second. A ratio of 0 counts as 1000.
        p.i_fps_num = static_cast<uint32_t>(c.tRCParam.uFrameRate) * 1000;
        p.i_fps_den = c.tRCParam.uClkRatio ? c.tRCParam.uClkRatio : 1000;
        // The time base is the duration of one picture, so pts counts pictures; forced_type
        // depends on the same numbering.
        p.i_timebase_num = p.i_fps_den;
        p.i_timebase_den = p.i_fps_num;
        p.b_vfr_input = 0;
        // Picture types are forced per picture (GOP start, IDR frequency).
        p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        p.i_keyint_min = 1;
        p.i_scenecut_threshold = 0;
        p.b_open_gop = 0;
        p.b_intra_refresh = 0;
        p.i_bframe = with_b ? c.tGopParam.uNumB : 0;
        p.i_bframe_adaptive = X264_B_ADAPT_NONE;
        p.i_bframe_pyramid = c.tGopParam.eMode == AL_GOP_MODE_PYRAMIDAL && with_b ? X264_B_PYRAMID_NORMAL
                                                                                : X264_B_PYRAMID_NONE;
        // The channel holds as few source pictures as the GOP allows (the
        // capture side has a handful of buffers): no lookahead, no frame threads.
        p.rc.i_lookahead = 0;
        p.i_sync_lookahead = 0;
        p.rc.b_mb_tree = 0;
        p.b_sliced_threads = 1;
        // Parameter sets are repeated at keyframes, so a decoder can start at a later one without
        // having seen the first.
        p.b_repeat_headers = 1;
        p.b_annexb = 1;
        p.b_aud = 0;
        if (c.uNumSlices > 1) p.i_slice_count = c.uNumSlices;
        if (c.uLevel) p.i_level_idc = c.uLevel;
        const AL_TRCParam& rc = c.tRCParam;
        // Each bit above 8 extends the QP range by 6, so a 10-bit channel shifts its settings by
        // 12: a QP of 30 becomes 42.
        int qp_offset = 6 * (depth_ - 8);
        if (rc.eRCMode == AL_RC_CONST_QP) {
            p.rc.i_rc_method = X264_RC_CQP;
            p.rc.i_qp_constant = (rc.iInitialQP >= 0 ? rc.iInitialQP : 30) + qp_offset;
        } else {
            int kbps = static_cast<int>(std::max<uint32_t>(rc.uTargetBitRate / 1000, 10));
            // For constant bit rate the peak equals the target. Otherwise the configured peak is
            // used, but raised to the target if it is lower.
            int max_kbps = rc.eRCMode == AL_RC_CBR ? kbps : static_cast<int>(std::max<uint32_t>(rc.uMaxBitRate / 1000, kbps));
            p.rc.i_rc_method = X264_RC_ABR;
            p.rc.i_bitrate = kbps;
            p.rc.i_vbv_max_bitrate = max_kbps;
            // The buffer size is in kbit, so the same number as the peak rate means one second at
            // that rate.
            p.rc.i_vbv_buffer_size = max_kbps;
        }
        p.rc.i_qp_min = std::max(0, rc.iMinQP + qp_offset);
        // Keeps the range from being inverted when the configured maximum lies below the minimum.
        p.rc.i_qp_max = std::max(p.rc.i_qp_min, rc.iMaxQP + qp_offset);
        p.vui.b_fullrange = c.bVideoFullRange ? 1 : 0;
        AL_GetColourCodes(c.eColourDescription, &p.vui.i_colorprim, &p.vui.i_transfer, &p.vui.i_colmatrix);
        // Comes after the other settings because x264 checks and adjusts them against the limits
        // of the profile.
        if (x264_param_apply_profile(&p, x264_profile_name(c.eProfile)) < 0) {
            error = "x264 profile";
            return false;
        }
        // Constrained baseline: no FMO/ASO anyway; the flag itself is x264's.
        const std::set<int> before = thread_ids();
        enc_ = x264_encoder_open(&p);
        name_threads_since(before, "x264_");
        if (!enc_) {
            error = "x264_encoder_open";
            return false;
        }
        return true;
    }

    bool encode(const source_picture* pic, std::vector<coded_picture>& out) override {
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t in, got;
        x264_picture_init(&got);
        int size;
        if (pic) {
            x264_picture_init(&in);
            in.img.i_csp = csp_;
            in.img.i_plane = pic->chroma == AL_CHROMA_MONO ? 1 : 2;
            for (int i = 0; i < in.img.i_plane; ++i) {
                in.img.plane[i] = static_cast<uint8_t*>(const_cast<void*>(pic->plane[i]));
                in.img.i_stride[i] = pic->stride[i];
            }
            in.i_pts = pic->pts;
            in.i_type = forced_type(pic->pts);
            size = x264_encoder_encode(enc_, &nals, &count, &in, &got);
        } else {
            size = x264_encoder_encode(enc_, &nals, &count, nullptr, &got);
        }
        if (size < 0) return false;
        // Zero bytes is not an error: the encoder is holding the picture, or a drain call found
        // nothing left.
        if (size == 0) return true;
        coded_picture cp;
        // With B pictures the output can belong to an earlier input, so time and type are read
        // from got, not from pic.
        cp.pts = got.i_pts;
        cp.idr = got.i_type == X264_TYPE_IDR;
        cp.slice = (got.i_type == X264_TYPE_IDR || got.i_type == X264_TYPE_I) ? AL_SLICE_I
                   : (got.i_type == X264_TYPE_P)                               ? AL_SLICE_P
                                                                               : AL_SLICE_B;
        // The field holds the QP plus one, with 0 for no value; that case is reported as QP 0.
        cp.qp = got.i_qpplus1 > 0 ? got.i_qpplus1 - 1 : 0;
        for (int i = 0; i < count; ++i) {
            coded_nal n;
            n.type = nals[i].i_type;
            // The payload memory belongs to x264 and is reused by later calls, so the bytes are
            // copied out.
            n.bytes.assign(nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
            cp.nals.push_back(std::move(n));
        }
        out.push_back(std::move(cp));
        return true;
    }

    int delayed() const override { return enc_ ? x264_encoder_delayed_frames(enc_) : 0; }

    // Types by position, set by the channel through set_gop.
    void set_gop(int gop, int freq_idr) {
        gop_ = std::max(gop, 1);
        freq_idr_ = freq_idr;
    }

private:
    int forced_type(int64_t index) const {
        if (index % gop_ != 0) return X264_TYPE_AUTO;
        int64_t g = index / gop_;
        bool idr = index == 0 || (freq_idr_ > 0 && g % freq_idr_ == 0);
        return idr ? X264_TYPE_IDR : X264_TYPE_I;
    }

    x264_t* enc_ = nullptr;
    int csp_ = X264_CSP_NV12;
    int depth_ = 8;
    int gop_ = 30;
    int freq_idr_ = 1;
};

}  // namespace

std::unique_ptr<codec_engine> make_x264_engine(const AL_TEncChanParam& c, std::string& error) {
    auto e = std::make_unique<x264_engine>();
    e->set_gop(AL_IsIntraProfile(c.eProfile) ? 1 : c.tGopParam.uGopLength, static_cast<int>(c.tGopParam.uFreqIDR));
    if (!e->open(c, error)) return nullptr;
    return e;
}

}  // namespace vcu_sim
