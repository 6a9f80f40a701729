/*
 * Hands out growing retry waits and resets them after a long enough run.
 */
#include "media/setup_backoff.h"

#include <algorithm>

constexpr std::chrono::seconds setup_backoff::first_wait;
constexpr std::chrono::seconds setup_backoff::longest_wait;
constexpr std::chrono::seconds setup_backoff::good_run;

std::chrono::seconds setup_backoff::failed() {
    std::chrono::seconds wait = next_;
    // The returned waits are 1, 2, 4, 8, 16, then 30.
    next_ = std::min(next_ * 2, longest_wait);
    ++failures_;
    return wait;
}

void setup_backoff::ran(std::chrono::steady_clock::duration ran) {
    if (ran < good_run) return;
    next_ = first_wait;
    failures_ = 0;
}
