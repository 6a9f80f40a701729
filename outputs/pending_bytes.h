// The bytes a stream splitter scans at one write: the written bytes
// themselves when nothing is pending, else the pending bytes with the written
// ones appended (the only copy). Afterwards keep_from() leaves the unscanned
// rest pending.
#pragma once
#include <cstdint>
#include <new>
#include <vector>

class pending_bytes {
public:
    pending_bytes(std::vector<uint8_t>& pending, const uint8_t* bytes, uint64_t length) : pending_(pending) {
        if (pending_.empty()) {
            data = bytes;
            size = length;
            return;
        }
        try {
            pending_.insert(pending_.end(), bytes, bytes + length);
        } catch (const std::bad_alloc&) {
            return;  // no room: these bytes are dropped, data stays null
        }
        data = pending_.data();
        size = pending_.size();
        joined_ = true;
    }

    // The bytes from `at` on stay pending (copied when they were the
    // written ones).
    void keep_from(uint64_t at) {
        if (!data) return;
        if (!joined_) {
            if (at < size) {
                try {
                    pending_.assign(data + at, data + size);
                } catch (const std::bad_alloc&) {
                    pending_.clear();
                }
            }
            return;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    const uint8_t* data = nullptr;
    uint64_t size = 0;

private:
    std::vector<uint8_t>& pending_;
    bool joined_ = false;
};
