/*
 * Keeps connection ids with their state in a mutex-guarded map, plus two id sets that the pushing
 * side reads without the lock. Adding or removing an id moves the generation; renew compares it
 * with the last one seen and rebuilds both sets from the map when they differ.
 */
#include "net/http_stream_clients.h"

bool http_stream_clients::add(uint32_t id, state s) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!states_.emplace(id, s).second) return false;
    generation_.fetch_add(1, std::memory_order_release);
    return true;
}

bool http_stream_clients::remove(uint32_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (states_.erase(id) == 0) return false;
    generation_.fetch_add(1, std::memory_order_release);
    return true;
}

size_t http_stream_clients::size() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return states_.size();
}

bool http_stream_clients::contains(uint32_t id) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return states_.count(id) != 0;
}

void http_stream_clients::renew() {
    // seen_ starts at all ones and the generation at 0, so the first call rebuilds.
    if (generation_.load(std::memory_order_acquire) == seen_) return;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    seen_ = generation_.load(std::memory_order_relaxed);
    receiving_.clear();
    waiting_.clear();
    for (const auto& entry : states_) (entry.second == waiting ? waiting_ : receiving_).insert(entry.first);
}

const std::set<uint32_t>& http_stream_clients::receivers() {
    renew();
    return receiving_;
}

std::set<uint32_t> http_stream_clients::start_waiting() {
    renew();
    std::set<uint32_t> switched;
    if (waiting_.empty()) return switched;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (uint32_t id : waiting_) {
            auto it = states_.find(id);
            if (it != states_.end() && it->second == waiting) {
                // Switched in the map too, or the next rebuild would put the id back among the
                // waiting. The generation stays, as both sets are brought up to date below.
                it->second = receiving;
                switched.insert(id);
            }
        }
    }
    // Ids that left meanwhile moved the generation: the next renew drops them.
    waiting_.clear();
    receiving_.insert(switched.begin(), switched.end());
    return switched;
}
