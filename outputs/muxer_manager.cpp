/*
 * Spreads the encoded video and audio of two streams over their output slots and network senders.
 * start fills in each slot's configuration, then starts the push threads and senders; the slots
 * open their multiplexers later, on the first header or data. Frames go straight to most slots,
 * while RTMP frames, SRT blocks and HLS segments are copied into bounded queues for the push
 * threads. Multiplexed bytes come back in through callbacks registered at load time and go on to
 * UDP, SRT and RTSP. stop must clear the run flag and wake the threads before it joins them and
 * closes the outputs.
 */
#include "outputs/muxer_manager.h"

#include <stdio.h>
#include <strings.h>

#include <chrono>

#include "core/config_records.h"
#include "core/leds.h"
#include "net/rtsp_sessions.h"
#include "outputs/ffmpeg_muxer.h"
#include "outputs/fmp4_dir.h"
#include "outputs/http_stream_buffers.h"
#include "outputs/muxed_fanout.h"
#include "outputs/output_numbers.h"
#include "outputs/push_thread.h"

namespace {

using guard = std::lock_guard<std::recursive_mutex>;

// These limits count entries, whatever their size. The HLS queue alone has a byte bound as well,
// 64 << 20 = 67,108,864 bytes.
constexpr size_t rtmp_queue_limit = 500;
constexpr size_t srt_queue_limit = 300;
constexpr size_t hls_queue_limit = 30;
constexpr uint64_t hls_queue_byte_limit = 64ull << 20;

// The stream number indexes the two-element member arrays directly, so the entry points check it
// here before they touch any of them.
bool valid_stream(int s) { return s == 0 || s == 1; }

// The search starts over after each replacement, so longer runs collapse too: "a///b" becomes
// "a//b", then "a/b". The text must be a file path, since the "//" of a URL scheme would be cut as
// well.
std::string replace_double_slashes(std::string text) {
    size_t pos;
    while ((pos = text.find("//")) != std::string::npos) text.replace(pos, 2, "/");
    return text;
}

// Returns the buffer even when the copy failed, so callers must test ok before they queue it. A
// zero or negative length asks for an empty copy.
tuft::shared_buffer frame_copy(int stream, const uint8_t* bytes, int length, int key, int64_t pts, bool* ok) {
    tuft::shared_buffer b;
    *ok = b.assign(bytes, length > 0 ? static_cast<uint64_t>(length) : 0);
    b.channel = stream;
    b.type = 0;
    b.key = key;
    b.pts = pts;
    return b;
}

// Three codes count as AAC, so an AAC frame suits a slot configured with any of them; the other
// families have one code each.
bool is_aac(int codec) { return codec == 0 || codec == 1 || codec == 2; }
bool is_opus(int codec) { return codec == 10; }
bool is_mp3(int codec) { return codec == 4; }
bool is_mp2(int codec) { return codec == 6; }
bool is_ac3(int codec) { return codec == 7; }

}  // namespace

// Queues.

size_t muxer_manager::packet_queue::size() {
    guard g(lock);
    return list.size();
}

bool muxer_manager::packet_queue::push(const tuft::shared_buffer& entry, size_t limit) {
    if (size() >= limit) return false;
    {
        guard g(lock);
        list.push_back(entry);
    }
    // Notified after the lock is released, so the woken thread does not at once block on it.
    ready.notify_one();
    return true;
}

void muxer_manager::packet_queue::clear() {
    guard g(lock);
    list.clear();
}

// The list is tested before the result is decided, so entries left after the run flag clears still
// give true: a loop on this call alone would drain the queue before it ends.
bool muxer_manager::packet_queue::wait_entry(const std::atomic<bool>& running) {
    std::unique_lock<std::recursive_mutex> l(lock);
    ready.wait(l, [&] { return !list.empty() || !running.load(); });
    return !list.empty();
}

// The run flag changes outside this queue's lock. Taking the lock once before the notice keeps
// that change from falling between a waiter's test and its sleep, where the notice would be lost.
void muxer_manager::packet_queue::wake() {
    { guard g(lock); }  // a waiter is either before its check or waiting
    ready.notify_all();
}

// The predicate covers early wakeups and a flag that is already clear, in which case the call
// returns true without waiting. False means the full time has passed.
bool muxer_manager::wait_stop(int stream, int ms) {
    const int s = stream & 1;
    std::unique_lock<std::mutex> l(stop_lock_[s]);
    return stop_signal_[s].wait_for(l, std::chrono::milliseconds(ms), [&] { return !run_[s].load(); });
}

// Never waits. On an empty queue the entry is replaced by an empty buffer, so the caller does not
// go on holding the previous one.
bool muxer_manager::pop_packet(packet_queue& queue, tuft::shared_buffer& entry) {
    guard g(queue.lock);
    if (queue.list.empty()) {
        entry = tuft::shared_buffer();
        return false;
    }
    entry = queue.list.front();
    queue.list.pop_front();
    return true;
}

// Singleton and status.

muxer_manager::muxer_manager() {
    // Gives the atomics their first values. Until start sets a run flag, wait_stop returns true at
    // once for that stream.
    for (int s = 0; s < 2; ++s) {
        rtmp_status_[s].store(0);
        run_[s].store(false);
    }
}

namespace {

// The multiplexers' bytes reach the senders through the fan-out below them
// (the manager is made on first use, as by a direct call).
muxed_senders manager_senders() {
    muxed_senders senders;
    // write_ts is static, so its address serves as a callback directly; the other three are
    // ordinary members and need a lambda that fetches the manager.
    senders.ts = &muxer_manager::write_ts;
    senders.rtp_ts = [](int s, const uint8_t* packet, int length) {
        muxer_manager::instance().send_rtp_ts(s, packet, length);
    };
    senders.hls_segment = [](int s, const tuft::shared_buffer& segment) {
        muxer_manager::instance().queue_hls_segment(s, segment);
    };
    senders.private_udp = [](int s, const uint8_t* datagram, int length) {
        muxer_manager::instance().send_private_udp(s, datagram, length);
    };
    return senders;
}
// The comma expression registers the callbacks as a side effect of initialising this constant, so
// no start-up code has to do it.
[[maybe_unused]] const bool senders_connected = (set_muxed_senders(manager_senders()), true);

}  // namespace

muxer_manager& muxer_manager::instance() {
    // Never destroyed: a push thread left running after its timed join, or a
    // trailer written at exit, must not meet a destroyed manager.
    static muxer_manager* m = new muxer_manager();
    return *m;
}

// A stream out of range reads as 0, the same as one that was never started.
int muxer_manager::rtmp_status(int stream) {
    if (!valid_stream(stream)) return 0;
    return instance().rtmp_status_[stream].load();
}

// Reports the calling side only; errors of the SRT listener do not show here.
int muxer_manager::srt_status(int stream) {
    if (!valid_stream(stream)) return -1;
    return instance().srt_caller_[stream].last_error();
}

std::string muxer_manager::hls_publish_status(int stream) {
    if (!valid_stream(stream)) return std::string();
    return instance().hls_[stream].status_text();
}

// Control.

void start_all_muxers() {
    muxer_manager::instance().start(0, 0);
    muxer_manager::instance().start(0, 1);
}

void stop_all_muxers() {
    muxer_manager::instance().stop(0, 0);
    muxer_manager::instance().stop(0, 1);
}

void muxer_manager::start_input(int input) {
    start(input, 0);
    start(input, 1);
}

void muxer_manager::stop_input(int input) {
    stop(input, 0);
    stop(input, 1);
}

void muxer_manager::start_thread(std::shared_ptr<push_thread>& handle, void (muxer_manager::*body)(int),
                                 int stream) {
    // A thread left running by the last stop goes on unattended.
    if (handle && handle->joinable()) handle->detach();
    // The thread body holds a plain pointer to the manager. That stays valid even for a detached
    // thread, because the manager is never destroyed.
    handle = std::make_shared<push_thread>([this, body, stream] { (this->*body)(stream); });
}

// Waits at most the given time, 15 becoming 15000 ms, and then lets the thread go, so stop can
// return while a body still runs. The handle ends up empty in both cases, and a second stop finds
// nothing to join.
void muxer_manager::join_thread(std::shared_ptr<push_thread>& handle, int seconds, const char* name,
                                int stream) {
    if (!handle || !handle->joinable()) return;
    if (!handle->join_for(seconds * 1000)) {
        printf("muxer_manager.%s.%d is running\n", name, stream);
        handle->detach();
    }
    handle.reset();
}

namespace {

// JPEG pictures reach only the RTP video output and the web picture streams:
// every other output a JPEG stream has on is named once per pass.
void report_outputs_without_jpeg(int s, const stream_config& sc, const system_config& sys) {
    const struct {
        bool on;
        const char* name;
    } outputs[] = {
        {sc.http_fmp4_enable != 0, "fragmented MP4"},
        {sc.http_hls_fmp4_enable != 0, "HLS with fragmented MP4"},
        {sc.http_private_enable != 0, "private stream"},
        {sc.multicast_enable != 0, "UDP/RTP transport stream"},
        {sys.ts_over_rtsp != 0 && sc.rtsp_enable != 0, "RTSP transport stream"},
    };
    for (const auto& o : outputs)
        if (o.on) printf("stream %d: the %s output carries no JPEG pictures\n", s, o.name);
}

}  // namespace

void muxer_manager::start(int input, int stream) {
    // Input 0 gives indexes 0 and 1. Input 1 gives 2 and 3, which the check below refuses, so
    // starting it does nothing.
    const int s = input * 2 + stream;
    if (!valid_stream(s)) return;
    auto& sc = config_stream(s);
    auto& sys = config_system();
    auto& group = config_group(input);

    if (sc.venc_codec == 1002) report_outputs_without_jpeg(s, sc, sys);

    // One record serves as the template for all slots and is altered on the way down, so the order
    // of the configure calls matters.
    muxer_config c;
    c.stream_index = s;
    c.video_codec = static_cast<int32_t>(sc.venc_codec);
    c.audio_codec = static_cast<int32_t>(sc.aenc_codec);
    c.width = static_cast<int32_t>(sc.venc_width);
    c.height = static_cast<int32_t>(sc.venc_height);
    c.frame_rate = static_cast<int32_t>(sc.venc_framerate);
    c.video_bitrate = static_cast<int32_t>(sc.venc_bitrate * 1000u);
    // Audio needs both an input sample rate other than 0 and video_only clear.
    c.audio_enabled = group.ai_samplerate != 0 && sys.video_only == 0 ? 1 : 0;
    c.sample_rate = static_cast<int32_t>(sc.aenc_samplerate);
    c.channels = 2;
    c.audio_bitrate = static_cast<int32_t>(sc.aenc_bitrate);
    c.audio_only = static_cast<int32_t>(sys.audio_only);
    c.ts_mux_rate = static_cast<int32_t>(sc.venc_ts_muxrate);
    // A transport stream packet has 188 bytes, so ts_once = 7 gives writes of 1316 bytes.
    c.ts_write_size = static_cast<int32_t>(sys.ts_once * 188u);
    c.video_pid = static_cast<int32_t>(sc.ts_video_pid);
    c.audio_pid = static_cast<int32_t>(sc.ts_audio_pid);

    // Changes type, enabled and url in the shared record, then stores a copy in the slot.
    // Everything else is taken as it stands at the moment of the call.
    auto configure = [&](int output, int type, uint32_t enabled, const std::string& url) {
        c.output_type = type;
        c.enabled = static_cast<int32_t>(enabled);
        c.url = url;
        slot(s, output).set_config(c);
    };
    const bool ts_over_rtsp = sys.ts_over_rtsp && sc.rtsp_enable;
    // RTSP has first claim on the RTP transport stream slot; multicast decides only when RTSP does
    // not carry the transport stream.
    uint32_t rtp_ts_enabled = 0;
    if (ts_over_rtsp)
        rtp_ts_enabled = sc.rtsp_enable;
    else if (sys.rtp_multicast == 1)
        rtp_ts_enabled = sc.multicast_enable;
    // With ts_over_rtsp set, the separate RTP video and audio slots are switched off, as RTSP then
    // carries the transport stream in their place.
    const uint32_t rtp_enabled = sys.ts_over_rtsp ? 0 : static_cast<uint32_t>(sc.rtsp_enable);

    configure(out_ts, output_ts, sc.http_ts_enable, std::string());
    configure(out_hls_ts, output_hls_ts, sc.http_hls_enable, sc.http_hls_uri.get());
    configure(out_rtp_ts, output_rtp_ts, rtp_ts_enabled, std::string());
    configure(out_hls_fmp4, output_hls_fmp4, sc.http_hls_fmp4_enable,
              replace_double_slashes(fmp4_dir() + sc.http_hls_fmp4_uri.get()));
    configure(out_fmp4, output_fmp4, sc.http_fmp4_enable,
              replace_double_slashes(fmp4_dir() + sc.http_fmp4_uri.get()));
    configure(out_rtp_video, output_rtp_video, rtp_enabled, std::string());

    // A separate copy, so that the G.711 codec, single channel and sample rate set below do not
    // leak into the FLV and RTMP slots.
    muxer_config audio = c;
    audio.output_type = output_rtp_audio;
    audio.enabled = static_cast<int32_t>(rtp_enabled);
    audio.url.clear();
    if (sc.rtsp_g711) {
        audio.audio_codec = sc.rtsp_g711_mu ? 9 : 8;
        audio.channels = 1;
        // The conditional applies to the whole "or": 8000 when rtsp_g711_8k is set or the input
        // rate is 0, otherwise the encoder's rate, such as 48000.
        audio.sample_rate = sc.rtsp_g711_8k || group.ai_samplerate == 0 ? 8000 : static_cast<int32_t>(sc.aenc_samplerate);
    }
    slot(s, out_rtp_audio).set_config(audio);

    // FLV and RTMP carry AAC in place of MP2, AC3 and Opus.
    if (c.audio_codec == 6 || c.audio_codec == 7 || c.audio_codec == 10) c.audio_codec = 1;
    // The codec replaced above stays in the record for the RTMP slot too, so these two must be
    // configured after every slot that keeps the original codec.
    configure(out_flv, output_flv, sc.http_flv_enable, std::string());

    // Set before the thread starts, or it could overwrite the result of the thread's first write.
    rtmp_status_[s].store(-1);

    // Serving and publishing share one slot. When both are on, the publish address wins and the
    // local one is not used.
    const uint32_t rtmp_enabled = sc.rtmp_enable ? 1u : static_cast<uint32_t>(sc.rtmp_publish_enable);
    const std::string rtmp_url =
        sc.rtmp_publish_enable ? sc.rtmp_publish_uri.get() : "rtmp://127.0.0.1/live" + sc.rtmp_uri.get();
    c.audio_only = static_cast<int32_t>(sys.audio_only);
    const bool rtsp_push = rtmp_url.size() >= 4 && strncasecmp(rtmp_url.c_str(), "rtsp", 4) == 0;
    configure(out_rtmp, rtsp_push ? output_rtsp_push : output_rtmp, rtmp_enabled, rtmp_url);

    // Must come before the threads start: with the flag clear, wait_stop and a wait on an empty
    // queue report a stop at once.
    run_[s].store(true);

    if (rtmp_enabled) start_thread(rtmp_thread_[s], &muxer_manager::rtmp_thread, s);

    if (sc.multicast_enable) {
        // A mux rate of 3000 gives 3,000,000, raised to 3,500,000 for pictures of 1920x1080 or
        // more. A mux rate of 0 discards that and takes twice the sum of the bit rates: 4,000,000
        // video and 128,000 audio give 8,256,000. The sums use 64 bits so that large settings do
        // not overflow on the way.
        int64_t rate = int64_t(sc.venc_ts_muxrate) * 1000;
        if (c.width >= 1920 && c.height >= 1080 && rate < 3500000) rate = 3500000;
        if (sc.venc_ts_muxrate == 0) {
            printf("mp:v:%d a:%d\n", c.video_bitrate, c.audio_bitrate);
            rate = 2 * (int64_t(c.video_bitrate) + c.audio_bitrate);
        }
        udp_[s].open(nullptr, 0);
        udp_[s].set_rate(static_cast<int>(rate));
        udp_[s].start(sc.multicast_ip.get().c_str(), static_cast<int>(sc.multicast_port),
                      static_cast<int>(sys.udp_ttl));
    }
    if (sc.srt_enable) srt_listener_[s].open(true, s, nullptr, static_cast<int>(sc.srt_port));
    if (sc.srt_publish_enable) start_thread(srt_thread_[s], &muxer_manager::srt_thread, s);
    if (sc.hls_publish_enable) start_thread(hls_thread_[s], &muxer_manager::hls_thread, s);
}

void muxer_manager::stop(int input, int stream) {
    const int s = input * 2 + stream;
    if (!valid_stream(s)) return;
    // Cleared first, because every waiter tests it on waking. Passing through stop_lock_ next
    // makes sure a thread in wait_stop is either before its test or asleep when the notice comes.
    run_[s].store(false);
    { std::lock_guard<std::mutex> l(stop_lock_[s]); }
    stop_signal_[s].notify_all();
    rtmp_queue_[s].wake();
    srt_queue_[s].wake();
    hls_queue_[s].wake();
    // The three joins run one after another, so a stop can take up to 5 + 5 + 15 = 25 seconds. The
    // slots are closed only afterwards, so a thread that ended in time no longer uses them.
    join_thread(rtmp_thread_[s], 5, "rtmp_thread", s);
    join_thread(srt_thread_[s], 5, "srt_thread", s);
    join_thread(hls_thread_[s], 15, "hls_thread", s);
    for (int k : {out_ts, out_hls_ts, out_flv, out_rtmp, out_rtp_ts, out_hls_fmp4, out_fmp4, out_rtp_video,
                  out_rtp_audio})
        slot(s, k).close();
    // Senders close after the slots, so whatever a multiplexer still writes while closing meets a
    // sender that is open.
    udp_[s].stop();
    srt_listener_[s].close();
    srt_caller_[s].close();
    hls_[s].close();
    rtmp_queue_[s].clear();
    // The queue is empty again; a flag left set would make the next run drop pictures until one of
    // a kind other than 0.
    rtmp_wait_key_[s] = false;
    hls_queue_[s].clear();
}

// Media.

int muxer_manager::push_video(int s, int codec, const uint8_t* bytes, int length, int kind, int64_t pts) {
    if (!valid_stream(s)) return 0;
    auto& sc = config_stream(s);
    if (sc.rtmp_enable || sc.rtmp_publish_enable) {
        // Only the main thread queues, so the flag needs no lock.
        if (rtmp_queue_[s].size() >= rtmp_queue_limit) {
            rtmp_wait_key_[s] = true;
        } else if (!rtmp_wait_key_[s] || kind != 0) {
            rtmp_wait_key_[s] = false;
            bool ok;
            tuft::shared_buffer b = frame_copy(s, bytes, length, kind, pts, &ok);
            if (ok) rtmp_queue_[s].push(b, rtmp_queue_limit);
        }
    } else {
        stream_led_hook(s, 0);
    }
    int result = 0;
    shared_frame_scope frame(bytes, length);  // one copy for every output that keeps it
    if (sc.http_ts_enable) slot(s, out_ts).write_video(bytes, length, kind, pts);
    if (sc.http_hls_enable) slot(s, out_hls_ts).write_video(bytes, length, kind, pts);
    // A slot without a multiplexer also answers -1, so the splitter is reset for each frame that
    // comes before a successful open, not just after a failed write.
    if (sc.http_flv_enable && slot(s, out_flv).write_video(bytes, length, kind, pts) != 0) reset_flv_splitter(s);
    if (sc.rtsp_enable) {
        slot(s, out_rtp_video).write_video(bytes, length, kind, pts);
        // The RTP audio output opens on the video header too.
        if (kind == frame_header) slot(s, out_rtp_audio).write_video(bytes, length, kind, pts);
    }
    if (sc.http_hls_fmp4_enable) slot(s, out_hls_fmp4).write_video(bytes, length, kind, pts);
    if (sc.http_fmp4_enable && slot(s, out_fmp4).write_video(bytes, length, kind, pts) != 0)
        reset_fmp4_fragmenter(s);
    return result;
}

int muxer_manager::push_jpeg(int s, int codec, const uint8_t* bytes, int length, int kind, int64_t pts) {
    if (!valid_stream(s) || !config_stream(s).rtsp_enable) return 0;
    // No parameter-set header comes ahead of a JPEG picture: each picture
    // stands in for one, so the first opens the output (an open output
    // takes no header).
    slot(s, out_rtp_video).write_video(bytes, length, frame_header, pts);
    slot(s, out_rtp_video).write_video(bytes, length, kind, pts);
    // A header opens the audio slot if it is closed and otherwise changes nothing there, so no
    // picture data enters the audio stream. The result returned is this slot's, not the video
    // slot's.
    return slot(s, out_rtp_audio).write_video(bytes, length, frame_header, pts);
}

void muxer_manager::write_ts(int stream, const uint8_t* bytes, int length) {
    instance().write_ts_block(stream, bytes, length);
}

// Hands one block to as many as four takers. With rtp_multicast 0 the raw block goes out by UDP;
// with 1 it goes through the RTP slot instead, whose packets return in send_rtp_ts.
void muxer_manager::write_ts_block(int s, const uint8_t* bytes, int length) {
    if (!valid_stream(s)) return;
    auto& sc = config_stream(s);
    auto& sys = config_system();
    if (sys.rtp_multicast == 0 && sc.multicast_enable) udp_[s].push(bytes, length);
    // A listener that could not be opened (port busy, pass phrase refused)
    // is tried again at most once a second, not on every block.
    if (sc.srt_enable && srt_listener_[s].send(bytes, length) != 0 &&
        srt_listener_[s].reopen_due(std::chrono::steady_clock::now())) {
        // The block that failed is not sent again; the reopened listener starts with the next one.
        srt_listener_[s].close();
        srt_listener_[s].open(true, s, nullptr, static_cast<int>(sc.srt_port));
    }
    // The size is tested before the copy, so a full queue costs no allocation. New blocks are
    // dropped and the queued ones stay.
    if (sc.srt_publish_enable && srt_queue_[s].size() < srt_queue_limit) {
        tuft::shared_buffer b;
        if (b.assign(bytes, length > 0 ? static_cast<uint64_t>(length) : 0)) {
            b.channel = s;
            srt_queue_[s].push(b, srt_queue_limit);
        }
    }
    if ((sys.rtp_multicast == 1 && sc.multicast_enable) || (sys.ts_over_rtsp && sc.rtsp_enable))
        slot(s, out_rtp_ts).write_data(bytes, length);
}

void muxer_manager::send_rtp_ts(int s, const uint8_t* packet, int length) {
    if (!valid_stream(s)) return;
    auto& sc = config_stream(s);
    auto& sys = config_system();
    // Tests the two conditions of write_ts_block separately, since the packet may be meant for
    // multicast, for RTSP or for both.
    if (sys.rtp_multicast == 1 && sc.multicast_enable) udp_[s].push(packet, length);
    if (sys.ts_over_rtsp && sc.rtsp_enable) rtsp_send_packet(s, 1, packet, length);
}

void muxer_manager::send_private_udp(int s, const uint8_t* datagram, int length) {
    if (!valid_stream(s)) return;
    // The UDP sender carries one kind of data per setting of rtp_multicast: raw blocks at 0, RTP
    // packets at 1 and these datagrams at 3, so they never mix.
    if (config_system().rtp_multicast == 3 && config_stream(s).multicast_enable) udp_[s].push(datagram, length);
}

void muxer_manager::write_g711(int s, const uint8_t* bytes, int length, int64_t pts) {
    if (!valid_stream(s) || !config_stream(s).rtsp_enable) return;
    // The slot's own codec decides. Unless start gave it G.711, the slot carries another codec and
    // these bytes would corrupt its stream.
    const int codec = slot(s, out_rtp_audio).audio_codec();
    if (codec == 8 || codec == 9) slot(s, out_rtp_audio).write_audio(bytes, length, pts);
}

void muxer_manager::queue_hls_segment(int s, const tuft::shared_buffer& segment) {
    if (!valid_stream(s) || !config_stream(s).hls_publish_enable) return;
    {
        // A slow server must not make the appliance hold 30 segments of video.
        std::lock_guard<std::recursive_mutex> g(hls_queue_[s].lock);
        // Counts what is queued without the new segment, so the bound can be passed once: with 60
        // MiB held, a segment of 10 MiB is still taken, and the next is dropped at 70 MiB.
        uint64_t held = 0;
        for (const auto& queued : hls_queue_[s].list) held += queued.size();
        if (held > hls_queue_byte_limit) return;
    }
    hls_queue_[s].push(segment, hls_queue_limit);
}

// Audio.

void muxer_manager::write_audio_slots(int s, const uint8_t* bytes, int length, int64_t pts,
                                      bool (*codec_match)(int), bool fmp4_only_with_rtsp) {
    auto& sc = config_stream(s);
    // A codec mismatch gives 0, not an error, so a frame meant for other outputs does not reset
    // the fragmenter below.
    auto to = [&](int output) {
        muxer_output& o = slot(s, output);
        if (!codec_match(o.audio_codec())) return 0;
        return o.write_audio(bytes, length, pts);
    };
    if (sc.http_ts_enable) to(out_ts);
    if (sc.http_hls_enable) to(out_hls_ts);
    // For MP3, MP2 and AC3 both fragmented MP4 outputs depend on RTSP being on; AAC and Opus pass
    // false and reach them regardless.
    if (fmp4_only_with_rtsp && !sc.rtsp_enable) return;
    if (sc.rtsp_enable) to(out_rtp_audio);
    if (sc.http_hls_fmp4_enable) to(out_hls_fmp4);
    if (sc.http_fmp4_enable && to(out_fmp4) != 0) reset_fmp4_fragmenter(s);
}

void muxer_manager::write_aac(int s, const uint8_t* bytes, int length, int64_t pts) {
    if (!valid_stream(s)) return;
    shared_frame_scope frame(bytes, length);
    write_audio_slots(s, bytes, length, pts, is_aac, false);
    // Called while the frame scope is alive, so the FLV slot can share the same copy.
    queue_rtmp_audio(s, bytes, length, pts, 1);
}

// No call to queue_rtmp_audio here, nor for MP2 and AC3: start replaced these codecs by AAC for
// FLV and RTMP, which get the frames of write_aac instead.
void muxer_manager::write_opus(int s, const uint8_t* bytes, int length, int64_t pts) {
    if (!valid_stream(s)) return;
    shared_frame_scope frame(bytes, length);
    write_audio_slots(s, bytes, length, pts, is_opus, false);
}

void muxer_manager::write_mp3(int s, const uint8_t* bytes, int length, int64_t pts) {
    if (!valid_stream(s)) return;
    shared_frame_scope frame(bytes, length);
    write_audio_slots(s, bytes, length, pts, is_mp3, true);
    queue_rtmp_audio(s, bytes, length, pts, 4);
}

void muxer_manager::write_mp2(int s, const uint8_t* bytes, int length, int64_t pts) {
    if (!valid_stream(s)) return;
    shared_frame_scope frame(bytes, length);
    write_audio_slots(s, bytes, length, pts, is_mp2, true);
}

void muxer_manager::write_ac3(int s, const uint8_t* bytes, int length, int64_t pts) {
    if (!valid_stream(s)) return;
    shared_frame_scope frame(bytes, length);
    write_audio_slots(s, bytes, length, pts, is_ac3, true);
}

void muxer_manager::queue_rtmp_audio(int s, const uint8_t* bytes, int length, int64_t pts, int codec) {
    if (!valid_stream(s)) return;
    // The FLV slot's codec answers for RTMP too, as start gives both the same one. Codec 1 passes
    // when the slot has 0, 1 or 2; codec 4 passes only for 4.
    const int flv_codec = slot(s, out_flv).audio_codec();
    if (!((codec == 1 && is_aac(flv_codec)) || codec == flv_codec)) return;
    auto& sc = config_stream(s);
    if (sc.http_flv_enable && slot(s, out_flv).write_audio(bytes, length, pts) != 0) reset_flv_splitter(s);
    // Audio ignores the wait for a key picture: a lost audio frame spoils no later one, so sound
    // goes on while pictures are held back.
    if ((sc.rtmp_enable || sc.rtmp_publish_enable) && rtmp_queue_[s].size() < rtmp_queue_limit) {
        bool ok;
        tuft::shared_buffer b = frame_copy(s, bytes, length, 3, pts, &ok);
        if (ok) rtmp_queue_[s].push(b, rtmp_queue_limit);
    }
}

// These free functions spare the audio fan-out from knowing the manager; the members they call
// check the stream number.
void write_aac(int stream, const uint8_t* bytes, int length, int64_t pts) {
    muxer_manager::instance().write_aac(stream, bytes, length, pts);
}
void write_mp3(int stream, const uint8_t* bytes, int length, int64_t pts) {
    muxer_manager::instance().write_mp3(stream, bytes, length, pts);
}
void write_mp2(int stream, const uint8_t* bytes, int length, int64_t pts) {
    muxer_manager::instance().write_mp2(stream, bytes, length, pts);
}
void write_ac3(int stream, const uint8_t* bytes, int length, int64_t pts) {
    muxer_manager::instance().write_ac3(stream, bytes, length, pts);
}
void write_opus(int stream, const uint8_t* bytes, int length, int64_t pts) {
    muxer_manager::instance().write_opus(stream, bytes, length, pts);
}
