#include "media/encode_pipeline.h"

#include "core/config_records.h"
#include "media/capture_worker.h"
#include "media/frame_queue.h"
#include "media/video_pipeline.h"

void run_encode_pipeline(std::atomic<bool>* running) {
    link_sdi_pipeline(config_stream(0), config_stream(1));
    // The flag was set by run_pipeline, which may already have cleared it for
    // a restart asked during the pass's set-up: it is not set again here.
    // A stream's set-up failures count on across passes: a pass that another
    // stream's restart ended does not make it retry at the fastest rate again.
    static const std::shared_ptr<setup_backoff> backoff[2] = {std::make_shared<setup_backoff>(),
                                                              std::make_shared<setup_backoff>()};
    const std::chrono::milliseconds join_limit = std::chrono::seconds(5);
    xilinx_encode_thread main_stream(0, run_capture, join_limit, backoff[0]);
    xilinx_encode_thread sub_stream(1, run_capture, join_limit, backoff[1]);
    main_stream.start(true);
    sub_stream.start(true);
    dispatch_frames(running);
    main_stream.stop();
    sub_stream.stop();
}
