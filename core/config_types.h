// Field types of the configuration store. Every thread reads the store and
// several write it (web, ONVIF, LAN search, input monitors, main thread), so:
//
//  - Numbers are `cfg_u32`, `cfg_i32`, `cfg_i64`: relaxed atomics that behave
//    like plain numbers. Read them as values (`if (s.rtsp_enable)`,
//    `uint32_t w = s.venc_width;`) and assign them (`s.venc_enable = 0;`).
//    Assignment stores without any check; `set(v)` stores only a value the
//    field's settings key accepts (see config_keys.h) and says whether it did.
//    Through printf's "..." pass `.load()` or a cast: the wrapper is a class.
//  - Texts are `cfg_text`: `get()` returns a copy taken under the store's
//    reader-writer lock, so a reader never sees a half-written string;
//    `set(v)` checks the value against the field's settings key (a text never
//    holds CR, LF or NUL) and stores it under the lock; `assign(v)` stores
//    without the key's check (code that builds trusted values: defaults,
//    normalization). `==`/`!=` against a string and `empty()` compare
//    under the lock.
//  - Byte lists are `cfg_bytes` with the same `get`/`set`.
#pragma once
#include <atomic>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <string>
#include <vector>

// Checks of a value against the settings key of the field at `field`
// (config_keys.cpp). A field without a key accepts any number and any text
// without CR, LF or NUL. The value may be adjusted (a clamp, a "/" put in
// front of a URI).
bool config_check_field_number(const void* field, int64_t& value);
bool config_check_field_text(const void* field, std::string& value);

template <typename T>
class cfg_num {
public:
    using value_type = T;
    constexpr cfg_num(T v = 0) noexcept : v_(v) {}
    cfg_num(const cfg_num&) = delete;
    cfg_num& operator=(const cfg_num& o) noexcept {
        store(o.load());
        return *this;
    }
    cfg_num& operator=(T v) noexcept {
        store(v);
        return *this;
    }
    operator T() const noexcept { return load(); }

    T load(std::memory_order order = std::memory_order_relaxed) const noexcept { return v_.load(order); }
    void store(T v, std::memory_order order = std::memory_order_relaxed) noexcept { v_.store(v, order); }
    T exchange(T v) noexcept { return v_.exchange(v, std::memory_order_relaxed); }
    T fetch_add(T v) noexcept { return v_.fetch_add(v, std::memory_order_relaxed); }
    cfg_num& operator+=(T v) noexcept {
        fetch_add(v);
        return *this;
    }
    cfg_num& operator++() noexcept {
        fetch_add(1);
        return *this;
    }

    // Stores `v` when the field's settings key accepts it (after the key's
    // adjustment); false leaves the field unchanged.
    bool set(int64_t v) noexcept {
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            (std::is_same<T, int64_t>::value ? false : v > static_cast<int64_t>(std::numeric_limits<T>::max())))
            return false;
        if (!config_check_field_number(this, v)) return false;
        store(static_cast<T>(v));
        return true;
    }

private:
    std::atomic<T> v_;
};

using cfg_u32 = cfg_num<uint32_t>;
using cfg_i32 = cfg_num<int32_t>;
using cfg_i64 = cfg_num<int64_t>;

class cfg_text {
public:
    cfg_text() = default;
    cfg_text(const cfg_text&) = delete;
    cfg_text& operator=(const cfg_text&) = delete;

    std::string get() const;
    operator std::string() const { return get(); }
    // Checked store (the field's settings key); false leaves the text as it was.
    bool set(const std::string& value);
    // Unchecked store for trusted values.
    void assign(const std::string& value);
    bool empty() const;
    bool operator==(const std::string& other) const;
    bool operator!=(const std::string& other) const { return !(*this == other); }
    bool operator==(const char* other) const { return *this == std::string(other ? other : ""); }
    bool operator!=(const char* other) const { return !(*this == other); }

private:
    std::string v_;  // guarded by the store's text lock
};

class cfg_bytes {
public:
    cfg_bytes() = default;
    cfg_bytes(const cfg_bytes&) = delete;
    cfg_bytes& operator=(const cfg_bytes&) = delete;

    std::vector<uint8_t> get() const;
    void set(const std::vector<uint8_t>& value);
    bool empty() const;

private:
    std::vector<uint8_t> v_;  // guarded by the store's text lock
};
