// The web login: one fixed user name with the configured password, checked
// from query parameters, Basic or Digest credentials.
#pragma once
#include <cstdint>
#include <string>

extern const char* const web_user_name;  // "daviv"
extern const char* const web_realm;      // "zelt"

// The fixed user and the configured password (constant-time compare); true
// at once while http_no_auth is set.
bool check_credentials(const std::string& user, const std::string& password);
// Decodes the Basic credentials that follow the first six characters.
bool parse_basic(const std::string& value, std::string& user, std::string& password);

// The two algorithms of the login, on OpenSSL. The 32 lower-case hexadecimal
// digits of the MD5 of the text's bytes (Digest).
std::string md5_hex(const std::string& text);
// Base64 (standard alphabet) read as the Basic login always read it:
// characters outside the alphabet and '=' count as zero bits, a last group
// of fewer than four characters is ignored.
std::string base64_decode_lenient(const std::string& text);

// Digest nonces: a time stamp and a serial number with a MAC of both under a
// secret drawn at start, so a nonce cannot be forged and expires; the
// request counts accepted per nonce are kept in digest_nonces().
constexpr int64_t digest_nonce_lifetime = 300;  // seconds
std::string make_digest_nonce();
std::string make_digest_nonce_at(int64_t now);
enum class nonce_state { valid, stale, invalid };
nonce_state check_digest_nonce(const std::string& nonce, int64_t now);
// Seconds on the clock the nonces use: the steady clock, which starts near 0
// at boot, so a stamp is never older than the machine.
int64_t digest_clock_now();

std::string get_digest_param(const std::string& value, const std::string& name);
bool parse_digest(const std::string& value, std::string& username, std::string& uri,
                  std::string& nonce, std::string& nc, std::string& cnonce, std::string& qop,
                  std::string& response);
std::string digest_ha1();
bool digest_response_check(const std::string& ha1, const std::string& method,
                           const std::string& uri, const std::string& nonce,
                           const std::string& nc, const std::string& cnonce,
                           const std::string& qop, const std::string& response);
bool check_digest_auth(const std::string& method, const std::string& uri, const std::string& nonce,
                       const std::string& nc, const std::string& cnonce, const std::string& qop,
                       const std::string& response);

// The Authorization header check of one request. `target` is the request
// target of the request line, which a Digest uri must equal. Overwrites user
// and password with what the header carries (for Digest: the username and
// the response). `stale` tells a Digest login refused only for an expired
// nonce. `now` is the time on digest_clock_now()'s clock that nonces are
// judged at.
struct auth_result {
    bool accepted = false;
    bool stale = false;
};
auth_result check_authorization(const std::string& request, const std::string& method,
                                const std::string& target, std::string& user,
                                std::string& password);
auth_result check_authorization(const std::string& request, const std::string& method,
                                const std::string& target, std::string& user,
                                std::string& password, int64_t now);
