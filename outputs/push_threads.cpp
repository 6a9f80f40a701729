// The RTMP (or RTSP) push, SRT caller and HLS upload threads of a stream: each drains
// its queue, which the main thread fills, and waits on the queue or the
// stream's stop signal when there is nothing to do.
#include <string>

#include "core/config_records.h"
#include "core/leds.h"
#include "core/thread_registry.h"
#include "outputs/muxer_manager.h"
#include "outputs/output_numbers.h"
#include "outputs/push_probe.h"
#include "outputs/push_seams.h"

namespace {

constexpr int first_probe_ms = 800;
constexpr int probe_period_ms = 10000;
constexpr int connect_retry_ms = 1000;
constexpr int srt_reopen_ms = 100;
constexpr int srt_default_port = 9000;
constexpr int audio_key = 3;

}  // namespace

push_seams& muxer_manager::seams() {
    static push_seams s;
    return s;
}

void muxer_manager::rtmp_thread(int s) {
    set_thread_name("rtmp", static_cast<uint32_t>(s), false);
    const push_seams& seam = seams();
    auto pause = [&](int ms) { return seam.pause ? seam.pause(s, ms) : wait_stop(s, ms); };
    muxer_output& out = slot(s, out_rtmp);

    // Open the output only once its server takes connections: the open
    // itself may block for seconds on a host that does not answer.
    for (int wait_ms = first_probe_ms;; wait_ms = probe_period_ms) {
        if (pause(wait_ms)) {
            unregister_thread(false);
            return;
        }
        stream_led_hook(s, 0);
        const std::string url = out.url();
        if (seam.probe ? seam.probe(s, url) : probe_push_url(url.c_str(), push_probe_context_now(&run_[s]))) break;
    }

    packet_queue& queue = rtmp_queue_[s];
    tuft::shared_buffer entry;
    while (queue.wait_entry(run_[s])) {
        if (!pop_packet(queue, entry)) continue;
        const bool audio = entry.key == audio_key;
        int r;
        if (seam.rtmp_write)
            r = seam.rtmp_write(s, entry);
        else if (audio)
            r = out.write_audio(entry.data(), static_cast<int>(entry.size()), entry.pts);
        else
            r = out.write_video(entry.data(), static_cast<int>(entry.size()), entry.key, entry.pts);
        // Frames before the output opened fail too: they are dropped until
        // a parameter-set header opens it.
        if (r != 0) queue.clear();
        if (audio == (out.audio_only() != 0)) {
            set_rtmp_status(s, r);
            stream_led_hook(s, r == 0);
        }
    }
    unregister_thread(false);
}

void muxer_manager::hls_thread(int s) {
    set_thread_name("hls.publish", static_cast<uint32_t>(s), false);
    const push_seams& seam = seams();
    auto pause = [&](int ms) { return seam.pause ? seam.pause(s, ms) : wait_stop(s, ms); };
    auto connect = [&] {
        const std::string url = config_stream(s).hls_publish_uri.get();
        return seam.hls_connect ? seam.hls_connect(s, url) : hls_[s].connect(url.c_str());
    };

    packet_queue& queue = hls_queue_[s];
    tuft::shared_buffer segment;
    while (run_[s].load() && queue.wait_entry(run_[s])) {
        if (!run_[s].load()) break;
        if (!pop_packet(queue, segment)) continue;
        bool stopped = false;
        while (connect() < 0) {
            if ((stopped = pause(connect_retry_ms))) break;
        }
        if (stopped) break;
        const int r = seam.hls_publish ? seam.hls_publish(s, segment) : hls_[s].publish(segment);
        if (r < 0) {
            // The segment is lost; the next one connects again.
            if (seam.hls_close)
                seam.hls_close(s);
            else
                hls_[s].close();
        }
    }
    unregister_thread(false);
}

void muxer_manager::srt_thread(int s) {
    set_thread_name("srt", static_cast<uint32_t>(s), false);
    const push_seams& seam = seams();
    auto pause = [&](int ms) { return seam.pause ? seam.pause(s, ms) : wait_stop(s, ms); };
    srt_muxer& caller = srt_caller_[s];
    packet_queue& queue = srt_queue_[s];
    tuft::shared_buffer block;
    // Blocks left when the stream stops stay queued for the next pass. The
    // caller is opened by the first failed send (no socket yet), so the
    // first block of a pass is lost, as is every block whose send failed.
    while (run_[s].load() && queue.wait_entry(run_[s])) {
        while (run_[s].load() && pop_packet(queue, block)) {
            if (caller.send(block.data(), static_cast<int>(block.size())) == 0) continue;
            caller.close();
            if (!run_[s].load() || pause(srt_reopen_ms)) break;
            caller.open(false, s, config_stream(s).srt_publish_uri.get().c_str(), srt_default_port);
        }
    }
    unregister_thread(false);
}
