/*
 * Guards the store's texts and byte lists with one shared lock. Readers copy or compare while
 * holding it shared; writers replace the value while holding it exclusively. A returned copy stays
 * valid after the lock is released.
 */
#include "core/config_types.h"

#include <mutex>
#include <shared_mutex>

namespace {

// One reader-writer lock for every text and byte list of the store: reads are
// short copies, writes are rare.
std::shared_mutex& text_lock() {
    static std::shared_mutex m;
    return m;
}

}  // namespace

std::string cfg_text::get() const {
    std::shared_lock<std::shared_mutex> g(text_lock());
    return v_;
}

bool cfg_text::set(const std::string& value) {
    // Works on a copy because the check may change the value, and takes the lock only afterwards,
    // so the check itself may read texts.
    std::string v = value;
    if (!config_check_field_text(this, v)) return false;
    std::unique_lock<std::shared_mutex> g(text_lock());
    v_ = std::move(v);
    return true;
}

void cfg_text::assign(const std::string& value) {
    std::unique_lock<std::shared_mutex> g(text_lock());
    v_ = value;
}

bool cfg_text::empty() const {
    std::shared_lock<std::shared_mutex> g(text_lock());
    return v_.empty();
}

bool cfg_text::operator==(const std::string& other) const {
    std::shared_lock<std::shared_mutex> g(text_lock());
    return v_ == other;
}

std::vector<uint8_t> cfg_bytes::get() const {
    std::shared_lock<std::shared_mutex> g(text_lock());
    return v_;
}

void cfg_bytes::set(const std::vector<uint8_t>& value) {
    std::unique_lock<std::shared_mutex> g(text_lock());
    v_ = value;
}

bool cfg_bytes::empty() const {
    std::shared_lock<std::shared_mutex> g(text_lock());
    return v_.empty();
}
