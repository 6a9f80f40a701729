/*
 * Decides whether a setting may be stored and, for some settings, rewrites it first. A check takes
 * its value by reference: on true the caller stores what the reference now holds, on false it
 * stores nothing. Number checks work on int64_t so that signed and unsigned fields can share them,
 * and the two parse functions at the end bring file text into that form. config_text_line_safe is
 * a separate step for the caller to run before a text check, since check_any_text and the prefix
 * checks do not look for line breaks.
 */
#include "core/config_checks.h"

#include <cctype>

bool check_any_number(int64_t&) { return true; }

bool check_bool(int64_t& v) {
    v = v != 0;
    return true;
}

bool check_udp_ttl(int64_t& v) {
    if (v == 0) v = 1;
    else if (v > 255) v = 128;
    return true;
}

bool check_sock_buf_size(int64_t& v) {
    if (v == 0) v = 1048576;
    else if (v > 20971520) v = 20971520;
    return true;
}

bool check_srt_latency(int64_t& v) {
    if (v > 10000) v = 10000;
    return true;
}

bool check_ts_once(int64_t& v) {
    if (v > 128) v = 128;
    else if (v <= 2) v = 3;
    return true;
}

bool check_sap_enable(int64_t& v) {
    // Not the same as check_bool: 2 becomes 0 here and 1 there.
    v = v == 1;
    return true;
}

bool check_aenc_samplerate(int64_t& v) {
    if (v != 44100) v = 48000;
    return true;
}

bool input_sample_rate_kept(int64_t rate) { return rate == 0 || (rate >= 8000 && rate <= 192000); }

bool check_ai_samplerate(int64_t& v) { return input_sample_rate_kept(v); }

bool check_aenc_codec(int64_t& v) {
    switch (v) {
        case 0: case 1: case 2: case 4: case 6: case 7: case 8: case 9: case 10:
            return true;
        default:
            return false;
    }
}

bool check_venc_codec(int64_t& v) { return v == 96 || v == 265 || v == 1002; }

bool check_venc_fourcc(int64_t& v) {
    // The four characters as a little-endian word, as "/get_output" lists them.
    switch (v) {
        // From the low byte up, 0x4E 0x56 0x31 0x32 are the characters N, V, 1 and 2, so the name
        // reads forwards in memory.
        case 0x3231564E:  // NV12
        case 0x3631564E:  // NV16
        case 0x35315658:  // XV15
        case 0x30325658:  // XV20
        case 0x30303859:  // Y800
        case 0x30315658:  // XV10
            return true;
        default:
            return false;
    }
}

bool check_file_split_time(int64_t& v) { return v >= 60; }

bool check_osd_position(int64_t& v) {
    if (v < 0) v = 0;
    return true;
}

bool check_osd_alpha(int64_t& v) {
    if (v < 0 || v > 256) v = 200;
    return true;
}

bool check_osd_font_size(int64_t& v) {
    if (v < 8) v = 8;
    else if (v > 72) v = 72;
    return true;
}

bool check_osd_color(int64_t& v) {
    if (v == 0xF1F1F1) v = 0xF2F2F2;
    return true;
}

bool config_text_line_safe(const std::string& v) {
    for (char c : v)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

bool check_any_text(std::string&) { return true; }

namespace {

// compare takes at most the prefix's length from v, so a shorter v simply compares unequal and
// gives false.
bool has_prefix(const std::string& v, const char* prefix) { return v.compare(0, std::char_traits<char>::length(prefix), prefix) == 0; }

// The cast matters where char is signed: isxdigit is undefined for negative values other than EOF.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Bytes from 0x80 up pass, so UTF-8 text is accepted. The unsigned loop variable keeps them from
// comparing as negative and so below 0x20.
bool no_control(const std::string& v, bool refuse_quote) {
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f || (refuse_quote && c == '"')) return false;
    return true;
}

}  // namespace

bool check_ipv4(std::string& v) {
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= v.size() || v[pos] != '.') return false;
            ++pos;
        }
        size_t start = pos;
        int value = 0;
        // At most three digits are taken for a part, so value cannot pass 999. A fourth digit is
        // then met where a dot or the end must be: "1.2.3.1234" stops at position 9 of 10 and is
        // refused.
        while (pos < v.size() && pos - start < 3 && std::isdigit(static_cast<unsigned char>(v[pos])))
            value = value * 10 + (v[pos++] - '0');
        if (pos == start || value > 255) return false;
    }
    return pos == v.size();
}

bool check_mac(std::string& v) {
    if (v.size() != 17) return false;
    for (size_t i = 0; i < v.size(); ++i) {
        // Six pairs and five separators make 17 characters, with the separators at 2, 5, 8, 11 and
        // 14.
        if (i % 3 == 2) {
            char c = v[i];
            // Separators are judged one at a time, so a mix within one address passes and is
            // evened out below.
            if (c != '/' && c != ':' && c != '-' && c != ' ' && c != '\t' && c != '\v' && c != '\f') return false;
        } else if (!is_hex(v[i])) {
            return false;
        }
    }
    // The network set-up and the LAN search read the colon form only.
    for (size_t i = 2; i < v.size(); i += 3) v[i] = ':';
    return true;
}

bool check_uri_path(std::string& v) {
    if (v.empty()) return false;
    if (v[0] == '/') return v.size() > 1;
    v.insert(v.begin(), '/');
    return true;
}

bool check_hostname(std::string& v) {
    // Passed to udhcpc as an argument: a leading '-' would read as an option.
    if (v.empty() || v.size() > 127 || !std::isalnum(static_cast<unsigned char>(v[0]))) return false;
    for (unsigned char c : v)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
    return true;
}

bool check_host(std::string& v) {
    if (v.empty()) return true;
    // Passed to ntpd, remserial and frpc: never an option.
    if (v.size() > 253 || !std::isalnum(static_cast<unsigned char>(v[0]))) return false;
    for (unsigned char c : v)
        if (!std::isalnum(c) && c != '-' && c != '.') return false;
    return true;
}

bool check_no_control(std::string& v) { return no_control(v, false); }

bool check_no_control_quote(std::string& v) { return no_control(v, true); }

namespace {
bool all_hex(const std::string& v) {
    for (char c : v)
        if (!is_hex(c)) return false;
    return true;
}
}  // namespace

// hostapd and wpa_supplicant refuse the whole configuration file for a key
// longer than 63 characters that is not 64 hexadecimal digits.
bool check_hostap_psk(std::string& v) {
    if (v.size() == 64) return all_hex(v);
    return v.size() > 7 && v.size() <= 63 && no_control(v, false);
}

// Unlike check_hostap_psk this has no lower limit, so an empty key passes; the factory station
// profiles hold one.
bool check_wpa_psk(std::string& v) {
    if (v.size() == 64) return all_hex(v);
    return v.size() <= 63 && no_control(v, false);
}

bool check_rtmp_publish_uri(std::string& v) {
    return has_prefix(v, "rtmp://") || has_prefix(v, "rtsp://") || has_prefix(v, "rtmps://") ||
           has_prefix(v, "rtmpt://");
}

bool check_srt_publish_uri(std::string& v) { return has_prefix(v, "srt://"); }

bool check_https_uri(std::string& v) { return has_prefix(v, "https://"); }

bool check_srt_key(std::string& v) { return v.size() <= 32; }

bool check_language(std::string& v) { return v == "english" || v == "chinese"; }

bool check_file_name(std::string& v) { return !v.empty() && v != ".." && v.find('/') == std::string::npos; }

namespace {

// Optional sign, then digits to the end; the magnitude, capped so that it
// cannot overflow.
bool parse_signed_decimal(const std::string& t, bool& negative, uint64_t& magnitude) {
    size_t i = 0;
    negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    // Refuses an empty text and a lone sign, which both have no digits left at this point.
    if (i == t.size()) return false;
    magnitude = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        // Past 0xffffffffff further digits are still checked but no longer added. The magnitude
        // then stays far below the 64-bit limit yet above each 32-bit limit the callers test, so
        // an overlong number is refused and does not wrap into range.
        if (magnitude <= 0xffffffffffULL) magnitude = magnitude * 10 + static_cast<uint64_t>(t[i] - '0');
    }
    return true;
}

}  // namespace

bool parse_config_i32(const std::string& text, int64_t& value) {
    bool negative;
    uint64_t m;
    if (!parse_signed_decimal(text, negative, m)) return false;
    // The negative side reaches one further: "-2147483648" is accepted and "2147483648" is not.
    if (negative ? m > 2147483648ULL : m > 2147483647ULL) return false;
    value = negative ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
    return true;
}

bool parse_config_u32(const std::string& text, int64_t& value) {
    bool negative;
    uint64_t m;
    if (!parse_signed_decimal(text, negative, m)) return false;
    if (m > 0xffffffffULL) return false;
    uint32_t v = static_cast<uint32_t>(m);
    // Unsigned subtraction wraps, so "-1" gives 4294967295 and "-4294967295" gives 1.
    if (negative) v = 0u - v;
    value = v;
    return true;
}
