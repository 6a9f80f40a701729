/*
 * Turns the raw text of an HTTP request into its parts: request_complete tells when enough bytes
 * have arrived, head_fault checks the head, and parse_request yields the method, path and decoded
 * parameters. All three rely on split_request_line, so they agree on what a valid request line is.
 * The header readers search the same text again on each call and keep nothing between calls. The
 * rest are helpers for URL coding, paths, a file checksum and the masking of secrets in log lines.
 */
#include "net/http_request.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include <boost/regex.hpp>

namespace {

// A pair needs a name and a value: "?a=&b=2" yields only b. A '|' can also start a pair, which
// mask_secrets has to follow.
const char* const query_pair_pattern = "[?|&]([^=?&]+)=([^=?&]+)";

const boost::regex& query_pair_regex() {
    static const boost::regex r(query_pair_pattern);
    return r;
}

// Matches and never throws (an over-complex match counts as no match).
bool match_whole(const std::string& text, const boost::regex& r, boost::smatch& m) {
    try {
        return boost::regex_match(text, m, r);
    } catch (const std::exception&) {
        return false;
    }
}

void collect_pairs(const std::string& text, const boost::regex& r, request_params& params) {
    // If the regex gives up on an over-complex text, the pairs found so far stay in params.
    try {
        // Splitting comes before decoding, so an encoded separator stays in its value: "?a=1%262"
        // is one pair with the value "1&2".
        boost::sregex_iterator it(text.begin(), text.end(), r), end;
        for (; it != end; ++it)
            params.emplace_back(url_decode((*it)[1].str()), url_decode((*it)[2].str()));
    } catch (const std::exception&) {
    }
}

bool is_token_byte(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-'; }

// A name with no blank or control byte, a value with no control byte (a
// decoded query pair that would pass for something else in a file name,
// a header or a log line).
bool clean_pair(const std::pair<std::string, std::string>& pair) {
    if (pair.first.empty()) return false;
    // The pair is already decoded here: "a+b=1" fails for the blank in its name and "a=1%0a" for
    // its line feed, while "a=1+2" passes.
    for (unsigned char c : pair.first)
        if (c <= 0x20 || c == 0x7f) return false;
    for (unsigned char c : pair.second)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// Tests only whether b stands at that position, so callers check the ':' behind it themselves;
// otherwise "Host" would match "Hostname:". The position must not exceed a.size(), or the
// subtraction wraps around.
bool equal_ignoring_case(const std::string& a, size_t at, const std::string& b) {
    if (a.size() - at < b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[at + i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_secret_name(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // "pass" has to match as a whole, the others anywhere in the name: "wifi_psk" is secret,
    // "bypass" is not.
    return name == "pass" || name.find("password") != std::string::npos ||
           name.find("psk") != std::string::npos || name.find("pwd") != std::string::npos ||
           name.find("key") != std::string::npos;
}

}  // namespace

// The two lengths carry progress between calls on a growing buffer. The caller sets both to 0 for
// a new request and passes them back unchanged until the result is true.
bool request_complete(const std::string& buffer, uint64_t& header_length,
                      uint64_t& content_length, std::string& content_type,
                      std::string& boundary, std::string& upload_id) {
    // Once both lengths are known the head is not parsed again: with a head of 120 bytes and a
    // body of 50, the request is complete at 170.
    if (header_length != 0 && content_length != 0)
        return buffer.size() >= header_length + content_length;
    size_t end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    header_length = end + 4;
    std::string head = buffer.substr(0, header_length);

    std::string method, url;
    // A broken request line is treated like a GET, so it counts as complete at once instead of
    // waiting for a body.
    if (!split_request_line(head, method, url)) method = "GET";
    // Any method beginning with 'G' is complete at the end of its head; a body is not waited for.
    if (!method.empty() && method[0] == 'G') return true;
    if (!url.empty()) {
        request_params query;
        collect_pairs(url, query_pair_regex(), query);
        std::string id;
        if (find_param(query, "id", id)) {
            upload_id = id;
            printf("session id:%s\n", id.c_str());
        }
    }
    uint64_t length = 0;
    if (get_content_length(head, length)) {
        content_length = length;
        std::string type, mark;
        if (get_content_type(head, type, mark)) {
            content_type = type;
            boundary = mark;
        }
        return buffer.size() >= header_length + content_length;
    }
    // Without a Content-Length no body is expected.
    return true;
}

// The outputs are written only when the whole line is valid, so a caller's values survive a
// failure.
bool split_request_line(const std::string& request, std::string& method, std::string& target) {
    size_t end = request.find("\r\n");
    if (end == std::string::npos) return false;
    size_t first = request.find(' ');
    // Both blanks must lie before the first line end, or a header line could lend its blanks to a
    // broken request line.
    if (first == std::string::npos || first == 0 || first > end) return false;
    size_t second = request.find(' ', first + 1);
    if (second == std::string::npos || second == first + 1 || second > end) return false;
    for (size_t i = 0; i < first; ++i)
        if (!is_token_byte(static_cast<unsigned char>(request[i]))) return false;
    // Every byte of the target: a blank, control byte or DEL (a NUL above
    // all) would let the access rule and the file lookup read different paths.
    for (size_t i = first + 1; i < second; ++i) {
        unsigned char c = static_cast<unsigned char>(request[i]);
        if (c <= 0x20 || c == 0x7f) return false;
    }
    // Everything after the second blank is the version, so a third blank fails here: "GET /a b
    // HTTP/1.1" gives "b HTTP/1.1".
    const std::string version = request.substr(second + 1, end - second - 1);
    if (version != "HTTP/1.0" && version != "HTTP/1.1") return false;
    method = request.substr(0, first);
    target = request.substr(first + 1, second - first - 1);
    return true;
}

std::string request_target(const std::string& request) {
    std::string method, target;
    return split_request_line(request, method, target) ? target : std::string();
}

bool has_bare_line_feed(const std::string& text) {
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        if (at == 0 || text[at - 1] != '\r') return true;
    return false;
}

// Returns the HTTP status to answer with, or 0 for a good head.
int head_fault(const std::string& head) {
    // Lines end in CR LF; a bare LF is answered at once instead of waiting
    // for a blank line that never comes.
    if (has_bare_line_feed(head)) return 400;
    std::string method, target;
    if (!split_request_line(head, method, target)) return 400;
    std::vector<std::string> values;
    if (get_header_values(head, "Transfer-Encoding", values)) return 411;  // no chunked bodies
    if (get_header_values(head, "Content-Length", values)) {
        for (const std::string& v : values) {
            // 18 digits fit in 64 bits with room to spare, so neither strtoull nor adding the head
            // length can overflow.
            if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos) return 400;
            // Repeated lengths have to agree as numbers: "5" and "05" pass, "5" and "6" give 400.
            if (strtoull(v.c_str(), nullptr, 10) != strtoull(values[0].c_str(), nullptr, 10)) return 400;
        }
    }
    return 0;
}

bool get_header_values(const std::string& head, const std::string& name, std::vector<std::string>& values) {
    values.clear();
    size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) end = head.size();
    // Starting at the first line end keeps the request line from being read as a header.
    size_t at = head.find("\r\n");
    while (at != std::string::npos && at < end) {
        size_t start = at + 2;
        size_t stop = head.find("\r\n", start);
        if (stop == std::string::npos) stop = head.size();
        // Empty values are kept, unlike in get_header; that is how head_fault sees a
        // Content-Length with nothing behind it.
        if (equal_ignoring_case(head, start, name) && start + name.size() < head.size() &&
            head[start + name.size()] == ':')
            values.push_back(trimmed(head.substr(start + name.size() + 1, stop - start - name.size() - 1)));
        // The last header line stops exactly at the blank line, which ends the loop before the
        // body.
        at = stop < end ? stop : std::string::npos;
    }
    return !values.empty();
}

bool parse_request(const std::string& request, std::string& method, std::string& path,
                   request_params& params) {
    std::string url;
    if (!split_request_line(request, method, url)) return false;
    // The path is left undecoded. A target such as "?a=1" has none and is refused.
    path = url.substr(0, url.find('?'));
    if (path.empty()) return false;

    if (method == "GET") {
        printf("get:%s\n", mask_secrets(url).c_str());
        collect_pairs(url, query_pair_regex(), params);
        for (const auto& pair : params)
            if (!clean_pair(pair)) return false;
        return true;
    }
    if (method == "POST") {
        printf("post:%s\n", mask_secrets(url).c_str());
        // The query of a POST is only checked here; its pairs do not reach params, which come from
        // the body.
        request_params query;
        collect_pairs(url, query_pair_regex(), query);
        for (const auto& pair : query)
            if (!clean_pair(pair)) return false;
        std::string body = request;
        if (!body_after_headers(body)) return false;
        // An XML body is stored whole and undecoded under "xml", since the form pattern would cut
        // it at each '='.
        if (body.compare(0, 5, "<?xml") == 0 || body.compare(0, 11, "<s:Envelope") == 0 ||
            body.compare(0, 13, "<env:Envelope") == 0) {
            params.emplace_back("xml", body);
            return true;
        }
        // No leading separator is required, unlike in the query pattern, so the first pair of
        // "a=1&b=2" is found too.
        static const boost::regex form_regex("([^=?&]+)=([^=?&]+)");
        collect_pairs(body, form_regex, params);
        return true;
    }
    // Other methods get their path but no parameters.
    return true;
}

bool get_header(const std::string& request, const std::string& name, std::string& value) {
    // A header line: after a line end that follows at least one byte, the
    // name (in any case: header names are case-insensitive), ':', one
    // optional space, a non-empty value up to the next line end, and at
    // least one byte behind that. The first such line wins.
    for (size_t at = request.find("\r\n", 1); at != std::string::npos; at = request.find("\r\n", at + 1)) {
        const size_t name_at = at + 2;
        if (!equal_ignoring_case(request, name_at, name) || name_at + name.size() >= request.size() ||
            request[name_at + name.size()] != ':')
            continue;
        size_t start = name_at + name.size() + 1;
        if (start < request.size() && request[start] == ' ') ++start;
        size_t stop = request.find("\r\n", start);
        if (stop == std::string::npos || stop == start || stop + 2 >= request.size()) continue;
        value = request.substr(start, stop - start);
        return true;
    }
    return false;
}

std::string get_authorization(const std::string& request) {
    std::string value;
    get_header(request, "Authorization", value);
    return value;
}

bool get_content_length(const std::string& request, uint64_t& length) {
    length = 0;
    std::string value;
    if (!get_header(request, "Content-Length", value)) return false;
    const char* p = value.c_str();
    // The digit test keeps strtoull from taking a sign: "-1" would become a huge length. Such a
    // value gives 0, still with true.
    if (*p >= '0' && *p <= '9') length = strtoull(p, nullptr, 10);
    return true;
}

bool get_content_type(const std::string& request, std::string& type, std::string& boundary) {
    std::string value;
    if (!get_header(request, "Content-Type", value)) return false;
    const std::string marker = "; boundary=";
    size_t at = value.find(marker);
    // Without the marker the boundary keeps the caller's value. With it, "multipart/form-data;
    // boundary=xy" splits into the type and "xy".
    if (at != std::string::npos) {
        boundary = value.substr(at + marker.size());
        type = value.substr(0, at);
    } else {
        type = value;
    }
    return true;
}

bool is_edge_browser(const std::string& request) {
    std::string agent;
    return get_header(request, "User-Agent", agent) && agent.find("Edge") != std::string::npos;
}

bool is_basic_auth(const std::string& value) { return value.find("Basic ") != std::string::npos; }

bool body_after_headers(std::string& text) {
    size_t at = text.find("\r\n\r\n");
    if (at == std::string::npos) return false;
    text = text.substr(at + 4);
    return true;
}

// Decodes in place, which works because the output never gets ahead of the input. The buffer needs
// count + 1 bytes for the closing zero. "a%20b+c" becomes "a b c" and returns 5.
int url_decode(char* text, int count) {
    int out = 0;
    for (int i = 0; i < count; ++i) {
        char c = text[i];
        if (c == '+') {
            // An incomplete or non-hex escape falls through to the last branch and stays as
            // written, so "%2" remains "%2".
            text[out++] = ' ';
        } else if (c == '%' && i + 2 < count && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            text[out++] = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            text[out++] = c;
        }
    }
    text[out] = 0;
    return out;
}

std::string url_decode(const std::string& text) {
    std::string copy = text;
    copy.push_back('\0');
    int n = url_decode(&copy[0], static_cast<int>(text.size()));
    // Cut by the returned count and not at the first zero, so a decoded %00 stays in the string,
    // where clean_pair can find it.
    copy.resize(static_cast<size_t>(n));
    return copy;
}

char* url_encode(const char* text, int count, int* length) {
    // Each byte takes at most three, as '/' becomes "%2F", plus the closing zero. The caller
    // releases the result with free.
    char* out = static_cast<char*>(malloc(static_cast<size_t>(count) * 3 + 1));
    if (!out) return nullptr;
    static const char hex[] = "0123456789ABCDEF";
    int o = 0;
    for (int i = 0; i < count; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out[o++] = static_cast<char>(c);
        } else if (c == ' ') {
            out[o++] = '+';
        } else {
            out[o++] = '%';
            out[o++] = hex[c >> 4];
            out[o++] = hex[c & 15];
        }
    }
    out[o] = 0;
    if (length) *length = o;
    return out;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    size_t at = text.rfind(suffix);
    return at != std::string::npos && at + suffix.size() == text.size();
}

bool is_safe_path(const std::string& path, const std::string& part) {
    return path.find(part) != std::string::npos && path.find("../") == std::string::npos;
}

bool parse_url(const std::string& url, std::string& host, std::string& port, std::string& path) {
    static const boost::regex r("http://([^/:]+):?(\\d*)(.*)");
    boost::smatch m;
    if (!match_whole(url, r, m)) return false;
    host = m[1].str();
    port = m[2].length() ? m[2].str() : "80";
    path = m[3].length() ? m[3].str() : "/";
    return true;
}

bool file_crc16(const std::string& file_name, std::string& text) {
    static uint16_t table[256];
    static std::once_flag once;
    // The table is filled once, even if several threads ask for their first checksum together.
    std::call_once(once, [] {
        for (int i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : c >> 1;
            table[i] = c;
        }
    });
    FILE* f = fopen(file_name.c_str(), "rbe");
    if (!f) return false;
    // The CRC starts at 0 and is written in decimal, so an empty file gives "0".
    uint16_t crc = 0;
    std::string block(204800, '\0');
    size_t n;
    while ((n = fread(&block[0], 1, block.size(), f)) > 0)
        for (size_t i = 0; i < n; ++i)
            crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ static_cast<uint8_t>(block[i])) & 0xff]);
    fclose(f);
    char out[16];
    snprintf(out, sizeof out, "%d", crc);
    text = out;
    return true;
}

std::string clean_path(std::string path) {
    // The search starts over after each removal, because removing one part can join another:
    // "..././a" becomes "../a" and then "a".
    for (size_t at; (at = path.find("../")) != std::string::npos;) path.erase(at, 3);
    return path;
}

std::string mask_secrets(const std::string& url) {
    std::string out;
    size_t i = 0;
    while (i < url.size()) {
        char c = url[i];
        out.push_back(c);
        ++i;
        if (c != '?' && c != '&' && c != '|') continue;
        size_t eq = url.find('=', i);
        size_t stop = url.find_first_of("&?|", i);
        // No '=' before the next separator means no pair here, so copying goes on byte by byte.
        if (eq == std::string::npos || (stop != std::string::npos && stop < eq)) continue;
        std::string name = url.substr(i, eq - i);
        // A '|' does not end the value, as in the query pattern; stopping there would leave the
        // rest of a secret readable.
        size_t value_end = url.find_first_of("&?", eq + 1);
        if (value_end == std::string::npos) value_end = url.size();
        out += name;
        out.push_back('=');
        // The name is decoded first, so "p%61ss" is masked like "pass". An empty value stays
        // empty.
        if (is_secret_name(url_decode(name)) && value_end > eq + 1)
            out += "***";
        else
            out += url.substr(eq + 1, value_end - eq - 1);
        // Continues on the separator itself, which the next round copies and takes as the start of
        // a pair: "/a?user=x&pwd=y" becomes "/a?user=x&pwd=***".
        i = value_end;
    }
    return out;
}
