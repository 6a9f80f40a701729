/*
 * Keeps each issued nonce in a map for lookup and in a deque for its age, both changed under one
 * mutex so that they hold the same nonces.
 */
#include "net/digest_nonce_counts.h"

void digest_nonce_counts::issued(const std::string& nonce) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A nonce issued twice keeps its count and its place; a second queue entry would get it
    // evicted too early.
    if (!highest_.emplace(nonce, 0).second) return;
    order_.push_back(nonce);
    if (order_.size() > capacity) {
        highest_.erase(order_.front());
        order_.pop_front();
    }
}

digest_nonce_counts::use_result digest_nonce_counts::use(const std::string& nonce, uint32_t nc) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = highest_.find(nonce);
    if (it == highest_.end()) return unknown;
    // The count starts at 0, so nc 1 passes; after 5, both 5 and 3 are replays, while 9 may skip
    // ahead.
    if (nc <= it->second) return replayed;
    it->second = nc;
    return accepted;
}

void digest_nonce_counts::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.clear();
    highest_.clear();
}

digest_nonce_counts& digest_nonces() {
    static digest_nonce_counts counts;
    return counts;
}

bool parse_digest_nc(const std::string& text, uint32_t& nc) {
    if (text.size() != 8) return false;
    uint32_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    if (value == 0) return false;
    nc = value;
    return true;
}
