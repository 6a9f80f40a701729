/*
 * Spreads streaming connections over a fixed set of threads, each calling sender_write on its own
 * connections once per tick. A connection enters through add() onto a shard's incoming list under
 * that shard's mutex, and run() moves it to a list that only its own thread touches, so the
 * writing itself holds no shard lock. It leaves when sender_write returns false, or through
 * sender_release when the thread ends.
 */
#include "net/media_sender.h"

#include <sys/uio.h>

#include <algorithm>
#include <string>

#include "core/thread_registry.h"
#include "net/buffer_tcp.h"

media_sender::~media_sender() { stop(); }

// Linear between the two ends: up to 128 connections give 20000 us, 256 give (20000 * 256 + 20000
// * 128) / 256 = 30000 us, 384 and more give 40000 us. Clamping before subtracting keeps the
// unsigned difference from wrapping.
std::chrono::microseconds media_sender::period_for(size_t connections) {
    constexpr size_t few = 128, many = 384;
    const size_t n = std::min(std::max(connections, few), many) - few;
    return std::chrono::microseconds(
        (period_ms * 1000 * (many - few) + (longest_period_ms - period_ms) * 1000 * n) / (many - few));
}

bool media_sender::add(const std::shared_ptr<buffer_tcp>& connection) {
    {
        std::lock_guard<std::mutex> lock(start_mutex_);
        if (stopped_) return false;
        if (!started_) {
            started_ = true;
            for (int i = 0; i < shards; ++i)
                shards_[i].thread = std::thread([this, i] { run(shards_[i], i); });
        }
    }
    // Connection ids are even: spread by the next bit up.
    shard& s = shards_[connection->id() / 2 % shards];
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.incoming.push_back(connection);
        // Only a shard waiting without a tick needs waking; a busy one finds the newcomer at its
        // next tick. Clearing idle here spares the next add() a second notify.
        wake = s.idle;
        s.idle = false;
    }
    if (wake) s.wake.notify_one();
    return true;
}

void media_sender::stop() {
    {
        std::lock_guard<std::mutex> lock(start_mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    for (shard& s : shards_) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.stop = true;
        }
        s.wake.notify_one();
        // Joined with s.mutex released, because run() must take it to see the flag.
        if (s.thread.joinable()) s.thread.join();
    }
}

void media_sender::run(shard& s, int index) {
    set_thread_name(("media_send" + std::to_string(index)).c_str());
    using clock = std::chrono::steady_clock;
    std::vector<std::shared_ptr<buffer_tcp>> serving;
    size_t counted = 0;  // this shard's part of served_
    std::vector<iovec> iov;
    std::vector<std::shared_ptr<tuft::buffer>> holds;
    clock::time_point tick = clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            if (serving.empty() && s.incoming.empty()) {
                s.idle = true;
                s.wake.wait(lock, [&s] { return s.stop || !s.incoming.empty(); });
                s.idle = false;
            } else {
                s.wake.wait_until(lock, tick, [&s] { return s.stop; });
            }
            if (s.stop) break;
            for (auto& c : s.incoming) serving.push_back(std::move(c));
            s.incoming.clear();
        }
        // Each shard adds only its own change, since all of them share this counter.
        served_ += serving.size() - counted;  // wraps back on a fall
        counted = serving.size();
        // The next instant of the grid; an overrun skips ticks rather than
        // bunching them. The shards tick half a period apart, so they do not
        // compete for the same instants.
        const clock::duration period = period_for(served_.load());
        const clock::duration offset = period * index / shards;
        const clock::duration now = clock::now().time_since_epoch() - offset;
        // With a 20 ms period, shard 1 has offset 10: at 47 ms, now is 37, 37 / 20 is 1, and the
        // tick falls at 2 * 20 + 10 = 50 ms.
        tick = clock::time_point((now / period + 1) * period + offset);

        for (size_t i = 0; i < serving.size();) {
            if (serving[i]->sender_write(iov, holds)) {
                ++i;
            } else {
                // The last connection fills the gap and is served next, so i stays put.
                serving[i] = std::move(serving.back());
                serving.pop_back();
            }
        }
    }
    // Whatever is still queued goes back to the connections' own threads.
    std::vector<std::shared_ptr<buffer_tcp>> left;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        left.swap(s.incoming);
    }
    served_ -= counted;
    for (auto& c : serving) c->sender_release();
    for (auto& c : left) c->sender_release();
    unregister_thread(false);
}
