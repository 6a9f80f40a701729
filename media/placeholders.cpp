// Media capture and encoding that is not built yet.
#include <time.h>

#include "core/placeholder.h"
#include "media/audio_encoders.h"
#include "media/g711.h"
#include "media/input_monitors.h"
#include "media/nosignal_picture.h"
#include "media/osd_devices.h"
#include "media/video_pipeline.h"
#include "platform/vcu/al_pixmap.h"

void open_audio_encoders() { placeholder("open_audio_encoders"); }
void reset_audio_encoders() { placeholder("reset_audio_encoders"); }
void g711_init() { placeholder("g711_init"); }
void start_it66021_monitor() { placeholder("start_it66021_monitor"); }
void start_uhdsdi_monitor() { placeholder("start_uhdsdi_monitor"); }
void osd_reopen_devices(bool) { placeholder("osd_reopen_devices"); }
void osd_init_static_areas() { placeholder("osd_init_static_areas"); }
// Audio encoders: nothing encodes the PCM blocks yet.
void fanout_audio_input(const tuft::shared_buffer&) { placeholder("fanout_audio_input"); }
int audio_encoder_extradata(int, int, uint8_t*, int*) {
    placeholder("audio_encoder_extradata");
    return -1;
}
void osd_refresh_clock() { placeholder("osd_refresh_clock"); }

// Video pipeline set-up: the chains keep whatever format they have.
void configure_video_pipeline(int, const capture_config&, const stream_config&) {
    placeholder("configure_video_pipeline");
}
int link_sdi_pipeline(const stream_config&, const stream_config&) {
    placeholder("link_sdi_pipeline");
    return 0;
}
const char* media_bus_code_name(uint32_t fourcc) {
    placeholder("media_bus_code_name");
    return AL_FourCCName(fourcc);
}
// No-signal picture: the capture device encodes its first buffer as it is.
void make_nosignal_file(const std::string&, const stream_config&) { placeholder("make_nosignal_file"); }
