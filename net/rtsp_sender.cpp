/*
 * Separates the callers of push from the delivery by a bounded queue that one thread empties in
 * batches. push adds packets under mutex_; run swaps the whole queue out and calls deliver_
 * without the lock, so pushing goes on during a delivery. A second thread, with a mutex and
 * condition variable of its own, takes on part of a delivery through in_parallel.
 */
#include "net/rtsp_sender.h"

#include "core/thread_registry.h"

rtsp_sender::rtsp_sender(deliver_fn deliver) : deliver_(std::move(deliver)) {
    // The helper starts first because a delivery on the other thread may call in_parallel.
    helper_ = std::thread([this] { run_helper(); });
    thread_ = std::thread([this] { run(); });
}

rtsp_sender::~rtsp_sender() { stop(); }

void rtsp_sender::stop() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
    // The sending thread has to end before the helper: it still delivers what is queued, and
    // without the helper an in_parallel call in that delivery would wait for ever.
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard<std::mutex> g(helper_mutex_);
        helper_stop_ = true;
    }
    helper_cv_.notify_all();
    if (helper_.joinable()) helper_.join();
}

// helper_job_ points at the caller's function, not at a copy, so the final wait also keeps it
// alive while the helper runs it. There is one job slot, so calls must not overlap.
void rtsp_sender::in_parallel(const std::function<void()>& beside, const std::function<void()>& own) {
    {
        std::lock_guard<std::mutex> g(helper_mutex_);
        helper_job_ = &beside;
    }
    helper_cv_.notify_all();
    own();
    std::unique_lock<std::mutex> g(helper_mutex_);
    helper_cv_.wait(g, [this] { return helper_job_ == nullptr; });
}

void rtsp_sender::run_helper() {
    set_thread_name("rtsp_sender2");
    std::unique_lock<std::mutex> g(helper_mutex_);
    for (;;) {
        helper_cv_.wait(g, [this] { return helper_job_ != nullptr || helper_stop_; });
        if (helper_stop_) break;
        const std::function<void()>* job = helper_job_;
        g.unlock();
        (*job)();
        g.lock();
        helper_job_ = nullptr;
        helper_cv_.notify_all();
    }
    g.unlock();
    unregister_thread(false);
}

bool rtsp_sender::push(int stream, int track, bool rtcp, const uint8_t* packet, int length) {
    rtsp_queued_packet p;
    p.stream = stream;
    p.track = track;
    p.rtcp = rtcp;
    // Copied before the lock is taken, so a large packet does not hold up other callers or the
    // sending thread.
    const bool copied = p.bytes.assign(packet, uint64_t(length));
    std::unique_lock<std::mutex> g(mutex_);
    ++pushed_;
    // Counted as delivered when dropped, so a wait never hangs on them.
    if (stop_ || !copied || queued_bytes_ + uint64_t(length) > queue_limit) {
        ++dropped_;
        ++delivered_;
        return false;
    }
    queue_.push_back(std::move(p));
    queued_bytes_ += uint64_t(length);
    // Only a sleeping thread needs the wake-up; a busy one takes the packet
    // with its next batch.
    const bool wake = sleeping_;
    g.unlock();
    if (wake) wake_.notify_one();
    return true;
}

void rtsp_sender::wait_delivered() {
    std::unique_lock<std::mutex> g(mutex_);
    const uint64_t target = pushed_;
    delivered_cv_.wait(g, [&] { return delivered_ >= target; });
}

uint64_t rtsp_sender::dropped() {
    std::lock_guard<std::mutex> g(mutex_);
    return dropped_;
}

void rtsp_sender::run() {
    set_thread_name("rtsp_sender");
    std::vector<rtsp_queued_packet> batch;
    std::unique_lock<std::mutex> g(mutex_);
    for (;;) {
        // A stop request does not end the loop while packets are queued; they go through another
        // round first.
        while (queue_.empty() && !stop_) {
            sleeping_ = true;
            wake_.wait(g);
            sleeping_ = false;
        }
        if (queue_.empty()) break;  // stopping, nothing left
        batch.swap(queue_);
        // The limit covers waiting packets, not the batch being delivered, so nearly twice
        // queue_limit can be held in memory.
        queued_bytes_ = 0;
        g.unlock();
        deliver_(batch);
        const uint64_t n = batch.size();
        // clear keeps the vector's capacity and the next swap hands it to queue_, so the two
        // vectors take turns without growing anew.
        batch.clear();
        g.lock();
        delivered_ += n;
        delivered_cv_.notify_all();
    }
    g.unlock();
    unregister_thread(false);
}
