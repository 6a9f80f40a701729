/*
 * Decides whether a request may use the web interface. check_authorization reads the Authorization
 * value and takes one of two paths: Basic credentials are decoded and compared with the configured
 * password, while Digest fields must pass the target, the user name, the nonce's MAC and age, the
 * MD5 response and finally the nonce's request count. A nonce carries its own issue time under a
 * MAC, so its age needs no stored record; just the request counts live in digest_nonces(). The MAC
 * secret is drawn once per process, so nonces have to be made and checked by the same process.
 */
#include "net/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/regex.hpp>

#include "core/config_records.h"
#include "net/digest_nonce_counts.h"
#include "net/http_request.h"

const char* const web_user_name = "daviv";
const char* const web_realm = "zelt";

namespace {

bool same_bytes(const std::string& a, const std::string& b) {
    // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both strings.
    // Its run time does not depend on where the bytes differ.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Drawn on first use and kept until the process ends, so a nonce from before a restart fails its
// MAC. call_once makes threads that arrive together wait for the one draw.
const unsigned char* nonce_secret() {
    static unsigned char secret[32];
    static std::once_flag once;
    std::call_once(once, [] {
        if (RAND_bytes(secret, sizeof secret) != 1) {
            // No entropy from OpenSSL: fall back to the kernel's.
            FILE* f = fopen("/dev/urandom", "rbe");
            size_t n = f ? fread(secret, 1, sizeof secret, f) : 0;
            if (f) fclose(f);
            // A short read could leave part of the secret as zeros, so the process ends rather
            // than sign nonces with it.
            if (n != sizeof secret) abort();
        }
    });
    return secret;
}

std::string hex(const unsigned char* bytes, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

}  // namespace

std::string md5_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest can fail where the library is configured without MD5; ending the process keeps an
    // unset digest from being used as a hash.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) abort();
    return hex(digest, length);
}

std::string base64_decode_lenient(const std::string& text) {
    // Whole groups of four only; what is not in the alphabet, '=' included,
    // reads as 'A' (zero bits), so OpenSSL decodes every group.
    std::string groups = text.substr(0, text.size() / 4 * 4);
    for (char& c : groups)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
            c = 'A';
    // Each group gives three bytes, padding included: "QQ==" is read as "QQAA" and becomes 0x41,
    // 0, 0. parse_basic strips such trailing zeros.
    std::string bytes(groups.size() / 4 * 3, '\0');
    if (!groups.empty() &&
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                        reinterpret_cast<const unsigned char*>(groups.data()), static_cast<int>(groups.size())) < 0)
        return std::string();
    return bytes;
}

namespace {

std::string nonce_mac(const std::string& stamp) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), nonce_secret(), 32, reinterpret_cast<const unsigned char*>(stamp.data()),
         stamp.size(), mac, &len);
    // Half of the 32-byte MAC is kept, giving the 32 digits that check_digest_nonce expects after
    // the stamp.
    return hex(mac, 16);
}

}  // namespace

bool check_credentials(const std::string& user, const std::string& password) {
    if (config_system().http_no_auth) return true;
    if (user.empty() || user != web_user_name) return false;
    return same_bytes(password, config_system().html_password.get());
}

// Each false return comes before the two assignments, so on failure user and password keep the
// caller's values.
bool parse_basic(const std::string& value, std::string& user, std::string& password) {
    std::string text = value.size() > 6 ? value.substr(6) : std::string();
    if (text.size() >= 0x4000) return false;
    // A C string: the value ends at its first NUL.
    std::string decoded = base64_decode_lenient(text.substr(0, text.find('\0')));
    while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
    if (decoded.empty()) return false;
    // The first colon splits, so a password may contain colons: "a:b:c" gives user "a" and
    // password "b:c".
    size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

int64_t digest_clock_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
}

std::string make_digest_nonce_at(int64_t now) {
    // A serial number, so that clients challenged in the same second get
    // different nonces and their request counts are kept apart.
    static std::atomic<uint32_t> serial{0};
    char stamp[32];
    // The fixed widths let check_digest_nonce cut the nonce by position. For now = 256 and serial
    // 1 the stamp is 00000000010000000001.
    snprintf(stamp, sizeof stamp, "%012llx%08x", static_cast<unsigned long long>(now),
             static_cast<unsigned>(serial.fetch_add(1) + 1));
    std::string nonce = stamp + nonce_mac(stamp);
    // Recorded before the nonce is handed out, because a nonce the table does not know is answered
    // as stale even when the response is right.
    digest_nonces().issued(nonce);
    return nonce;
}

std::string make_digest_nonce() { return make_digest_nonce_at(digest_clock_now()); }

nonce_state check_digest_nonce(const std::string& nonce, int64_t now) {
    if (nonce.size() != 12 + 8 + 32) return nonce_state::invalid;
    std::string stamp = nonce.substr(0, 20);
    // The MAC is checked before the time is parsed, so the digits read below are ones this process
    // wrote.
    if (!same_bytes(nonce_mac(stamp), nonce.substr(20))) return nonce_state::invalid;
    int64_t issued = static_cast<int64_t>(strtoull(stamp.substr(0, 12).c_str(), nullptr, 16));
    if (issued > now) return nonce_state::invalid;
    // The limit itself still counts as valid: a nonce issued at 1000 is valid at 1300 and stale at
    // 1301.
    return now - issued > digest_nonce_lifetime ? nonce_state::stale : nonce_state::valid;
}

// Takes the text from the name to the next comma and drops spaces, quotes and the first equals
// sign. The space or comma required before the name keeps "nonce" from matching inside "cnonce". A
// name that is not found gives an empty string.
std::string get_digest_param(const std::string& value, const std::string& name) {
    size_t at = value.find(" " + name);
    if (at == std::string::npos) at = value.find("," + name);
    if (at == std::string::npos) return "";
    size_t start = at + 1 + name.size();
    size_t stop = value.find(',', start);
    std::string raw = value.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    std::string out;
    for (char c : raw)
        if (c != ' ') out.push_back(c);
    std::string unquoted;
    for (char c : out)
        if (c != '"') unquoted.push_back(c);
    // Later equals signs belong to the value: uri="/a?b=c" is cut to =/a?b=c here and returned as
    // /a?b=c.
    size_t eq = unquoted.find('=');
    if (eq != std::string::npos) unquoted.erase(eq, 1);
    return unquoted;
}

// A missing field comes out empty instead of failing here. The later checks refuse it: an empty
// username or response does not pass, nor does a nonce that is not 52 characters long.
bool parse_digest(const std::string& value, std::string& username, std::string& uri,
                  std::string& nonce, std::string& nc, std::string& cnonce, std::string& qop,
                  std::string& response) {
    username = get_digest_param(value, "username");
    uri = get_digest_param(value, "uri");
    nonce = get_digest_param(value, "nonce");
    nc = get_digest_param(value, "nc");
    cnonce = get_digest_param(value, "cnonce");
    qop = get_digest_param(value, "qop");
    response = get_digest_param(value, "response");
    return true;
}

// The client hashes the realm named in its challenge, so the challenge must carry web_realm for
// the two hashes to agree.
std::string digest_ha1() {
    return md5_hex(std::string(web_user_name) + ":" + web_realm + ":" +
                   config_system().html_password.get());
}

bool digest_response_check(const std::string& ha1, const std::string& method,
                           const std::string& uri, const std::string& nonce,
                           const std::string& nc, const std::string& cnonce,
                           const std::string& qop, const std::string& response) {
    if (response.empty()) return false;
    std::string ha2 = md5_hex(method + ":" + uri);
    // nc, cnonce and qop are hashed exactly as the client sent them. The older Digest form, which
    // leaves them out, does not match.
    std::string expected =
        md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
    return same_bytes(expected, response);
}

bool check_digest_auth(const std::string& method, const std::string& uri, const std::string& nonce,
                       const std::string& nc, const std::string& cnonce, const std::string& qop,
                       const std::string& response) {
    // HA1 follows the password: rebuilt whenever the password changed.
    static std::mutex lock;
    static std::string cached_password, cached_ha1;
    std::string ha1;
    {
        // The lock guards both cached strings. ha1 is copied out so that the hashing of the
        // response runs without it.
        std::lock_guard<std::mutex> guard(lock);
        std::string password = config_system().html_password.get();
        if (cached_ha1.empty() || cached_password != password) {
            cached_ha1 = digest_ha1();
            cached_password = password;
        }
        ha1 = cached_ha1;
    }
    return digest_response_check(ha1, method, uri, nonce, nc, cnonce, qop, response);
}

auth_result check_authorization(const std::string& request, const std::string& method,
                                const std::string& target, std::string& user,
                                std::string& password) {
    return check_authorization(request, method, target, user, password, digest_clock_now());
}

auth_result check_authorization(const std::string& request, const std::string& method,
                                const std::string& target, std::string& user,
                                std::string& password, int64_t now) {
    auth_result result;
    if (config_system().http_no_auth) {
        result.accepted = true;
        return result;
    }
    std::string value = get_authorization(request);
    if (value.empty()) return result;
    if (is_basic_auth(value)) {
        if (!parse_basic(value, user, password)) return result;
        result.accepted = check_credentials(user, password);
        return result;
    }
    std::string uri, nonce, nc, cnonce, qop;
    parse_digest(value, user, uri, nonce, nc, cnonce, qop, password);
    // The uri is part of the hashed response, so tying it to the request target keeps an answer
    // made for one target from serving another.
    if (uri != target || user != web_user_name) return result;
    nonce_state state = check_digest_nonce(nonce, now);
    if (state != nonce_state::valid) {
        // A stale nonce with a right answer: the client may retry at once.
        result.stale = state == nonce_state::stale &&
                       check_digest_auth(method, uri, nonce, nc, cnonce, qop, password);
        return result;
    }
    // Checked before the count is used, so a wrong answer cannot use up a count of someone else's
    // nonce.
    if (!check_digest_auth(method, uri, nonce, nc, cnonce, qop, password)) return result;
    // A right answer counts once: its nc must be above every one accepted
    // for this nonce before.
    uint32_t count = 0;
    if (!parse_digest_nc(nc, count)) return result;
    switch (digest_nonces().use(nonce, count)) {
        case digest_nonce_counts::accepted:
            result.accepted = true;
            break;
        case digest_nonce_counts::unknown:
            result.stale = true;  // dropped from the table: the client asks anew
            break;
        case digest_nonce_counts::replayed:
            // Both flags stay false, so the caller sees the same result as for a wrong answer.
            printf("digest nc %s replayed\n", nc.c_str());
            break;
    }
    return result;
}
