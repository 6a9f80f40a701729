#include "core/placeholder.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <map>
#include <mutex>

namespace {

// Some placeholders stand on per-frame paths: keep a bounded history.
constexpr size_t kept_calls = 64;

struct call_record {
    size_t count = 0;
    std::vector<std::string> latest;
};

std::mutex lock;
std::map<std::string, call_record> records;

// Calls without arguments after the first one are only counted, without a
// lock or an allocation: their operation texts are literals, found by
// address. Entries are only ever added (under `lock`), never moved.
struct counted_site {
    std::atomic<const char*> operation{nullptr};
    std::atomic<size_t> count{0};
};
constexpr size_t site_slots = 128;
counted_site sites[site_slots];

counted_site* find_site(const char* operation) {
    for (auto& s : sites) {
        const char* o = s.operation.load(std::memory_order_acquire);
        if (o == operation) return &s;
        if (!o) return nullptr;
    }
    return nullptr;
}

// Sum of the counted calls of every site with this text (the same text may
// stand at several addresses).
size_t site_count(const char* operation) {
    size_t n = 0;
    for (auto& s : sites) {
        const char* o = s.operation.load(std::memory_order_acquire);
        if (!o) break;
        if (strcmp(o, operation) == 0) n += s.count.load(std::memory_order_relaxed);
    }
    return n;
}

call_record& record_locked(const char* operation) {
    auto found = records.find(operation);
    if (found == records.end()) {
        printf("placeholder: %s\n", operation);
        found = records.emplace(operation, call_record()).first;
    }
    return found->second;
}

}  // namespace

void placeholder_call(const char* operation, const std::string& arguments) {
    std::lock_guard<std::mutex> g(lock);
    call_record& r = record_locked(operation);
    ++r.count;
    if (r.latest.size() == kept_calls) r.latest.erase(r.latest.begin());
    r.latest.push_back(arguments);
}

void placeholder(const char* operation) {
    if (counted_site* s = find_site(operation)) {
        s->count.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::lock_guard<std::mutex> g(lock);
    call_record& r = record_locked(operation);
    for (auto& s : sites) {
        const char* o = s.operation.load(std::memory_order_acquire);
        if (o == operation) break;  // entered meanwhile
        if (o) continue;
        s.operation.store(operation, std::memory_order_release);
        break;
    }
    if (counted_site* s = find_site(operation))
        s->count.fetch_add(1, std::memory_order_relaxed);
    else {  // table full: counted the slow way
        ++r.count;
        if (r.latest.size() == kept_calls) r.latest.erase(r.latest.begin());
        r.latest.emplace_back();
    }
}

size_t placeholder_count(const char* operation) {
    std::lock_guard<std::mutex> g(lock);
    auto it = records.find(operation);
    return (it == records.end() ? 0 : it->second.count) + site_count(operation);
}

std::vector<std::string> placeholder_calls(const char* operation) {
    std::lock_guard<std::mutex> g(lock);
    auto it = records.find(operation);
    std::vector<std::string> calls = it == records.end() ? std::vector<std::string>() : it->second.latest;
    // Calls without arguments left an empty text each.
    const size_t counted = site_count(operation);
    for (size_t i = 0; i < counted && calls.size() < kept_calls; ++i) calls.emplace_back();
    return calls;
}

void placeholder_calls_clear() {
    std::lock_guard<std::mutex> g(lock);
    for (auto& r : records) r.second = call_record();
    for (auto& s : sites) s.count.store(0, std::memory_order_relaxed);
}
