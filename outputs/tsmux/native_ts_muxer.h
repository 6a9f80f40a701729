// Transport-stream output built on the project's own multiplexer
// (ts_mux_port) instead of libavformat: H.264/H.265 video with AAC or MPEG
// audio, delivered in blocks of `ts_once` packets like the FFmpeg output's
// transport stream. Nothing in the program creates one yet.
#pragma once
#include <functional>
#include <memory>

#include "core/circular_buffer.h"
#include "outputs/i_muxer.h"
#include "outputs/tsmux/block.h"
#include "outputs/tsmux/ts_mux_port.h"

class native_ts_muxer : public i_muxer {
public:
    // Receives each block of `ts_once` x 188 bytes; ts_fanout by default.
    using delivery = std::function<void(int stream, const uint8_t* bytes, int length)>;
    static constexpr int k_key_queue_limit = 35;

    native_ts_muxer();
    ~native_ts_muxer() override;
    native_ts_muxer(const native_ts_muxer&) = delete;
    native_ts_muxer& operator=(const native_ts_muxer&) = delete;

    int open(const muxer_config& config) override;
    int write_video(const uint8_t* bytes, int length, int kind, int64_t pts) override;
    int write_audio(const uint8_t* bytes, int length, int64_t pts) override;
    int write_data(const uint8_t* bytes, int length) override;
    // Multiplexes everything still queued; the last block is completed with
    // null packets so that only whole blocks leave.
    int flush() override;

    void set_delivery(delivery d) { deliver_ = std::move(d); }
    // Packets per delivered block for this muxer (0: the ts_once setting).
    void set_ts_once(int packets) { ts_once_override_ = packets; }
    void write_ts(const uint8_t* packet, int length);

    const ts_mux_port& multiplexer() const { return mux_; }
    size_t video_queue_count() const { return block_queue_count(video_.queue); }

private:
    int ts_once() const;
    void deliver_ready();
    static void on_packet(void* self, const uint8_t* packet);

    muxer_config config_;
    ts_mux_input video_, audio_;
    ts_mux_port mux_;
    int inputs_ = 0;
    bool opened_ = false;
    bool audio_enabled_ = false;
    circular_buffer ring_{0x20000};
    uint8_t out_[128 * 188];
    int ts_once_override_ = 0;
    delivery deliver_;
};

std::unique_ptr<i_muxer> make_native_ts_muxer();
