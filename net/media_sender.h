// The media sender of one TCP server: a couple of threads that write the
// queued media blocks of every streaming connection, each on a grid of
// ticks, without blocking and mostly with one sendfile per connection per
// tick (blocks in the media store go out by reference). Streaming
// connections thus cost no thread wake-up of their own per batch; their own
// threads only read, write replies and keep the connection's rules.
//
// The ticks are 20 ms apart while the sender serves up to 128 connections.
// Each write costs about the same whatever its size (on loopback the
// receiver's work is charged to it as well), so with more connections the
// ticks spread out, up to 40 ms at 384 and beyond: a block then waits
// 20 ms on average instead of 10, and the sender writes half as often.
//
// A connection is handed over when a media block finds its thread idle with
// nothing queued, and handed back to its thread (which then writes in the
// ordinary blocking way, under the usual send time limit) as soon as anything
// else is queued or its socket is full.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/media_feed.h"
#include "net/media_store.h"

class buffer_tcp;

class media_sender {
public:
    // Longest time a media block waits for its tick, with few and with
    // many connections served.
    static constexpr int period_ms = 20;
    static constexpr int longest_period_ms = 40;
    static constexpr int shards = 2;
    // The time between ticks while `connections` are served.
    static std::chrono::microseconds period_for(size_t connections);

    media_sender() : store_(std::make_shared<media_store>()) {}
    ~media_sender();  // stop()
    media_sender(const media_sender&) = delete;
    media_sender& operator=(const media_sender&) = delete;

    // Takes on a connection whose queued media the sender now writes (the
    // threads start with the first one). False once stopped: the connection
    // keeps writing by itself.
    bool add(const std::shared_ptr<buffer_tcp>& connection);
    // Hands every connection back to its own thread and ends the threads.
    void stop();
    // Where the server places the blocks it sends to many clients.
    media_store& store() { return *store_; }
    // The streams' blocks as their readers find them.
    media_feeds& feeds() { return feeds_; }

private:
    struct shard {
        std::mutex mutex;
        std::condition_variable wake;
        std::vector<std::shared_ptr<buffer_tcp>> incoming;
        bool idle = false;  // waiting without a tick: no connection to serve
        bool stop = false;
        std::thread thread;
    };
    void run(shard& s, int index);

    std::shared_ptr<media_store> store_;
    std::atomic<size_t> served_{0};  // connections on the shards' lists
    media_feeds feeds_;

    std::mutex start_mutex_;
    bool started_ = false;
    bool stopped_ = false;
    shard shards_[shards];
};
