// A pointer to an immutable value that a writer replaces while readers on
// other threads keep using the value they found, without any lock: readers
// announce themselves in a counter, and the writer frees the old value only
// once it has seen no reader in flight after the swap. Writers must be
// serialised by their caller; readers must not block while inside.
#pragma once
#include <atomic>
#include <memory>
#include <thread>

template <typename T>
class rtsp_cow {
public:
    rtsp_cow() = default;
    ~rtsp_cow() { delete current_.load(); }
    rtsp_cow(const rtsp_cow&) = delete;
    rtsp_cow& operator=(const rtsp_cow&) = delete;

    // Calls `use` with the current value (null when none was set).
    template <typename Use>
    void read(Use&& use) const {
        readers_.fetch_add(1);
        const T* value = current_.load();
        use(value);
        readers_.fetch_sub(1);
    }

    // For the writer: the value it set last.
    const T* get() const { return current_.load(); }

    // Publishes `next` and frees the value it replaces once no reader can
    // still hold it.
    void replace(std::unique_ptr<T> next) {
        const T* old = current_.exchange(next.release());
        if (!old) return;
        while (readers_.load() != 0) std::this_thread::yield();
        delete old;
    }

private:
    mutable std::atomic<int> readers_{0};
    std::atomic<const T*> current_{nullptr};
};
