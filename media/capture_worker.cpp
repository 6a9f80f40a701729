/*
 * Captures and encodes one video stream on a worker thread and starts over when a run ends.
 * run_capture() builds the encoder and capture device, steps the device until told to stop or a
 * step fails, and takes everything down. The thread class calls such a function in a loop and
 * answers its result with a pipeline restart request, a wait for stop, or a delayed retry. Thread
 * and owner share a reference-counted state whose lock and condition variable carry the stop
 * request and the report that the worker has ended.
 */
#include "media/capture_worker.h"

#include <stdio.h>

#include <string>

#include "core/config_records.h"
#include "core/pipeline.h"
#include "core/runtime_stats.h"
#include "media/encode_pipeline.h"
#include "media/encoder_settings.h"
#include "media/encoder_sink.h"
#include "media/nosignal_picture.h"
#include "media/v4l2_device.h"
#include "media/video_pipeline.h"
#include "outputs/record_time_name.h"

namespace {

constexpr int capture_buffers = 8;
constexpr int frames_per_rate_report = 500;

}  // namespace

int physical_input_index(int stream) {
    // When stream 0 takes input 1 and stream 1 takes input 0, the device numbers are swapped, so
    // each stream opens the node matching its input. Any other combination uses the stream number
    // itself.
    if ((stream == 0 || stream == 1) && config_stream(0).venc_input == 1 && config_stream(1).venc_input == 0)
        return stream ^ 1;
    return stream;
}

capture_result run_capture(int s, const std::atomic<bool>& running) {
    stream_config& video = config_stream(s);
    // A stream that normalization switched off is not captured.
    if (!video.venc_enable) return capture_result::disabled;

    int node = physical_input_index(s);
    std::string path = "/dev/video" + std::to_string(node);
    group_config& group = config_group();
    uint32_t input = video.venc_input;
    bool signal = input == 1 ? group.sdi_locked != 0 : group.hdmi_locked != 0;
    // The stop flag is tested on both sides of making the no-signal file, so a stop request ends
    // the run before any encoder is set up.
    if (!running.load()) return capture_result::ended;
    if (!signal) make_nosignal_file(path, video);
    if (!running.load()) return capture_result::ended;

    int width = static_cast<int>(video.venc_width.load());
    int height = static_cast<int>(video.venc_height.load());
    int rate = static_cast<int>(video.venc_framerate.load());
    printf("run %d %d x %d @ %d %s at %s\n", s, width, height, rate, input == 1 ? "sdi" : "hdmi",
           record_time_name().c_str());
    configure_video_pipeline(node, group.capture(input), video);

    vcu_context context;
    if (context.create() != 0) return capture_result::setup_failed;
    AL_TEncSettings settings;
    build_encoder_settings(settings, video);
    if (check_encoder_settings(settings, video) != 0) return capture_result::setup_failed;

    auto sink = std::make_unique<EncoderSink>();
    auto device = std::make_unique<v4l2_device>();
    v4l2_device* capture = device.get();
    // The sink hands pictures back through a raw device pointer, so this function must be cleared
    // before the device is destroyed.
    sink->set_release([capture](const AL_TBuffer* picture) { capture->release_buffer(picture); });
    // Teardown order: nothing calls back into the device once the release
    // function is gone; the channel goes before the pictures it may hold, the
    // allocator last.
    auto teardown = [&] {
        sink->set_release(EncoderSink::release_fn());
        sink.reset();
        device.reset();
        context.destroy();
    };
    if (sink->init(s, static_cast<int>(video.venc_codec.load()), settings, context.scheduler, context.allocator) != 0) {
        teardown();
        return capture_result::setup_failed;
    }

    device->configure(path, width, height, encoder_fourcc(video), rate);
    device->allocator = context.allocator;
    device->buffer_count = capture_buffers;
    device->sink = sink.get();
    // The device is started only if its init returned 0; either failure takes the same way out.
    if (device->init(!signal) != 0 || device->start() != 0) {
        printf("stream %d: capture device %s could not be started\n", s, path.c_str());
        teardown();
        return capture_result::setup_failed;
    }

    auto start = std::chrono::steady_clock::now();
    int counted = 0;
    while (running.load() && device->capture_step() >= 0) {
        if (++counted % frames_per_rate_report != 0) continue;
        auto now = std::chrono::steady_clock::now();
        // With no time elapsed the report is skipped and the count goes on, so the next attempt
        // comes at 1000 frames.
        if (now == start) continue;
        double us = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
        // Frames per microsecond times a million gives frames per second: 500 frames in 10000000
        // µs report 50. An interval that rounds down to 0 µs reports 0 instead of dividing by
        // zero.
        stats_frame_interval(s, us > 0 ? counted / us * 1000000.0 : 0.0);
        counted = 0;
        start = std::chrono::steady_clock::now();
    }
    // Reporting 0 keeps the last measured rate from standing after capture has ended.
    stats_frame_interval(s, 0);
    device->stop();
    teardown();
    return capture_result::ended;
}

// A backoff passed in can be shared, so its failure record may outlive this object; a null one is
// replaced by a private one.
xilinx_encode_thread::xilinx_encode_thread(int stream, capture_function capture, std::chrono::milliseconds join_limit,
                                           std::shared_ptr<setup_backoff> backoff, worker_clock clock)
    : stream_(stream),
      capture_(std::move(capture)),
      join_limit_(join_limit),
      backoff_(backoff ? std::move(backoff) : std::make_shared<setup_backoff>()),
      clock_(std::move(clock)) {}

xilinx_encode_thread::~xilinx_encode_thread() { stop(); }

void xilinx_encode_thread::start(bool on) {
    if (!on) {
        stop();
        return;
    }
    if (thread_) stop();
    // Each start gets a fresh state. A worker given up earlier keeps its own, whose running flag
    // stays false, so a new start cannot revive it.
    state_ = std::make_shared<state>();
    state_->stream = stream_;
    state_->capture = capture_;
    state_->backoff = backoff_;
    state_->clock = clock_;
    state_->running.store(true);
    // The worker holds its own reference and uses no member of this object, so it can go on after
    // being detached even if the object is gone.
    std::shared_ptr<state> s = state_;
    thread_ = std::make_shared<std::thread>([s] { loop(s); });
}

void xilinx_encode_thread::stop() {
    if (!state_) return;
    std::shared_ptr<state> s = state_;
    {
        // Clearing the flag under the lock prevents a lost wake-up: a worker cannot test the flag,
        // miss the notification and then go to sleep.
        std::lock_guard<std::mutex> g(s->lock);
        s->running.store(false);
    }
    s->changed.notify_all();
    if (thread_) {
        std::unique_lock<std::mutex> g(s->lock);
        // std::thread has no timed join, so the worker's own ended flag is awaited for up to
        // join_limit_.
        bool ended = s->changed.wait_for(g, join_limit_, [&] { return s->ended; });
        if (ended) {
            g.unlock();
            thread_->join();
        } else {
            // Set under the lock that loop() takes after each capture, so a late worker sees it
            // before it reports or requests anything.
            s->abandoned = true;
            g.unlock();
            puts("v4l2_device_thread is running");
            thread_->detach();
        }
        thread_.reset();
    }
    state_.reset();
}

void xilinx_encode_thread::loop(std::shared_ptr<state> s) {
    auto now = [&] { return s->clock.now ? s->clock.now() : std::chrono::steady_clock::now(); };
    while (s->running.load()) {
        const auto began = now();
        // Capture runs without the lock, so stop() can set the flag while a capture call is still
        // busy.
        capture_result r = s->capture(s->stream, s->running);
        const auto ran = now() - began;
        std::unique_lock<std::mutex> g(s->lock);
        // A worker given up by stop() belongs to a finished pass: its
        // request would end the next one, and its stream's record belongs to
        // the worker of that pass.
        if (s->abandoned) break;
        switch (r) {
            case capture_result::ended:
                // The run's duration goes to the backoff, then the restart is requested; the pause
                // of 1 s keeps the worker from capturing again at once.
                s->backoff->ran(ran);
                request_pipeline_restart();
                pause(*s, g, std::chrono::seconds(1));
                break;
            case capture_result::disabled:
                // A disabled stream sleeps until stop(); a changed setting alone does not wake it,
                // so a new start is needed.
                s->changed.wait(g, [&] { return !s->running.load(); });
                break;
            case capture_result::setup_failed:
                retry_later(*s, g);
                break;
        }
    }
    // The lock taken in the loop body is released on leaving it, even by break, so taking it again
    // here cannot deadlock.
    std::lock_guard<std::mutex> g(s->lock);
    s->ended = true;
    s->changed.notify_all();
}

// Called with the lock held and returns with it held; pause() lets go of it during the wait.
void xilinx_encode_thread::retry_later(state& s, std::unique_lock<std::mutex>& held) {
    // A set-up cut short by the end of the pass is no failure of the stream.
    if (!s.running.load()) return;
    const std::chrono::seconds wait = s.backoff->failed();
    printf("stream %d: set-up failed (attempt %d), next attempt in %d s\n", s.stream, s.backoff->failures(),
           static_cast<int>(wait.count()));
    pause(s, held, wait);
}

void xilinx_encode_thread::pause(state& s, std::unique_lock<std::mutex>& held, std::chrono::seconds wait) {
    if (s.clock.pause) {
        // A supplied pause function knows nothing of the lock, so it is released around the call
        // to let stop() in. The condition variable in the other branch does this itself and wakes
        // early when running turns false.
        held.unlock();
        s.clock.pause(wait, s.running);
        held.lock();
    } else {
        s.changed.wait_for(held, wait, [&] { return !s.running.load(); });
    }
}
