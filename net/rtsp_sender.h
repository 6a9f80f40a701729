// The RTSP server's own sending thread. The stream outputs hand over each
// RTP or RTCP packet (copied once into a shared buffer) and return at once;
// the thread takes everything queued in one go and hands the batch to the
// delivery function, which sends to the clients. Sends never wait for a
// client, so a slow or vanished client cannot hold up the outputs; when the
// thread itself falls this far behind, new packets are dropped.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/buffer.h"

struct rtsp_queued_packet {
    int stream = 0;
    int track = 0;  // 1 video, 0 audio
    bool rtcp = false;
    tuft::shared_buffer bytes;
};

class rtsp_sender {
public:
    using deliver_fn = std::function<void(const std::vector<rtsp_queued_packet>&)>;
    // Bytes queued at most (about four seconds of an 8 Mbit/s stream).
    static constexpr uint64_t queue_limit = 4u << 20;

    explicit rtsp_sender(deliver_fn deliver);
    ~rtsp_sender();  // stop()
    // Delivers what is queued, then ends the threads; once.
    void stop();
    rtsp_sender(const rtsp_sender&) = delete;
    rtsp_sender& operator=(const rtsp_sender&) = delete;

    // False when the packet was dropped (queue full, or no memory).
    bool push(int stream, int track, bool rtcp, const uint8_t* packet, int length);
    // Returns once every packet pushed before the call has been delivered.
    void wait_delivered();
    uint64_t dropped();

    // For the delivery function: runs `beside` on the helper thread while
    // the caller runs `own`; returns when both have ended.
    void in_parallel(const std::function<void()>& beside, const std::function<void()>& own);

private:
    void run();
    void run_helper();

    deliver_fn deliver_;
    std::mutex mutex_;
    std::condition_variable wake_, delivered_cv_;
    std::vector<rtsp_queued_packet> queue_;
    uint64_t queued_bytes_ = 0;
    bool sleeping_ = false;
    bool stop_ = false;
    uint64_t pushed_ = 0, delivered_ = 0, dropped_ = 0;

    std::mutex helper_mutex_;
    std::condition_variable helper_cv_;
    const std::function<void()>* helper_job_ = nullptr;
    bool helper_stop_ = false;
    std::thread helper_;
    std::thread thread_;
};
