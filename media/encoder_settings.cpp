/*
 * Turns a stream's stored video settings into the settings structure of the VCU encoder library
 * and checks the result. build_encoder_settings fills channel 0 step by step, with
 * set_chroma_from_fourcc choosing picture format and profile; check_encoder_settings then lets the
 * library validate the structure and compares the resulting picture format with the wanted one.
 * Both sides get that format from encoder_fourcc, so a stored format that the codec cannot code is
 * replaced in the same way in both. A small table of formats drives these choices and the
 * descriptive text.
 */
#include "media/encoder_settings.h"

#include <stdio.h>

#include <algorithm>

#include "media/media_bus_code.h"
#include "media/profile_names.h"

namespace {

struct fourcc_format {
    uint32_t fourcc;
    AL_EChromaMode chroma;
    uint8_t depth;
    bool h264;  // H.264 codes it (it has no 4:0:0 profile here)
    const char* text;
};

const fourcc_format k_formats[] = {
    {FOURCC_NV12, AL_CHROMA_4_2_0, 8, true, "4:2:0 8bit"},  {FOURCC_XV15, AL_CHROMA_4_2_0, 10, true, "4:2:0 10bit"},
    {FOURCC_NV16, AL_CHROMA_4_2_2, 8, true, "4:2:2 8bit"},  {FOURCC_XV20, AL_CHROMA_4_2_2, 10, true, "4:2:2 10bit"},
    {FOURCC_Y800, AL_CHROMA_MONO, 8, false, "4:0:0 8bit"},  {FOURCC_XV10, AL_CHROMA_MONO, 10, false, "4:0:0 10bit"},
};

// The result points into the constant table, so it stays valid; null means that the format is not
// one of the six listed.
const fourcc_format* find_format(uint32_t fourcc) {
    for (const auto& f : k_formats)
        if (f.fourcc == fourcc) return &f;
    return nullptr;
}

// A codec value other than JPEG and H.264 accepts each row of the table, including the 4:0:0 ones.
bool codec_codes(uint32_t codec, const fourcc_format& f) {
    if (codec == video_codec_jpeg) return f.fourcc == FOURCC_NV12;  // baseline pictures are 4:2:0 8-bit
    if (codec == video_codec_h264) return f.h264;
    return true;
}

// A crop position and size on one axis: the position rounded down to
// `position_step` (0 when at or past the end), the size rounded down to 8
// and kept inside the room after the position.
void crop_axis(uint32_t position, uint32_t size, uint32_t whole, uint32_t position_step, uint32_t& out_position,
               uint32_t& out_size) {
    // With position 100, step 32 and whole 1920, p becomes 96 and the room 1824; a size of 1900 is
    // first rounded to 1896, does not fit, and ends as 1824.
    uint32_t p = position / position_step * position_step;
    uint32_t room = whole;
    if (p < whole) {
        room = whole - p;
    } else {
        // A position outside the picture drops back to the start, and the room is then the whole
        // axis.
        p = 0;
    }
    uint32_t s = size / 8 * 8;
    // A size below 8 rounds to 0 and means "as much as fits", so a crop that is enabled without a
    // size still gives a usable picture.
    if (s == 0 || s > room) s = room / 8 * 8;
    out_position = p;
    out_size = s;
}

}  // namespace

uint32_t encoder_fourcc(const stream_config& video, bool report) {
    const uint32_t fourcc = video.venc_fourcc;
    const uint32_t codec = video.venc_codec;
    const fourcc_format* f = find_format(fourcc);
    // Both conditions are needed: NV16 is in the table, yet a JPEG stream cannot use it and gets
    // NV12.
    if (f && codec_codes(codec, *f)) return fourcc;
    if (report) printf("venc_fourcc 0x%08x is not usable for codec %u: using 4:2:0 8bit\n", fourcc, codec);
    return FOURCC_NV12;
}

void set_chroma_from_fourcc(AL_TEncSettings& settings, const stream_config& video) {
    AL_TEncChanParam& c = settings.tChParam[0];
    uint32_t codec = video.venc_codec;
    // encoder_fourcc returns a format from the table, so the row matches the format that
    // check_encoder_settings asks for later.
    const fourcc_format* f = find_format(encoder_fourcc(video));
    bool known_codec = codec == video_codec_h264 || codec == video_codec_h265;
    if (f && known_codec && (codec == video_codec_h265 || f->h264)) {
        c.eChromaMode = f->chroma;
        c.uLumaBitDepth = f->depth;
        c.uChromaBitDepth = f->depth;
        c.uSrcBitDepth = f->depth;
    } else {
        // JPEG comes here: chroma mode and bit depths stay as the library defaults set them, and
        // the source depth follows the deeper of luma and chroma.
        c.uSrcBitDepth = std::max(c.uLumaBitDepth, c.uChromaBitDepth);
    }

    // The profile must belong to the codec that the stream is labelled
    // with, or the outputs would carry bytes of the other codec.
    AL_EProfile profile = video.venc_profile;
    AL_ECodec family = AL_GetProfileCodec(profile);
    if (codec == video_codec_h264 && family != AL_CODEC_AVC) {
        printf("venc_profile 0x%08x is not an H.264 profile: using H.264 High\n", profile);
        profile = AL_PROFILE_AVC_HIGH;
    } else if (codec == video_codec_h265 && family != AL_CODEC_HEVC) {
        printf("venc_profile 0x%08x is not an H.265 profile: using H.265 Main\n", profile);
        profile = AL_PROFILE_HEVC_MAIN;
    } else if (codec == video_codec_jpeg) {
        profile = AL_PROFILE_JPEG;  // the option lists offer no JPEG profile
    }
    c.eProfile = profile;
}

void build_encoder_settings(AL_TEncSettings& settings, const stream_config& video) {
    const system_config& sys = config_system();
    // The defaults are written first because they fill the whole structure; called later, they
    // would wipe out the values set below.
    AL_Settings_SetDefaults(&settings);
    AL_TEncChanParam& c = settings.tChParam[0];
    set_chroma_from_fourcc(settings, video);

    uint32_t width = video.venc_width, height = video.venc_height;
    c.uSrcWidth = static_cast<uint16_t>(width);
    c.uSrcHeight = static_cast<uint16_t>(height);

    if (video.venc_crop_enable) {
        c.tCrop.bEnable = true;
        // Horizontal positions move in steps of 32 and vertical ones in steps of 2, so y = 541
        // becomes 540. The size of each axis is limited by the source size set above.
        crop_axis(video.venc_crop_x, video.venc_crop_width, width, 32, c.tCrop.uX, c.tCrop.uWidth);
        crop_axis(video.venc_crop_y, video.venc_crop_height, height, 2, c.tCrop.uY, c.tCrop.uHeight);
    }

    // Mode 0 takes its QP window from the system-wide settings, any other mode from the stream
    // itself.
    if (video.venc_rc_mode == 0) {
        c.tRCParam.eRCMode = AL_RC_CBR;
        c.tRCParam.iMinQP = static_cast<int16_t>(sys.min_qp.load());
        c.tRCParam.iMaxQP = static_cast<int16_t>(sys.max_qp.load());
    } else {
        c.tRCParam.eRCMode = AL_RC_VBR;
        c.tRCParam.iMinQP = static_cast<int16_t>(video.venc_min_qp.load());
        c.tRCParam.iMaxQP = static_cast<int16_t>(video.venc_max_qp.load());
    }
    c.tRCParam.uFrameRate = static_cast<uint16_t>(video.venc_framerate.load());
    // The stored rate is scaled by 1000, and the peak is one and a half times the target: 4000
    // gives 4000000 and 6000000.
    c.tRCParam.uTargetBitRate = video.venc_bitrate * 1000u;
    c.tRCParam.uMaxBitRate = video.venc_bitrate * 1500u;

    c.tGopParam.eMode = AL_GOP_MODE_LOW_DELAY_P;
    c.tGopParam.uGopLength = static_cast<uint16_t>(video.venc_gop.load());
    c.tGopParam.uFreqIDR = 1;

    // The encoded size follows the rounded crop, not the requested one, so both agree on a
    // multiple of 8.
    if (c.tCrop.bEnable) {
        c.uEncWidth = static_cast<uint16_t>(c.tCrop.uWidth);
        c.uEncHeight = static_cast<uint16_t>(c.tCrop.uHeight);
    } else {
        c.uEncWidth = c.uSrcWidth;
        c.uEncHeight = c.uSrcHeight;
    }

    // This call completes parameters from those already chosen, so profile, size, rate control and
    // GOP have to be in place before it.
    AL_Settings_SetDefaultParam(&settings);

    c.bVideoFullRange = sys.pc_tv == 0;
    // A gamut outside 0 to 4 leaves the colour description as the library calls above set it.
    switch (sys.color_gamut) {
        case 0: c.eColourDescription = AL_COLOUR_DESC_BT_601_PAL; break;
        case 1: c.eColourDescription = AL_COLOUR_DESC_BT_709; break;
        case 2: c.eColourDescription = AL_COLOUR_DESC_BT_2020; break;
        case 3: c.eColourDescription = AL_COLOUR_DESC_BT_601_NTSC; break;
        case 4: c.eColourDescription = AL_COLOUR_DESC_SMPTE_240M; break;
        default: break;
    }
}

int check_encoder_settings(AL_TEncSettings& settings, const stream_config& video) {
    int errors = AL_Settings_CheckValidity(&settings, stdout);
    if (errors != 0) {
        printf("AL_Settings_CheckValidity %d\n", errors);
        return -1;
    }
    // Reporting is switched on here alone, so a replaced format is printed once per check and not
    // while the settings are being built.
    uint32_t want = encoder_fourcc(video, true);
    int coherency = AL_Settings_CheckCoherency(&settings, want, stdout);
    // Only -1 is fatal; with another result the library may have adjusted the settings, and the
    // work goes on with the adjusted values.
    if (coherency == -1) {
        printf("Fatal coherency error in settings %d\n", coherency);
        return -1;
    }
    const AL_TEncChanParam& c = settings.tChParam[0];
    // The format is rebuilt from the settings after those adjustments. If the chroma mode had been
    // lowered from 4:2:2 to 4:2:0 at 8 bit, this would give NV12 against a wanted NV16, and the
    // capture chain would deliver pictures the encoder reads wrongly.
    AL_TPicFormat format{c.eChromaMode, c.uSrcBitDepth, AL_GetSrcStorageMode(c.eSrcMode), false};
    uint32_t have = AL_GetFourCC(format);
    if (have != want) {
        printf("FourCC error in settings %s != %s\n", media_bus_code_name(have), media_bus_code_name(want));
        return -1;
    }
    return 0;
}

const char* encoder_status_text(AL_ERR code) {
    switch (code) {
        case AL_SUCCESS: return "Success";
        case AL_WARN_LCU_OVERFLOW: return "Warning some LCU exceed the maximum allowed bits";
        case AL_WARN_NUM_SLICES_ADJUSTED: return "Warning num slices have been adjusted";
        case AL_ERR_NO_MEMORY: return "Memory shortage detected (DMA, embedded memory or virtual memory)";
        case AL_ERR_STREAM_OVERFLOW: return "Stream Error: Stream overflow";
        case AL_ERR_TOO_MANY_SLICES: return "Stream Error: Too many slices";
        case AL_ERR_WATCHDOG_TIMEOUT: return "Watchdog timeout";
        case AL_ERR_CHAN_CREATION_NO_CHANNEL_AVAILABLE: return "Channel creation failed, no channel available";
        case AL_ERR_CHAN_CREATION_RESOURCE_UNAVAILABLE:
            return "Channel creation failed, processing power of the available cores insufficient";
        case AL_ERR_CHAN_CREATION_LOAD_DISTRIBUTION:
            return "Channel creation failed, couldn't spread the load on enough cores";
        case AL_ERR_REQUEST_MALFORMED: return "Channel creation failed, request was malformed";
        default: return "Unknown error";
    }
}

// Parts that are not known are left out: a codec other than H.264 and H.265 gets no prefix, a null
// profile name is skipped, and an unlisted format ends the text after "Profile ".
std::string profile_description(const stream_config& video) {
    std::string text;
    if (video.venc_codec == video_codec_h264) text = "H.264/";
    else if (video.venc_codec == video_codec_h265) text = "H.265/";
    uint32_t profile = video.venc_profile;
    const char* name = profile_name(&profile);
    if (name) text += name;
    text += " Profile ";
    if (const fourcc_format* f = find_format(video.venc_fourcc)) text += f->text;
    return text;
}
