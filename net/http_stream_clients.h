// The connections of one kind of HTTP media stream of one stream.
//
// Request handlers (web server event thread) add and remove ids under the
// table's mutex and move its generation on. The pushing side (the main
// thread, the only one that pushes media) keeps its own copy of the ids and
// takes the mutex only when the generation has moved, so a steady stream
// neither locks nor copies the id set for each block.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <unordered_map>

class http_stream_clients {
public:
    enum state { receiving = 0, waiting = 1 };

    // Enters the id with `s` unless it is already there (then its state
    // stays); true when it was entered.
    bool add(uint32_t id, state s);
    // True when the id was there.
    bool remove(uint32_t id);
    size_t size();
    bool contains(uint32_t id);

    // Pushing side only.
    // The receiving ids, renewed when the table changed.
    const std::set<uint32_t>& receivers();
    // Switches every waiting id to receiving and returns them (empty when
    // none waits).
    std::set<uint32_t> start_waiting();

private:
    void renew();

    std::recursive_mutex mutex_;
    std::unordered_map<uint32_t, int> states_;
    std::atomic<uint64_t> generation_{0};

    // The pushing side's view.
    uint64_t seen_ = ~uint64_t(0);
    std::set<uint32_t> receiving_, waiting_;
};
