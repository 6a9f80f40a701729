// Media capture and encoding that is not built yet.
#include <time.h>

#include "core/placeholder.h"
#include "media/audio_capture.h"
#include "media/audio_encoders.h"
#include "media/encode_pipeline.h"
#include "media/frame_queue.h"
#include "media/g711.h"
#include "media/input_monitors.h"
#include "media/osd_devices.h"

void run_encode_pipeline(std::atomic<bool>* running) {
    placeholder("run_encode_pipeline");
    // Nothing to capture yet: wait for the restart request without spinning.
    while (running->load()) {
        struct timespec t = {0, 20 * 1000 * 1000};
        nanosleep(&t, nullptr);
    }
}
void start_dma_audio_obtainer() { placeholder("start_dma_audio_obtainer"); }
void open_audio_encoders() { placeholder("open_audio_encoders"); }
void reset_audio_encoders() { placeholder("reset_audio_encoders"); }
void g711_init() { placeholder("g711_init"); }
void start_it66021_monitor() { placeholder("start_it66021_monitor"); }
void start_uhdsdi_monitor() { placeholder("start_uhdsdi_monitor"); }
void osd_reopen_devices(bool) { placeholder("osd_reopen_devices"); }
void osd_init_static_areas() { placeholder("osd_init_static_areas"); }
int64_t audio_clock_us() {
    placeholder("audio_clock_us");
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}
