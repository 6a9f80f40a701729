/*
 * Picks values out of the text of RTSP requests and checks its form: header lines, the request
 * line and number pairs in a transport description. The functions declared for other files leave
 * their output arguments unchanged when they return false.
 */
#include "net/rtsp_text.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>

namespace {

size_t find_ignoring_case(const std::string& text, const std::string& key) {
    auto same = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    };
    auto it = std::search(text.begin(), text.end(), key.begin(), key.end(), same);
    // An empty key in an empty text also ends at text.end(), so the key is tested as well to
    // report position 0 instead of npos.
    return it == text.end() && !key.empty() ? std::string::npos : static_cast<size_t>(it - text.begin());
}

}  // namespace

// The first line that contains the key, at whatever position, decides. With the key "CSeq:" the
// line "cseq: 7" gives " 7", space included. When nothing follows the key the result is true but
// value keeps its old content, so a caller that must notice this sets it beforehand.
bool find_line_value(const std::vector<std::string>& lines, const std::string& key,
                     std::string& value) {
    for (const auto& line : lines) {
        size_t at = find_ignoring_case(line, key);
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + key.size());
        if (!rest.empty()) value = rest;
        return true;
    }
    return false;
}

std::string make_session_id() { return std::to_string(rand()); }

bool has_control_bytes(const std::string& text) {
    // Read as unsigned, so bytes from 0x80 up, as in UTF-8 text, do not turn negative and count as
    // control bytes.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// The version is compared with the whole rest of the line, so a third space or a trailing carriage
// return fails, as does an empty method or target.
bool rtsp_request_line_ok(const std::string& line) {
    size_t first = line.find(' ');
    if (first == std::string::npos || first == 0) return false;
    size_t second = line.find(' ', first + 1);
    if (second == std::string::npos || second == first + 1) return false;
    for (size_t i = first + 1; i < second; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return line.compare(second + 1, std::string::npos, "RTSP/1.0") == 0;
}

namespace {

// Decimal digits at `at`, at most seven of them (anything longer is out of
// every range asked for); advances `at`.
bool read_number(const std::string& text, size_t& at, long& value) {
    size_t start = at;
    value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        // Tested before the digit is added, so value stays at 9999999 or below and fits a 32-bit
        // long.
        if (at - start >= 7) return false;
        value = value * 10 + (text[at] - '0');
        ++at;
    }
    return at > start;
}

}  // namespace

// The key is matched with its case. A single number implies the next one: "client_port=5000" gives
// 5000 and 5001. With high at 65535, a lone 65535 fails because its partner would be 65536.
bool parse_number_pair(const std::string& transport, const std::string& key, int low, int high,
                       int& first, int& second) {
    size_t at = transport.find(key);
    if (at == std::string::npos) return false;
    at += key.size();
    long a, b;
    if (!read_number(transport, at, a)) return false;
    if (at < transport.size() && transport[at] == '-') {
        ++at;
        if (!read_number(transport, at, b)) return false;
    } else {
        b = a + 1;
    }
    if (a < low || a > high || b < low || b > high) return false;
    first = static_cast<int>(a);
    second = static_cast<int>(b);
    return true;
}
