/*
 * Keeps a copy of the calls reported through push_record_add() while recording is switched on. One
 * mutex guards the one list, and readers get copies made under it, so they may use them while
 * recording goes on. The switch is an atomic checked before anything is copied.
 */
#include "net/push_recorder.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex& lock() {
    static std::mutex m;
    return m;
}
std::vector<push_record>& records() {
    static std::vector<push_record> r;
    return r;
}
std::atomic<bool> enabled{false};
}  // namespace

void push_recording_enable(bool on) { enabled.store(on); }
bool push_recording_enabled() { return enabled.load(std::memory_order_relaxed); }

void push_record_add(const char* entry, int stream, int kind, const uint8_t* bytes, int length,
                     int64_t value, int64_t sequence) {
    if (!enabled.load()) return;
    push_record r;
    r.entry = entry;
    r.stream = stream;
    r.kind = kind;
    r.value = value;
    r.sequence = sequence;
    // Null or empty input still makes a record, just one without bytes. This copy is made before
    // taking the lock.
    if (bytes && length > 0) r.bytes.assign(bytes, bytes + length);
    std::lock_guard<std::mutex> g(lock());
    records().push_back(std::move(r));
}

std::vector<push_record> push_records() {
    std::lock_guard<std::mutex> g(lock());
    return records();
}

std::vector<push_record> push_records(const std::string& entry, int stream) {
    std::lock_guard<std::mutex> g(lock());
    std::vector<push_record> out;
    for (const auto& r : records())
        if (r.entry == entry && r.stream == stream) out.push_back(r);
    return out;
}

void push_records_clear() {
    std::lock_guard<std::mutex> g(lock());
    records().clear();
}
