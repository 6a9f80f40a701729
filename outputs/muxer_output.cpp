/*
 * Manages one output slot: a configuration and a multiplexer that exists only while the output is
 * open. A video header, an opening frame or a first data block opens it; audio never does. A
 * failed open or video write drops the multiplexer, so that a later call can make a new one. Video
 * headers also time the HLS segment cuts and the splitting of recordings. A recursive lock covers
 * this state, and open_muxer relies on its caller to hold it.
 */
#include "outputs/muxer_output.h"

#include <stdio.h>

#include <atomic>

#include "core/config_records.h"
#include "core/pipeline.h"
#include "outputs/aac_audio_config.h"
#include "outputs/ffmpeg_muxer.h"
#include "outputs/http_stream_buffers.h"
#include "outputs/muxer_factory.h"
#include "outputs/muxer_write_callbacks.h"

namespace {
using guard = std::lock_guard<std::recursive_mutex>;
// While no source is set, opening with codec 10 leaves audio_config as it was.
std::atomic<audio_header_source> header_source{nullptr};
}  // namespace

void set_audio_header_source(audio_header_source source) { header_source.store(source); }

muxer_output::~muxer_output() { close(); }

// An open multiplexer goes on with its old settings; the new ones count from the next open.
void muxer_output::set_config(const muxer_config& config) {
    guard g(lock_);
    config_ = config;
}

void muxer_output::close() {
    guard g(lock_);
    muxer_.reset();
    // Clearing both lets the next start try at once and print a failure again.
    open_backoff_ = 0;
    failure_printed_ = false;
}

int muxer_output::audio_codec() {
    guard g(lock_);
    return config_.audio_codec;
}

int muxer_output::audio_only() {
    guard g(lock_);
    return config_.audio_only;
}

std::string muxer_output::url() {
    guard g(lock_);
    return config_.url;
}

bool muxer_output::is_open() {
    guard g(lock_);
    return muxer_ != nullptr;
}

muxer_config muxer_output::config() {
    guard g(lock_);
    return config_;
}

int64_t muxer_output::last_cut() {
    guard g(lock_);
    return last_cut_;
}

int muxer_output::open_backoff() {
    guard g(lock_);
    return open_backoff_;
}

int muxer_output::open_muxer(const uint8_t* bytes, int length) {
    // After a failed open, the next 20 attempts are refused unheard and the 21st tries again.
    if (open_backoff_ > 0) {
        --open_backoff_;
        return -1;
    }
    config_.video_header.assign(bytes, bytes + (bytes && length > 0 ? length : 0));
    if (config_.audio_codec == 10) {
        uint8_t extradata[1024];
        int size = sizeof extradata;
        const audio_header_source source = header_source.load();
        // Index 1 splits into input 0 and stream 1. A result outside 1 to 1024 is ignored.
        const int n = source ? source(config_.stream_index / 2, config_.stream_index % 2, extradata, &size) : -1;
        if (n > 0 && n <= static_cast<int>(sizeof extradata)) config_.audio_config.assign(extradata, extradata + n);
    } else {
        uint8_t asc[2];
        aac_audio_config(config_.audio_codec, config_.sample_rate, config_.channels, asc);
        config_.audio_config.assign(asc, asc + 2);
    }
    muxer_ = make_output_muxer(config_);
    // Must be set before open, which reads the configuration; repeated failures are then marked
    // quiet.
    config_.quiet = failure_printed_;
    if (muxer_->open(config_) != 0) {
        if (!failure_printed_)
            printf("muxer %d,type:%d,url:%s open failed.\n", config_.stream_index, config_.output_type,
                   config_.url.c_str());
        failure_printed_ = true;
        muxer_.reset();
        open_backoff_ = 20;
        return -1;
    }
    return 0;
}

int muxer_output::write_video(const uint8_t* bytes, int length, int kind, int64_t pts) {
    guard g(lock_);
    if (!config_.enabled) return -1;
    if (kind == frame_header) {
        const uint64_t period_unit = static_cast<uint64_t>(clock_rate());
        if (config_.output_type == output_hls_ts) {
            uint64_t elapsed = 0;
            if (last_cut_ == 0)
                last_cut_ = pts;
            else
                elapsed = static_cast<uint64_t>(pts - last_cut_);
            // The first header only sets the start. With a clock rate of 90000 and a splitter time
            // of 5, a header 450,000 ticks later cuts. A pts that jumps back wraps to a huge
            // unsigned value and cuts at once.
            if (elapsed >= uint64_t(config_system().hls_splitter_time) * period_unit) {
                if (muxer_) {
                    // Flushed first, so that bytes still held land in the segment being ended.
                    muxer_->flush();
                    ts_segment_write(stream_opaque(config_.stream_index), nullptr, static_cast<int>(elapsed));
                }
                last_cut_ = pts;
            }
        }
        auto& sys = config_system();
        if (config_.output_type == output_ts && sys.recording && config_.stream_index == 0) {
            const int64_t start = sys.record_start_ts.load();
            if (start == 0 || static_cast<uint64_t>(pts - start) >= uint64_t(sys.file_split_time) * period_unit) {
                // What the muxer still holds belongs to the period before
                // the cut; flushed while a new recording has no start yet,
                // it is not recorded at all.
                if (muxer_) muxer_->flush();
                sys.record_start_ts.store(pts);
                if (muxer_) ts_output_write(stream_opaque(config_.stream_index), nullptr, 0);
            }
        }
        if (muxer_) return 0;
        return open_muxer(bytes, length);
    }
    if (kind == frame_opening && !muxer_) return open_muxer(bytes, length);
    if (!muxer_) return -1;
    const int r = muxer_->write_video(bytes, length, kind, pts);
    if (r != 0) {
        // A header the container refused makes every write fail: said once
        // per pass, while the open is retried at every parameter-set header.
        if (!failure_printed_)
            printf("write_video id(%d), type(%d), failed with %d\n", config_.stream_index, config_.output_type, r);
        failure_printed_ = true;
        muxer_.reset();
    }
    return r;
}

int muxer_output::write_audio(const uint8_t* bytes, int length, int64_t pts) {
    guard g(lock_);
    // A closed slot answers 0 here, not -1 as for video, so callers do not take missing audio for
    // a failure.
    if (!config_.enabled || !muxer_) return 0;
    const int r = muxer_->write_audio(bytes, length, pts);
    // With video present, only a failed video write closes the output.
    if (r != 0 && config_.audio_only) muxer_.reset();
    return r;
}

int muxer_output::write_data(const uint8_t* bytes, int length) {
    guard g(lock_);
    if (!config_.enabled) return 0;
    // Opens without a header and without the retry delay: after a failure each further block tries
    // again, and the caller still sees 0.
    if (!muxer_) {
        muxer_ = make_ffmpeg_muxer();
        config_.quiet = failure_printed_;
        if (muxer_->open(config_) != 0) {
            if (!failure_printed_)
                printf("muxer %d,type:%d,url:%s open failed.\n", config_.stream_index, config_.output_type,
                       config_.url.c_str());
            failure_printed_ = true;
            muxer_.reset();
            return 0;
        }
    }
    return muxer_->write_data(bytes, length);
}
