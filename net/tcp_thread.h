// A thread that can be joined with a time limit: the body reports its end
// through a future, so the wait needs no clock library of Boost.
#pragma once
#include <chrono>
#include <functional>
#include <future>

#include <boost/thread/thread.hpp>

class tcp_thread {
public:
    explicit tcp_thread(std::function<void()> body) {
        std::promise<void> done;
        finished_ = done.get_future();
        thread_ = boost::thread([body = std::move(body), done = std::move(done)]() mutable {
            body();
            done.set_value();
        });
    }
    ~tcp_thread() {
        if (thread_.joinable()) thread_.detach();
    }
    // True when the thread ended within `ms` milliseconds (it is then joined).
    bool join_for(int ms) {
        if (!thread_.joinable()) return true;
        if (finished_.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready)
            return false;
        thread_.join();
        return true;
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    boost::thread thread_;
    std::future<void> finished_;
};
