// Waits between the set-up attempts of one stream whose capture node or
// encoder channel cannot be set up: 1 s after the first failure, doubling up
// to 30 s. A stream that then ran a full minute counts as healthy again and
// starts over from 1 s.
#pragma once
#include <chrono>

class setup_backoff {
public:
    static constexpr std::chrono::seconds first_wait{1};
    static constexpr std::chrono::seconds longest_wait{30};
    static constexpr std::chrono::seconds good_run{60};

    // A set-up failed: the wait before the next attempt.
    std::chrono::seconds failed();
    // A capture run set up and then ran for `ran` before it ended.
    void ran(std::chrono::steady_clock::duration ran);
    // Set-up failures since the stream was last healthy.
    int failures() const { return failures_; }

private:
    std::chrono::seconds next_ = first_wait;
    int failures_ = 0;
};
