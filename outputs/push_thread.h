// A push thread that can be joined with a time limit: the body reports its
// end through a future (steady clock), and a thread that outlives the limit
// is detached, never destroyed while joinable.
#pragma once
#include <chrono>
#include <functional>
#include <future>

#include <boost/thread/thread.hpp>

class push_thread {
public:
    explicit push_thread(std::function<void()> body) {
        std::promise<void> done;
        finished_ = done.get_future();
        thread_ = boost::thread([body = std::move(body), done = std::move(done)]() mutable {
            body();
            done.set_value();
        });
    }
    ~push_thread() {
        if (thread_.joinable()) thread_.detach();
    }
    push_thread(const push_thread&) = delete;
    push_thread& operator=(const push_thread&) = delete;

    bool joinable() const { return thread_.joinable(); }
    // True when the thread ended within `ms` (it is then joined).
    bool join_for(int ms) {
        if (!thread_.joinable()) return true;
        if (finished_.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return false;
        thread_.join();
        return true;
    }
    void detach() {
        if (thread_.joinable()) thread_.detach();
    }

private:
    boost::thread thread_;
    std::future<void> finished_;
};
