// HEVC channels of the stand-in encoder on libx265 (8- and 10-bit builds).
#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <x265.h>
}

#include "platform/thread_names.h"
#include "platform/vcu/codec_engine.h"

namespace vcu_sim {
namespace {

constexpr int k_nal_idr_w_radl = 19;
constexpr int k_nal_idr_n_lp = 20;

// Wraps one libx265 encoder, reached through the function table for its bit depth. open sets up
// the parameters, the encoder and one reusable input picture; encode fills that picture through
// to_planar, forces its type and copies the resulting NAL units out. Null calls drain the encoder.
class x265_engine : public codec_engine {
public:
    ~x265_engine() override {
        // Without a function table nothing was allocated. Otherwise open may have stopped at a
        // later step, so each object is tested, and the encoder is closed before its picture and
        // parameters are freed.
        if (api_) {
            if (enc_) api_->encoder_close(enc_);
            if (pic_) api_->picture_free(pic_);
            if (param_) api_->param_free(param_);
        }
    }

    bool open(const AL_TEncChanParam& c, std::string& error) {
        depth_ = std::max(c.uLumaBitDepth, c.uChromaBitDepth);
        // x265 is built per bit depth, and this returns the functions of the matching build.
        // Everything allocated through the table must also be freed through it.
        api_ = x265_api_get(depth_);
        if (!api_) {
            error = "x265 has no " + std::to_string(depth_) + "-bit build";
            return false;
        }
        bool intra = AL_IsIntraProfile(c.eProfile);
        bool with_b = c.tGopParam.uNumB > 0 && !intra;
        param_ = api_->param_alloc();
        if (!param_ || api_->param_default_preset(param_, "ultrafast", with_b ? nullptr : "zerolatency") < 0) {
            error = "x265 preset";
            return false;
        }
        x265_param* p = param_;
        chroma_ = c.eChromaMode;
        p->internalCsp = chroma_ == AL_CHROMA_MONO ? X265_CSP_I400
                         : chroma_ == AL_CHROMA_4_2_2 ? X265_CSP_I422
                                                      : X265_CSP_I420;
        p->sourceWidth = c.uEncWidth;
        p->sourceHeight = c.uEncHeight;
        // As on the AVC side, 30 with a clock ratio of 1001 gives 30000/1001, about 29.97 pictures
        // per second.
        p->fpsNum = static_cast<uint32_t>(c.tRCParam.uFrameRate) * 1000;
        p->fpsDenom = c.tRCParam.uClkRatio ? c.tRCParam.uClkRatio : 1000;
        p->logLevel = X265_LOG_ERROR;
        p->bRepeatHeaders = 1;
        p->bAnnexB = 1;
        p->bEmitInfoSEI = 0;
        p->bEmitIDRRecoverySEI = 0;
        p->bEnableAccessUnitDelimiters = 0;
        p->bOpenGOP = 0;
        p->radl = 0;
        p->scenecutThreshold = 0;
        p->bIntraRefresh = 0;
        // At least 1, because forced_type divides by it. A GOP of 1 forces each picture of an
        // intra profile.
        gop_ = intra ? 1 : std::max<int>(c.tGopParam.uGopLength, 1);
        freq_idr_ = static_cast<int>(c.tGopParam.uFreqIDR);
        // Key pictures are forced per picture; the codec's own interval only
        // backs that up.
        int key = freq_idr_ > 0 ? gop_ * freq_idr_ : 1 << 30;
        // A GOP of 30 with every second one starting with an IDR gives 60, the same spacing that
        // forced_type produces. Without periodic IDR pictures the interval is made so long that it
        // does not come into play.
        p->keyframeMax = key;
        p->keyframeMin = std::min(key, gop_);
        p->bframes = with_b ? c.tGopParam.uNumB : 0;
        p->bFrameAdaptive = 0;
        p->bBPyramid = with_b && c.tGopParam.eMode == AL_GOP_MODE_PYRAMIDAL ? 1 : 0;
        threads_ = std::to_string(codec_threads(c));
        // The parameters keep only this pointer, so the text lives in a member instead of a local
        // string.
        p->numaPools = threads_.c_str();
        // Few source pictures held: one frame thread, the shortest lookahead.
        p->frameNumThreads = 1;
        // x265 wants a lookahead longer than its run of B pictures, so 2 of them need a depth of
        // 3. Without B pictures none is needed and output is not delayed by it.
        p->lookaheadDepth = with_b ? p->bframes + 1 : 0;
        p->bEnableWavefront = 1;
        p->rc.cuTree = 0;
        p->bEnableWavefront = 1;
        if (c.uLevel) p->levelIdc = c.uLevel;
        const AL_TRCParam& rc = c.tRCParam;
        int qp_offset = 6 * (depth_ - 8);
        if (rc.eRCMode == AL_RC_CONST_QP) {
            p->rc.rateControlMode = X265_RC_CQP;
            p->rc.qp = rc.iInitialQP >= 0 ? rc.iInitialQP : 30;
        } else {
            int kbps = static_cast<int>(std::max<uint32_t>(rc.uTargetBitRate / 1000, 10));
            // The peak is the target itself for constant bit rate, and otherwise never below the
            // target.
            int max_kbps = rc.eRCMode == AL_RC_CBR ? kbps : static_cast<int>(std::max<uint32_t>(rc.uMaxBitRate / 1000, kbps));
            p->rc.rateControlMode = X265_RC_ABR;
            p->rc.bitrate = kbps;
            p->rc.vbvMaxBitrate = max_kbps;
            // In kbit, so the buffer holds one second at the peak rate.
            p->rc.vbvBufferSize = max_kbps;
        }
        p->rc.qpMin = std::max(0, rc.iMinQP + qp_offset);
        p->rc.qpMax = std::max(p->rc.qpMin, rc.iMaxQP + qp_offset);
        // x265 writes the range and colour values into the stream only when the matching present
        // flags are set.
        p->vui.bEnableVideoSignalTypePresentFlag = 1;
        p->vui.videoFormat = 5;
        p->vui.bEnableVideoFullRangeFlag = c.bVideoFullRange ? 1 : 0;
        p->vui.bEnableColorDescriptionPresentFlag = 1;
        AL_GetColourCodes(c.eColourDescription, &p->vui.colorPrimaries, &p->vui.transferCharacteristics,
                          &p->vui.matrixCoeffs);
        const char* profile = nullptr;
        if (chroma_ == AL_CHROMA_4_2_0) profile = intra ? (depth_ > 8 ? "main10-intra" : "main-intra")
                                                        : (depth_ > 8 ? "main10" : "main");
        else if (chroma_ == AL_CHROMA_4_2_2 && depth_ > 8) profile = intra ? "main422-10-intra" : "main422-10";
        // 4:0:0 and 8-bit 4:2:2: x265 signals the range-extension profile by itself.
        if (profile && api_->param_apply_profile(p, profile) < 0) {
            error = std::string("x265 profile ") + profile;
            return false;
        }
        // The snapshot must precede encoder_open, so that the threads it starts can be told from
        // the earlier ones.
        const std::set<int> before = thread_ids();
        enc_ = api_->encoder_open(p);
        name_threads_since(before, "x265_");
        if (!enc_) {
            error = "x265 encoder_open";
            return false;
        }
        pic_ = api_->picture_alloc();
        // Fills the picture with defaults that suit the parameters; to_planar and encode later
        // replace the fields that change per picture.
        api_->picture_init(p, pic_);
        return true;
    }

    bool encode(const source_picture* pic, std::vector<coded_picture>& out) override {
        x265_nal* nals = nullptr;
        uint32_t count = 0;
        x265_picture got;
        api_->picture_init(param_, &got);
        int r;
        if (pic) {
            // Must run before encoder_encode, since it points pic_ at the planes of this source
            // picture.
            to_planar(*pic);
            pic_->pts = pic->pts;
            pic_->sliceType = forced_type(pic->pts);
            r = api_->encoder_encode(enc_, &nals, &count, pic_, &got);
        } else {
            r = api_->encoder_encode(enc_, &nals, &count, nullptr, &got);
        }
        if (r < 0) return false;
        // No output is not an error. After a fed picture it means that x265 is holding it; after a
        // null call it means that nothing is left, and only then does delayed() go to 0.
        if (r == 0 || count == 0) {
            drained_ = pic == nullptr;
            return true;
        }
        coded_picture cp;
        // Time and type come from got because, with B pictures, the output can belong to an
        // earlier input than pic.
        cp.pts = got.pts;
        cp.idr = got.sliceType == X265_TYPE_IDR;
        cp.slice = IS_X265_TYPE_I(got.sliceType) ? AL_SLICE_I : got.sliceType == X265_TYPE_P ? AL_SLICE_P : AL_SLICE_B;
        cp.qp = static_cast<int>(got.frameData.qp);
        for (uint32_t i = 0; i < count; ++i) {
            coded_nal n;
            n.type = static_cast<int>(nals[i].type);
            // x265 owns the payload memory and reuses it, so the bytes are copied out.
            n.bytes.assign(nals[i].payload, nals[i].payload + nals[i].sizeBytes);
            // No picture leads an IDR here (closed GOP, no RADL pictures), so
            // its NAL type is IDR_N_LP; the slice syntax of both types is the same.
            if (n.type == k_nal_idr_w_radl) {
                size_t h = start_code_length(n.bytes);
                // When no start code is found, h equals the size, and the unit is passed on
                // unchanged.
                if (h < n.bytes.size()) {
                    // The type sits in bits 1 to 6 of the first header byte. The mask 0x81 keeps
                    // the two bits around it, so 0x26 (type 19) becomes 0x28 (type 20).
                    n.bytes[h] = static_cast<uint8_t>((n.bytes[h] & 0x81) | (k_nal_idr_n_lp << 1));
                    n.type = k_nal_idr_n_lp;
                }
            }
            cp.nals.push_back(std::move(n));
        }
        out.push_back(std::move(cp));
        return true;
    }

    // x265 does not tell how many pictures it holds: until a drain call
    // gives nothing back, assume some.
    int delayed() const override { return drained_ ? 0 : 1; }

private:
    // Gives the offset of the first NAL header byte: 4 after 00 00 00 01 and 3 after 00 00 01. If
    // the leading zeros are not followed by a 1, the result is the full size.
    static size_t start_code_length(const std::vector<uint8_t>& b) {
        size_t i = 0;
        while (i < b.size() && b[i] == 0) ++i;
        return i < b.size() && b[i] == 1 ? i + 1 : b.size();
    }

    // The index counts pictures from 0. With gop_ 30 and freq_idr_ 2, pictures 0 and 60 are IDR,
    // 30 is a plain I, and 31 is left to x265. With freq_idr_ 0 only picture 0 is IDR.
    int forced_type(int64_t index) const {
        if (index % gop_ != 0) return X265_TYPE_AUTO;
        int64_t g = index / gop_;
        bool idr = index == 0 || (freq_idr_ > 0 && g % freq_idr_ == 0);
        return idr ? X265_TYPE_IDR : X265_TYPE_I;
    }

    // x265 takes planar chroma: split the interleaved plane of the
    // semi-planar formats.
    void to_planar(const source_picture& s) {
        // Above 8 bits each sample takes two bytes.
        int bytes = depth_ > 8 ? 2 : 1;
        pic_->bitDepth = depth_;
        pic_->colorSpace = param_->internalCsp;
        // Luma is not copied here: x265 reads it straight from the source, which must stay valid
        // during the encode call. The const_cast is needed only because the x265 field is not
        // const.
        pic_->planes[0] = const_cast<void*>(s.plane[0]);
        pic_->stride[0] = s.stride[0];
        // Monochrome has no second plane to split.
        if (chroma_ == AL_CHROMA_MONO) return;
        int cw = s.width / 2;
        // 4:2:0 halves the chroma rows, while 4:2:2 keeps one for each luma row.
        int ch = chroma_ == AL_CHROMA_4_2_0 ? s.height / 2 : s.height;
        size_t plane = static_cast<size_t>(cw) * ch * bytes;
        // The buffers only grow and are reused from picture to picture. A 10-bit 1920x1080 picture
        // in 4:2:0 needs 960 x 540 x 2 = 1,036,800 bytes in each.
        if (u_.size() < plane) {
            u_.resize(plane);
            v_.resize(plane);
        }
        for (int y = 0; y < ch; ++y) {
            const uint8_t* row = static_cast<const uint8_t*>(s.plane[1]) + static_cast<size_t>(y) * s.stride[1];
            if (bytes == 1) {
                uint8_t* u = u_.data() + static_cast<size_t>(y) * cw;
                uint8_t* v = v_.data() + static_cast<size_t>(y) * cw;
                for (int x = 0; x < cw; ++x) {
                    u[x] = row[2 * x];
                    v[x] = row[2 * x + 1];
                }
            } else {
                const uint16_t* r16 = reinterpret_cast<const uint16_t*>(row);
                // The cast comes before the row offset, so y * cw counts 16-bit samples here, not
                // bytes.
                uint16_t* u = reinterpret_cast<uint16_t*>(u_.data()) + static_cast<size_t>(y) * cw;
                uint16_t* v = reinterpret_cast<uint16_t*>(v_.data()) + static_cast<size_t>(y) * cw;
                for (int x = 0; x < cw; ++x) {
                    u[x] = r16[2 * x];
                    v[x] = r16[2 * x + 1];
                }
            }
        }
        pic_->planes[1] = u_.data();
        pic_->planes[2] = v_.data();
        // The split planes are packed without padding, and x265 takes strides in bytes: 960
        // samples of 10 bits give 1920.
        pic_->stride[1] = pic_->stride[2] = cw * bytes;
    }

    const x265_api* api_ = nullptr;
    // Kept after open because encode initialises its output picture from it and to_planar reads
    // the colour format.
    x265_param* param_ = nullptr;
    x265_encoder* enc_ = nullptr;
    x265_picture* pic_ = nullptr;
    std::string threads_;
    AL_EChromaMode chroma_ = AL_CHROMA_4_2_0;
    int depth_ = 8;
    int gop_ = 30;
    int freq_idr_ = 1;
    // Starts false, so delayed() reports 1 even before the first picture; a single null call
    // settles it.
    bool drained_ = false;
    // pic_ points into these after to_planar, so they must not be resized until the encode call
    // has returned.
    std::vector<uint8_t> u_, v_;
};

}  // namespace

std::unique_ptr<codec_engine> make_x265_engine(const AL_TEncChanParam& c, std::string& error) {
    auto e = std::make_unique<x265_engine>();
    // When open fails, the destructor frees whatever was already set up, and the caller gets null
    // with the reason in error.
    if (!e->open(c, error)) return nullptr;
    return e;
}

}  // namespace vcu_sim
