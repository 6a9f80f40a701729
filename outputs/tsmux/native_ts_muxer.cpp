/*
 * Turns encoded frames into fixed-size blocks of transport-stream packets. Each written frame is
 * copied into a block, queued on its input and followed by a multiplexer pass; finished packets
 * come back through on_packet into a ring, from which whole delivery blocks leave. Writes are
 * ignored until open has succeeded, and flush is needed at the end to push out what is still
 * queued or short of a full block. Nothing here locks, so calls must not overlap.
 */
#include "outputs/tsmux/native_ts_muxer.h"

#include <stdio.h>

#include <algorithm>
#include <cstring>

#include "core/config_records.h"
#include "outputs/muxed_fanout.h"

// Either queue may be null when memory is short; open checks for that.
native_ts_muxer::native_ts_muxer() : deliver_(ts_fanout) {
    video_.queue = block_queue_new();
    audio_.queue = block_queue_new();
}

native_ts_muxer::~native_ts_muxer() {
    if (opened_) {
        mux_.remove_stream(&video_);
        if (audio_enabled_) mux_.remove_stream(&audio_);
    }
    mux_.close();
    block_queue_release(video_.queue);
    block_queue_release(audio_.queue);
}

std::unique_ptr<i_muxer> make_native_ts_muxer() { return std::make_unique<native_ts_muxer>(); }

int native_ts_muxer::open(const muxer_config& c) {
    // The audio values must be nonzero even when audio is disabled.
    if (c.sample_rate == 0 || c.channels == 0 || c.audio_bitrate == 0 || c.width == 0 || c.height == 0 ||
        c.frame_rate == 0 || c.video_bitrate == 0)
        return -1;
    if (opened_ || !video_.queue || !audio_.queue) return -1;
    config_ = c;
    video_.format = es_format();
    video_.format.category = es_video;
    video_.format.codec = c.video_codec == 265 ? es_fourcc("hevc") : es_fourcc("h264");
    video_.format.width = c.width;
    video_.format.height = c.height;
    video_.format.extra = c.video_header;
    audio_.format = es_format();
    audio_.format.category = es_audio;
    audio_.format.codec = c.audio_codec == 4 ? es_fourcc("mpga") : es_fourcc("mp4a");
    audio_.format.sample_rate = c.sample_rate;
    audio_.format.channels = c.channels;
    audio_.format.extra = c.audio_config;

    ts_mux_config mc;  // fixed: 200/70/400 ms, identifiers drawn, PIDs allocated
    int r = mux_.open(mc, on_packet, this);
    if (r != 0) return r;
    r = mux_.add_stream(&video_);
    if (r != 0) {
        mux_.close();
        return r;
    }
    inputs_ = 1;
    audio_enabled_ = c.audio_enabled != 0;
    if (audio_enabled_) {
        r = mux_.add_stream(&audio_);
        // Failure undoes the earlier steps and leaves `opened_` false, so the destructor does not
        // remove the streams again.
        if (r != 0) {
            mux_.remove_stream(&video_);
            mux_.close();
            return r;
        }
        inputs_ = 2;
    }
    printf("m_mp.audio_enable:%d\n", c.audio_enabled);
    opened_ = true;
    return 0;
}

int native_ts_muxer::write_video(const uint8_t* bytes, int length, int kind, int64_t pts) {
    if (!opened_ || !bytes || length <= 0) return 0;  // nothing to carry: dropped
    // With 36 or more blocks waiting, a key picture replaces the video backlog, since a decoder
    // can pick up again there. Queued audio stays.
    if (kind == frame_key && block_queue_count(video_.queue) > static_cast<size_t>(k_key_queue_limit)) {
        printf("Block Fifo Clean %d, v: %d, a: %d\n", config_.stream_index,
               static_cast<int>(block_queue_count(video_.queue)), static_cast<int>(block_queue_count(audio_.queue)));
        block_queue_empty(video_.queue);
    }
    ts_block* b = block_copy(bytes, static_cast<size_t>(length));
    if (!b) return 0;
    if (kind == frame_key) b->flags |= block_flag_key;
    // One timestamp serves as both, which fits only pictures whose decoding and display order are
    // the same.
    b->pts = b->dts = pts;
    block_queue_put(video_.queue, b);
    mux_.multiplex(false);
    return 0;
}

int native_ts_muxer::write_audio(const uint8_t* bytes, int length, int64_t pts) {
    if (!opened_ || !audio_enabled_ || !bytes || length <= 0) return 0;
    if (audio_.format.codec == es_fourcc("mp4a")) {
        // The ADTS header goes; the multiplexer writes its own.
        if (length <= 7) return 0;
        // Seven bytes is the ADTS header without a CRC; a frame no longer than that carries no
        // audio and was dropped above.
        bytes += 7;
        length -= 7;
    }
    ts_block* b = block_copy(bytes, static_cast<size_t>(length));
    if (!b) return 0;
    b->pts = b->dts = pts;
    block_queue_put(audio_.queue, b);
    mux_.multiplex(false);
    return 0;
}

// Data is accepted and discarded, so callers see success.
int native_ts_muxer::write_data(const uint8_t*, int) { return 0; }

int native_ts_muxer::flush() {
    if (!opened_) return -1;
    // Each flush pass moves at least one frame of the PCR stream; repeat
    // until nothing is queued, bounded by what was queued.
    size_t limit = block_queue_count(video_.queue) + block_queue_count(audio_.queue) + 4;
    auto pending = [&] {
        return block_queue_count(video_.queue) || block_queue_count(audio_.queue) || video_.state->pes ||
               (audio_enabled_ && audio_.state->pes);
    };
    while (pending() && limit-- > 0) mux_.multiplex(true);
    // Whole blocks only: the rest is completed with null packets.
    const uint64_t block = static_cast<uint64_t>(ts_once()) * 188;
    // With 7 packets per block (1316 bytes) and 3 stored (564 bytes), 4 null packets are added.
    // The last of them completes the block, and write_ts delivers it.
    const uint64_t stored = ring_.size();
    if (stored % block) {
        uint8_t null_packet[188];
        memset(null_packet, 0xff, sizeof null_packet);
        // Sync byte, then PID 0x1fff, which receivers discard, then payload only with counter 0.
        null_packet[0] = 0x47;
        null_packet[1] = 0x1f;
        null_packet[2] = 0xff;
        null_packet[3] = 0x10;
        for (uint64_t n = (block - stored % block) / 188; n > 0; --n) write_ts(null_packet, 188);
    }
    while (ring_.size() >= block) deliver_ready();
    return 0;
}

int native_ts_muxer::ts_once() const {
    const int n = ts_once_override_ ? ts_once_override_ : static_cast<int>(config_system().ts_once);
    // The upper limit matches `out_`, which holds 128 packets, so raising one means raising the
    // other. A setting of 1 becomes 3, and 200 becomes 128.
    return std::min(128, std::max(3, n));
}

// The multiplexer takes a plain function, so the object travels as the context pointer given to
// open.
void native_ts_muxer::on_packet(void* self, const uint8_t* packet) {
    static_cast<native_ts_muxer*>(self)->write_ts(packet, 188);
}

void native_ts_muxer::write_ts(const uint8_t* packet, int length) {
    if (!packet || length <= 0) return;
    // A nonzero result means the ring lacks room; it is doubled until the write fits or its
    // capacity stops growing.
    while (ring_.write(packet, static_cast<uint64_t>(length)) != 0) {
        const uint64_t before = ring_.capacity();
        ring_.double_buffer();
        if (ring_.capacity() == before) return;  // cannot grow: the packet is lost
    }
    deliver_ready();
}

void native_ts_muxer::deliver_ready() {
    const uint64_t block = static_cast<uint64_t>(ts_once()) * 188;
    // At most one block leaves per call, which keeps up when packets arrive singly; flush loops to
    // empty a fuller ring.
    if (ring_.size() < block) return;
    if (ring_.read(out_, block) != 0) return;
    // The next block overwrites `out_`, so a receiver must copy whatever it keeps after returning.
    if (deliver_) deliver_(config_.stream_index, out_, static_cast<int>(block));
}
