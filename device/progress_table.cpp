/*
 * Keeps the latest percentage of each item in a map, with a queue of first insertions beside it to
 * find the oldest entry. One mutex guards both, and they must hold the same items.
 */
#include "device/progress_table.h"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

namespace {

struct progress_table {
    std::mutex mutex;
    std::map<std::string, int> percent;
    std::deque<std::string> order;  // oldest first
};

progress_table& table() {
    static progress_table t;
    return t;
}

std::atomic<progress_observer> observer{nullptr};

}  // namespace

void set_progress_observer(progress_observer o) { observer = o; }

void long_progress_set(const std::string& item, int percent) {
    // Called before the lock is taken, so an observer may read the table; it then still sees the
    // old value.
    if (progress_observer o = observer.load()) o(item, percent);
    progress_table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.percent.find(item);
    if (it != t.percent.end()) {
        // An update keeps the item's place in the queue: age counts from its first insertion.
        it->second = percent;
        return;
    }
    t.percent.emplace(item, percent);
    t.order.push_back(item);
    if (t.order.size() > progress_table_limit) {
        t.percent.erase(t.order.front());
        t.order.pop_front();
    }
}

int long_progress_get(const std::string& item) {
    progress_table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.percent.find(item);
    return it == t.percent.end() ? 0 : it->second;
}

void long_progress_clear() {
    progress_table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.percent.clear();
    t.order.clear();
}
