#include "media/encode_pipeline.h"

#include "core/config_records.h"
#include "media/capture_worker.h"
#include "media/frame_queue.h"
#include "media/video_pipeline.h"

void run_encode_pipeline(std::atomic<bool>* running) {
    link_sdi_pipeline(config_stream(0), config_stream(1));
    // The flag was set by run_pipeline, which may already have cleared it for
    // a restart asked during the pass's set-up: it is not set again here.
    xilinx_encode_thread main_stream(0), sub_stream(1);
    main_stream.start(true);
    sub_stream.start(true);
    dispatch_frames(running);
    main_stream.stop();
    sub_stream.stop();
}
