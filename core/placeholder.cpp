#include "core/placeholder.h"

#include <stdio.h>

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

}  // namespace

void placeholder_call(const char* operation, const std::string& arguments) {
    std::lock_guard<std::mutex> g(lock);
    auto found = records.find(operation);
    if (found == records.end()) {
        printf("placeholder: %s\n", operation);
        found = records.emplace(operation, call_record()).first;
    }
    call_record& r = found->second;
    ++r.count;
    if (r.latest.size() == kept_calls) r.latest.erase(r.latest.begin());
    r.latest.push_back(arguments);
}

void placeholder(const char* operation) { placeholder_call(operation, std::string()); }

size_t placeholder_count(const char* operation) {
    std::lock_guard<std::mutex> g(lock);
    auto it = records.find(operation);
    return it == records.end() ? 0 : it->second.count;
}

std::vector<std::string> placeholder_calls(const char* operation) {
    std::lock_guard<std::mutex> g(lock);
    auto it = records.find(operation);
    return it == records.end() ? std::vector<std::string>() : it->second.latest;
}

void placeholder_calls_clear() {
    std::lock_guard<std::mutex> g(lock);
    for (auto& r : records) r.second = call_record();
}
