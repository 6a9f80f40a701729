/*
 * Checks the login rules by playing the client: helpers build Basic and Digest headers, wrap them
 * in a request head and hand both to check_authorization(), while other tests call the parsing and
 * nonce functions directly. The password and the no-auth switch live in the global config, which
 * the fixture sets before a test and resets after it. Digest results also depend on the age of the
 * nonce, measured against a clock value that can be passed in, and on the request counts already
 * used with it. The header helper therefore raises its count with each call.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "core/config_records.h"
#include "net/auth.h"
#include "net/digest_nonce_counts.h"
#include "unit/net/base64_text.h"

namespace {

struct auth_config : testing::Test {
    void SetUp() override {
        config_system().http_no_auth = 0;
        config_system().html_password.assign("secret");
    }
    void TearDown() override {
        config_system().http_no_auth = 0;
        config_system().html_password.assign("daviv");
    }
};

std::string basic(const std::string& credentials) { return "Basic " + testnet::base64_text(credentials); }

// What a client computes for qop "auth".
std::string client_response(const std::string& password, const std::string& method,
                            const std::string& uri, const std::string& nonce, const std::string& nc) {
    // ha1 covers user, realm and password, ha2 covers method and uri, and the response joins them
    // with nonce, nc, cnonce and qop. User, realm, cnonce and qop are written out here and must
    // agree with digest_header(), or a right password would be refused as well.
    std::string ha1 = md5_hex("daviv:zelt:" + password);
    std::string ha2 = md5_hex(method + ":" + uri);
    return md5_hex(ha1 + ":" + nonce + ":" + nc + ":c0ffee:auth:" + ha2);
}

// A client's answer, counting nc up from call to call as real clients do
// (or with the given nc).
std::string digest_header(const std::string& password, const std::string& method,
                          const std::string& uri, const std::string& nonce,
                          const std::string& user = "daviv", const std::string& given_nc = "") {
    // Static, so the count goes on rising from test to test, and a header built later has a higher
    // nc on the same nonce. It advances even when given_nc is used. %08x gives eight digits, such
    // as 0000000a for 10.
    static unsigned count = 0;
    char next[16];
    snprintf(next, sizeof next, "%08x", ++count);
    const std::string nc = given_nc.empty() ? next : given_nc;
    return "Digest username=\"" + user + "\", realm=\"zelt\", nonce=\"" + nonce + "\", uri=\"" +
           uri + "\", algorithm=MD5, response=\"" + client_response(password, method, uri, nonce, nc) +
           "\", qop=auth, nc=" + nc + ", cnonce=\"c0ffee\"";
}

std::string request(const std::string& method, const std::string& target,
                    const std::string& authorization) {
    return method + " " + target + " HTTP/1.1\r\nHost: box\r\nAuthorization: " + authorization +
           "\r\n\r\n";
}

// Digest checks run on a clock of the test's choosing: the live clock counts
// from boot, so a machine up for a minute cannot hold a nonce older than that.
constexpr int64_t test_now = 100000;

auth_result login(const std::string& method, const std::string& target, const std::string& header,
                  int64_t now = test_now) {
    std::string user, password;
    return check_authorization(request(method, target, header), method, target, user, password, now);
}

}  // namespace

using Auth = auth_config;

TEST_F(Auth, CredentialsOfTheFixedUser) {
    // Name and password must match as a whole and in case: a trailing space or one extra digit is
    // enough to fail. An empty configured password is no wildcard; it matches the empty password
    // and refuses x.
    struct {
        const char* user;
        const char* password;
        const char* configured;
        bool ok;
    } rows[] = {
        {"daviv", "secret", "secret", true}, {"daviv", "Secret", "secret", false},
        {"Daviv", "secret", "secret", false}, {"daviv ", "secret", "secret", false},
        {"", "secret", "secret", false},     {"daviv", "", "secret", false},
        {"daviv", "", "", true},             {"daviv", "x", "", false},
        {"daviv", "secret2", "secret", false},
    };
    for (auto& r : rows) {
        config_system().html_password.assign(r.configured);
        EXPECT_EQ(check_credentials(r.user, r.password), r.ok) << r.user << ":" << r.password;
    }
    config_system().http_no_auth = 1;
    EXPECT_TRUE(check_credentials("", ""));
}

TEST_F(Auth, BasicCredentials) {
    std::string user = "u", password = "p";
    // The first colon splits; later ones belong to the password, so a:b: comes out whole.
    EXPECT_TRUE(parse_basic(basic("daviv:a:b:"), user, password));
    EXPECT_EQ(user, "daviv");
    EXPECT_EQ(password, "a:b:");
    EXPECT_TRUE(parse_basic(basic("daviv:"), user, password));
    EXPECT_EQ(password, "");
    // A failed parse must leave the output arguments alone, so this marker has to survive both
    // failures.
    user = "keep";
    EXPECT_FALSE(parse_basic(basic("no colon"), user, password));
    EXPECT_FALSE(parse_basic("Basic ", user, password));
    EXPECT_EQ(user, "keep");

    // The 12 bytes of the credentials encode to 16 characters, and substr(6) cuts off the scheme
    // word with its space. 16383 - 16 = 16367 letters in front bring the text to 16383 characters;
    // one more in long_text makes 16384, which is refused.
    std::string padding(16383 - 16, 'A');  // decodes to zero bytes the trim removes
    std::string ok = "Basic " + padding + basic("daviv:secret").substr(6);
    ok.resize(6 + 16383, '=');
    EXPECT_EQ(ok.size() - 6, 16383u);
    std::string long_text = ok + "=";
    EXPECT_FALSE(parse_basic(long_text, user, password));
}

TEST_F(Auth, HeaderCheckBasicAndSessionMembers) {
    std::string user, password;
    auth_result r = check_authorization(request("GET", "/get_sys", basic("daviv:secret")), "GET",
                                        "/get_sys", user, password);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(user + ":" + password, "daviv:secret");
    // A header that does not decode does not reuse the members of an earlier login.
    r = check_authorization(request("GET", "/get_sys", "Basic !!!!"), "GET", "/get_sys", user,
                            password);
    EXPECT_FALSE(r.accepted);
    r = check_authorization("GET /get_sys HTTP/1.1\r\nHost: box\r\n\r\n", "GET", "/get_sys", user,
                            password);
    EXPECT_FALSE(r.accepted);
    config_system().http_no_auth = 1;
    EXPECT_TRUE(check_authorization("GET / HTTP/1.1\r\nH: v\r\n\r\n", "GET", "/", user, password)
                    .accepted);
}

TEST_F(Auth, DigestParameters) {
    const std::string v =
        "Digest username=\"daviv\", uri=\"/a,b\", nc=00000001,qop=auth, response=\"ab cd\"";
    EXPECT_EQ(get_digest_param(v, "username"), "daviv");
    EXPECT_EQ(get_digest_param(v, "uri"), "/a");  // a comma ends the value
    EXPECT_EQ(get_digest_param(v, "qop"), "auth");
    EXPECT_EQ(get_digest_param(v, "response"), "abcd");
    EXPECT_EQ(get_digest_param(v, "cnonce"), "");
}

TEST_F(Auth, DigestNoncesExpireAndCannotBeForged) {
    const int64_t now = 100000;
    std::string nonce = make_digest_nonce_at(now);
    EXPECT_EQ(check_digest_nonce(nonce, now), nonce_state::valid);
    // An age equal to the lifetime is still valid, one second more is stale. A time before the
    // issue is invalid instead, so the two kinds of refusal stay apart.
    EXPECT_EQ(check_digest_nonce(nonce, now + digest_nonce_lifetime), nonce_state::valid);
    EXPECT_EQ(check_digest_nonce(nonce, now + digest_nonce_lifetime + 1), nonce_state::stale);
    EXPECT_EQ(check_digest_nonce(nonce, now - 1), nonce_state::invalid);  // from the future
    // Joins the first 20 characters of a good nonce to the rest of one issued 1000 seconds later;
    // other_stamp changes a single character. Both are checked at now + 10, when the untouched
    // nonce would still be valid, so the refusal comes from the change.
    std::string forged = make_digest_nonce_at(now + 1000);
    forged.replace(0, 20, nonce.substr(0, 20));
    forged[0] = nonce[0];
    std::string other_stamp = nonce;
    other_stamp[11] = other_stamp[11] == '0' ? '1' : '0';
    EXPECT_EQ(check_digest_nonce(forged, now + 10), nonce_state::invalid);
    EXPECT_EQ(check_digest_nonce(other_stamp, now + 10), nonce_state::invalid);
    EXPECT_EQ(check_digest_nonce("abcd", now), nonce_state::invalid);
    EXPECT_EQ(check_digest_nonce("", now), nonce_state::invalid);
    EXPECT_NE(make_digest_nonce_at(now), make_digest_nonce_at(now + 1));
    // Two clients challenged in the same second get different nonces.
    EXPECT_NE(make_digest_nonce_at(now), make_digest_nonce_at(now));
}

TEST_F(Auth, DigestRequestCountsAreUsedOnceAndTheTableIsBounded) {
    std::string nonce = make_digest_nonce();
    // The steps share one nonce, so their order matters: a count must be higher than the last
    // accepted one. After 3, 2 comes too late; A and a both mean 10, so the second is a repeat;
    // nothing can follow ffffffff. Counts that are not exactly eight hexadecimal digits are
    // refused too.
    struct {
        const char* nc;
        bool accepted;
    } steps[] = {
        {"00000001", true}, {"00000001", false}, {"00000003", true}, {"00000002", false},
        {"00000000", false}, {"0000004", false}, {"000000004", false}, {"0000000g", false},
        {"", false}, {"0000000A", true}, {"0000000a", false}, {"ffffffff", true}, {"ffffffff", false},
    };
    for (const auto& step : steps) {
        std::string user, password;
        // An empty nc would make digest_header() use its own counter, so x is passed and the six
        // characters of ", nc=x" are cut out again. The server then sees no nc at all.
        std::string header = digest_header("secret", "GET", "/set_output?a=1", nonce, "daviv",
                                           *step.nc ? step.nc : "x");
        if (!*step.nc) header.replace(header.find(", nc=x"), 6, "");
        auth_result a = check_authorization(request("GET", "/set_output?a=1", header), "GET",
                                            "/set_output?a=1", user, password);
        EXPECT_EQ(a.accepted, step.accepted) << step.nc;
        EXPECT_FALSE(a.stale) << step.nc;
    }
    // A wrong answer does not use up a count.
    std::string user, password;
    // A new nonce, because the first has used ffffffff and can accept nothing more. The same count
    // is sent twice, first with a wrong password, and must still be free the second time.
    std::string other = make_digest_nonce();
    EXPECT_FALSE(check_authorization(request("GET", "/a", digest_header("wrong", "GET", "/a", other, "daviv", "00000001")),
                                     "GET", "/a", user, password).accepted);
    EXPECT_TRUE(check_authorization(request("GET", "/a", digest_header("secret", "GET", "/a", other, "daviv", "00000001")),
                                    "GET", "/a", user, password).accepted);

    // Once a nonce has left the table its client is told to ask anew.
    std::string old = make_digest_nonce();
    // As many new nonces as the table has places push old out. The answer itself is right, so the
    // refusal comes from the lost entry.
    for (size_t i = 0; i < digest_nonce_counts::capacity; ++i) make_digest_nonce();
    auth_result a = check_authorization(request("GET", "/a", digest_header("secret", "GET", "/a", old)), "GET", "/a",
                                        user, password);
    EXPECT_FALSE(a.accepted);
    EXPECT_TRUE(a.stale);
}

TEST_F(Auth, DigestLogin) {
    std::string nonce = make_digest_nonce_at(test_now);
    // method and target go into the request, hashed_method and uri into the client's hash. Where
    // they differ, the answer belongs to another request, such as one for /get_sys sent to
    // /set_sys. All rows can share the nonce because each header carries a higher count.
    struct row {
        std::string what, password, method, hashed_method, target, uri;
        bool ok;
    } rows[] = {
        {"right", "secret", "GET", "GET", "/get_sys", "/get_sys", true},
        {"query kept", "secret", "GET", "GET", "/get_sys?a=1", "/get_sys?a=1", true},
        {"post", "secret", "POST", "POST", "/set_sys", "/set_sys", true},
        {"real method", "secret", "PUT", "PUT", "/x", "/x", true},
        {"method swapped", "secret", "PUT", "GET", "/x", "/x", false},
        {"other path", "secret", "GET", "GET", "/set_sys", "/get_sys", false},
        {"wrong password", "wrong", "GET", "GET", "/get_sys", "/get_sys", false},
    };
    for (const row& r : rows) {
        std::string user, password;
        std::string header = digest_header(r.password, r.hashed_method, r.uri, nonce);
        auth_result a = check_authorization(request(r.method, r.target, header), r.method,
                                            r.target, user, password, test_now);
        EXPECT_EQ(a.accepted, r.ok) << r.what;
        EXPECT_FALSE(a.stale) << r.what;
        // The user name is filled in from the header even when the login is refused, so a caller
        // must go by accepted.
        EXPECT_EQ(user, "daviv") << r.what;
    }

    // Upper-case hexadecimal is not the response.
    std::string header = digest_header("secret", "GET", "/a", nonce);
    size_t at = header.find("response=\"") + 10;
    for (size_t i = at; i < at + 32; ++i) header[i] = static_cast<char>(toupper(header[i]));
    EXPECT_FALSE(login("GET", "/a", header).accepted);

    // A nonce the server never issued, and the fixed nonces of old clients.
    for (const char* fake : {"abcd", "0000000000001234567890abcdef1234567890abcdef"}) {
        header = digest_header("secret", "GET", "/a", fake);
        EXPECT_FALSE(login("GET", "/a", header).accepted);
    }

    // An expired nonce with the right answer: refused, marked stale.
    std::string old = make_digest_nonce_at(test_now - digest_nonce_lifetime - 5);
    header = digest_header("secret", "GET", "/a", old);
    auth_result a = login("GET", "/a", header);
    EXPECT_FALSE(a.accepted);
    EXPECT_TRUE(a.stale);

    // The password change takes effect on the next check.
    header = digest_header("secret", "GET", "/a", nonce);
    EXPECT_TRUE(login("GET", "/a", header).accepted);
    config_system().html_password.assign("changed");
    EXPECT_FALSE(login("GET", "/a", header).accepted);
    // The answer has to be computed anew: it hashes the password, and its count must be above the
    // one accepted before the change.
    header = digest_header("changed", "GET", "/a", nonce);
    EXPECT_TRUE(login("GET", "/a", header).accepted);
}

TEST_F(Auth, DigestNoncesRightAfterBoot) {
    // The clock the nonces use starts near 0 at boot.
    struct {
        // Clock values in seconds. An issue time of 0 is an ordinary one, not a sign for none, and
        // the lifetime runs from it as usual; 1 to 60 is an age of 59.
        int64_t issued, checked;
        bool accepted, stale;
    } rows[] = {
        {0, 0, true, false},
        {0, digest_nonce_lifetime, true, false},
        {0, digest_nonce_lifetime + 1, false, true},
        {3, 2, false, false},  // from the future
        {1, 60, true, false},
    };
    for (const auto& r : rows) {
        std::string header = digest_header("secret", "GET", "/a", make_digest_nonce_at(r.issued));
        auth_result a = login("GET", "/a", header, r.checked);
        EXPECT_EQ(a.accepted, r.accepted) << r.issued << " at " << r.checked;
        EXPECT_EQ(a.stale, r.stale) << r.issued << " at " << r.checked;
    }
    // What the server issues now passes the check on the live clock.
    std::string user, password;
    std::string header = digest_header("secret", "GET", "/a", make_digest_nonce());
    EXPECT_TRUE(
        check_authorization(request("GET", "/a", header), "GET", "/a", user, password).accepted);
}
