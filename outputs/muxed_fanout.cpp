/*
 * Passes multiplexed output on to the HTTP streams, the recorder and a set of replaceable senders.
 * Each call runs its consumers on the calling thread, so a slow one delays the multiplexer.
 */
#include "outputs/muxed_fanout.h"

#include <atomic>

#include "net/hls_playlist.h"
#include "net/http_stream.h"
#include "outputs/recorder.h"

namespace {

// Atomic pointers let the fan-out functions run without a lock while senders are being set.
struct sender_table {
    std::atomic<muxed_senders::block_sender> ts{nullptr};
    std::atomic<muxed_senders::block_sender> rtp_ts{nullptr};
    std::atomic<muxed_senders::segment_sender> hls_segment{nullptr};
    std::atomic<muxed_senders::block_sender> private_udp{nullptr};
} senders;

}  // namespace

// Replaces all four, so a field left null turns that sender off. The stores are separate: a
// concurrent caller may see some new and some old.
void set_muxed_senders(const muxed_senders& s) {
    senders.ts.store(s.ts, std::memory_order_release);
    senders.rtp_ts.store(s.rtp_ts, std::memory_order_release);
    senders.hls_segment.store(s.hls_segment, std::memory_order_release);
    senders.private_udp.store(s.private_udp, std::memory_order_release);
}

void ts_fanout(int stream, const uint8_t* bytes, int length) {
    if (bytes) {
        web_push_ts(stream, bytes, length);
        if (auto ts = senders.ts.load(std::memory_order_acquire)) ts(stream, bytes, length);
    }
    // Runs for null bytes too, as the recorder is the one consumer told of a file cut.
    record_sink(stream, bytes, length);
}

void rtp_ts_fanout(int stream, const uint8_t* packet, int length) {
    if (auto rtp_ts = senders.rtp_ts.load(std::memory_order_acquire)) rtp_ts(stream, packet, length);
}

void flv_fanout(int stream, const uint8_t* bytes, int length, int kind) { web_push_flv(stream, bytes, length, kind); }

void ts_segment_fanout(int stream, const tuft::shared_buffer& segment) {
    web_update_hls(stream, segment);
    // The pointer is loaded once, so the one tested is the one called.
    if (auto hls = senders.hls_segment.load(std::memory_order_acquire)) hls(stream, segment);
}

void fmp4_fanout(int stream, const uint8_t* bytes, int length, int kind) {
    web_push_fmp4(stream, bytes, length, kind);
}

void private_udp_fanout(int stream, const uint8_t* datagram, int length) {
    if (auto udp = senders.private_udp.load(std::memory_order_acquire)) udp(stream, datagram, length);
}
