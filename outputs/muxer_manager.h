// The outputs of both encoded streams: nine output slots per stream (output
// k of stream s is slot 2k + s), the UDP sender, SRT listener and caller, HLS
// uploader and the push queues and threads of each stream.
//
//   k  output                          type
//   0  transport stream                0
//   1  FLV                             2
//   2  RTMP push (RTSP push)           3 (7)
//   3  HLS transport stream            1
//   4  RTP video                       4
//   5  RTP audio                       5
//   6  RTP transport stream            6
//   7  HLS with fragmented MP4         8
//   8  fragmented MP4                  9
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/buffer.h"
#include "outputs/hls_publisher.h"
#include "outputs/muxer_output.h"
#include "outputs/srt_muxer.h"
#include "outputs/udp_sender.h"

class push_thread;
struct push_seams;

void start_all_muxers();
void stop_all_muxers();

class muxer_manager {
public:
    // Work for a push thread: frames (RTMP), TS blocks (SRT), segments (HLS).
    struct packet_queue {
        std::recursive_mutex lock;
        std::list<tuft::shared_buffer> list;
        std::condition_variable_any ready;  // an entry came, or a stop
        size_t size();
        // Appends unless `limit` or more entries are queued; false: dropped.
        bool push(const tuft::shared_buffer& entry, size_t limit);
        void clear();
        // Waits until an entry is queued (true) or `running` is clear and
        // the queue empty (false).
        bool wait_entry(const std::atomic<bool>& running);
        // Wakes the waiting thread (after its run flag changed).
        void wake();
    };

    static constexpr int outputs_per_stream = 9;

    // The process-wide manager, made on first use.
    static muxer_manager& instance();

    // Status, by stream index (0 or 1).
    // -1 from start until the RTMP thread's first write, then that write's
    // result; 0 before the first start.
    static int rtmp_status(int stream);
    static int srt_status(int stream);
    static std::string hls_publish_status(int stream);

    void start(int input, int stream);
    void stop(int input, int stream);
    void start_input(int input);
    void stop_input(int input);

    // Media entry points (main thread).
    int push_video(int stream, int codec, const uint8_t* bytes, int length, int kind, int64_t pts);
    int push_jpeg(int stream, int codec, const uint8_t* bytes, int length, int kind, int64_t pts);
    static void write_ts(int stream, const uint8_t* bytes, int length);
    void write_ts_block(int stream, const uint8_t* bytes, int length);
    void send_rtp_ts(int stream, const uint8_t* packet, int length);
    void send_private_udp(int stream, const uint8_t* datagram, int length);
    void write_g711(int stream, const uint8_t* bytes, int length, int64_t pts);
    void queue_hls_segment(int stream, const tuft::shared_buffer& segment);

    // Audio writers: each frame to the outputs whose audio codec it is.
    void write_aac(int stream, const uint8_t* bytes, int length, int64_t pts);
    void write_mp3(int stream, const uint8_t* bytes, int length, int64_t pts);
    void write_mp2(int stream, const uint8_t* bytes, int length, int64_t pts);
    void write_ac3(int stream, const uint8_t* bytes, int length, int64_t pts);
    void write_opus(int stream, const uint8_t* bytes, int length, int64_t pts);
    void queue_rtmp_audio(int stream, const uint8_t* bytes, int length, int64_t pts, int codec);

    // Oldest entry of a queue; false when it is empty.
    static bool pop_packet(packet_queue& queue, tuft::shared_buffer& entry);

    // Push thread bodies.
    void rtmp_thread(int stream);
    void srt_thread(int stream);
    void hls_thread(int stream);
    // Test steps of the push threads (push_seams.h).
    static push_seams& seams();
    // Waits `ms` or until the stream's run flag clears; true when it did.
    bool wait_stop(int stream, int ms);

    muxer_output& slot(int stream, int output) { return slots_[2 * output + (stream & 1)]; }
    packet_queue& rtmp_queue(int stream) { return rtmp_queue_[stream & 1]; }
    packet_queue& srt_queue(int stream) { return srt_queue_[stream & 1]; }
    packet_queue& hls_queue(int stream) { return hls_queue_[stream & 1]; }
    bool running(int stream) const { return run_[stream & 1].load(); }
    void set_rtmp_status(int stream, int status) { rtmp_status_[stream & 1].store(status); }

private:
    muxer_manager();
    ~muxer_manager() = delete;  // lives until the process ends

    void write_audio_slots(int stream, const uint8_t* bytes, int length, int64_t pts, bool (*codec_match)(int),
                           bool fmp4_only_with_rtsp);
    void start_thread(std::shared_ptr<push_thread>& handle, void (muxer_manager::*body)(int), int stream);
    static void join_thread(std::shared_ptr<push_thread>& handle, int seconds, const char* name, int stream);

    muxer_output slots_[2 * outputs_per_stream];
    udp_sender udp_[2];
    srt_muxer srt_listener_[2];
    srt_muxer srt_caller_[2];
    hls_publisher hls_[2];
    packet_queue srt_queue_[2];
    packet_queue rtmp_queue_[2];
    // Set when a picture found the RTMP queue full: later pictures would
    // reference the lost one, so none is queued until the next key picture.
    bool rtmp_wait_key_[2] = {false, false};
    packet_queue hls_queue_[2];
    std::shared_ptr<push_thread> rtmp_thread_[2];
    std::shared_ptr<push_thread> srt_thread_[2];
    std::shared_ptr<push_thread> hls_thread_[2];
    std::atomic<int32_t> rtmp_status_[2];
    std::atomic<bool> run_[2];
    std::mutex stop_lock_[2];
    std::condition_variable stop_signal_[2];
};

// Audio writers reached from the audio fan-out.
void write_aac(int stream, const uint8_t* bytes, int length, int64_t pts);
void write_mp3(int stream, const uint8_t* bytes, int length, int64_t pts);
void write_mp2(int stream, const uint8_t* bytes, int length, int64_t pts);
void write_ac3(int stream, const uint8_t* bytes, int length, int64_t pts);
void write_opus(int stream, const uint8_t* bytes, int length, int64_t pts);
