/*
 * Chooses a writer by output type, video codec and the audio-only flag, and hands it over
 * unopened: the caller owns it and opens it.
 */
#include "outputs/muxer_factory.h"

#include "outputs/enhanced_flv_muxer.h"
#include "outputs/ffmpeg_muxer.h"

std::unique_ptr<i_muxer> make_output_muxer(const muxer_config& config) {
    const bool flv = config.output_type == output_flv || config.output_type == output_rtmp;
    if (flv && config.video_codec == 265 && !config.audio_only) {
        ffmpeg_global_init();
        return std::unique_ptr<i_muxer>(new enhanced_flv_muxer());
    }
    return make_ffmpeg_muxer();
}
