// The Digest nonces issued lately and, per nonce, the highest request count
// (nc) a login was accepted with: an answer is good once, so a captured
// Authorization header cannot be sent again. Bounded: the oldest nonce is
// dropped for a new one, and a client still using it is told its nonce is
// stale (it asks for a new one).
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

class digest_nonce_counts {
public:
    static constexpr size_t capacity = 256;

    enum use_result { accepted, replayed, unknown };

    void issued(const std::string& nonce);
    // Records `nc` for the nonce when it is greater than every count
    // accepted before.
    use_result use(const std::string& nonce, uint32_t nc);
    void clear();

private:
    std::mutex mutex_;
    std::deque<std::string> order_;  // oldest first
    std::unordered_map<std::string, uint32_t> highest_;
};

digest_nonce_counts& digest_nonces();

// The nc value of a Digest answer: exactly eight hexadecimal digits, not 0.
bool parse_digest_nc(const std::string& text, uint32_t& nc);
