/*
 * Checks the HTTP request helpers on literal text, following a request from its arrival to its
 * use. First comes the test for a complete head and body, then the split into method, path and
 * parameters, the status for a malformed head and the masking of secrets in printed lines. The
 * remaining tests cover header lookup, URL and path helpers and the checksum of a file. Some of
 * the functions print, so their tests capture stdout, either to compare it or to keep it out of
 * the test log.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "net/http_request.h"

namespace {
// Holds the values request_complete fills in, so that a test can repeat the check on a longer
// buffer and inspect them after each call. The test takes a new object for each separate request,
// so that no values carry over.
struct completeness {
    uint64_t header = 0, content = 0;
    std::string type, boundary, id;
    bool check(const std::string& b) { return request_complete(b, header, content, type, boundary, id); }
};
}  // namespace

TEST(HttpRequest, CompletenessOfHeadsAndBodies) {
    completeness c;
    EXPECT_FALSE(c.check("GET /get_sys HTTP/1.1\r\nHost: x\r\n"));
    // The header size stays 0 until the blank line that ends the head has arrived.
    EXPECT_EQ(c.header, 0u);
    std::string get = "GET /get_sys?user=daviv&pass=x HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_TRUE(c.check(get));
    // The size includes that blank line, so for a request without a body it equals the whole text.
    EXPECT_EQ(c.header, get.size());

    // A POST waits for its body.
    completeness p;
    std::string head = "POST /set_sys HTTP/1.1\r\nContent-Length: 10\r\n\r\n";
    // Four of the ten announced bytes are there: the head is already measured, but the request is
    // not complete.
    EXPECT_FALSE(p.check(head + "abcd"));
    EXPECT_EQ(p.header, head.size());
    EXPECT_EQ(p.content, 10u);
    EXPECT_TRUE(p.check(head + "abcdefghij"));

    // The length header in any case.
    completeness l;
    EXPECT_FALSE(l.check("POST /set_sys HTTP/1.1\r\ncontent-length: 3\r\n\r\nab"));
    EXPECT_EQ(l.content, 3u);
    EXPECT_TRUE(l.check("POST /set_sys HTTP/1.1\r\ncontent-length: 3\r\n\r\nabc"));

    // A non-numeric length counts as 0: complete with the head.
    completeness q;
    EXPECT_TRUE(q.check("POST /x HTTP/1.1\r\nContent-Length: ten\r\n\r\n"));
    EXPECT_EQ(q.content, 0u);

    // The upload session id and the multipart boundary.
    completeness u;
    testing::internal::CaptureStdout();
    // The answer is false because the five body bytes are absent, yet the id, type and boundary
    // are already available from the head.
    EXPECT_FALSE(u.check("POST /up?id=17 HTTP/1.1\r\nContent-Length: 5\r\n"
                         "Content-Type: multipart/form-data; boundary=XyZ\r\n\r\n"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "session id:17\n");
    EXPECT_EQ(u.id, "17");
    EXPECT_EQ(u.type, "multipart/form-data");
    EXPECT_EQ(u.boundary, "XyZ");
}

TEST(HttpRequest, ParsingRequestsIntoPathAndParameters) {
    // Escapes are decoded after the query is split, so %26%3D becomes the value "&=" and starts no
    // new parameter, but control characters are refused in their decoded form as well. An empty
    // value such as e= is dropped. For a POST the parameters come from the body and the query is
    // ignored; a PUT body yields none. The text with a NUL inside is built with an explicit
    // length, as it would otherwise end at the NUL.
    struct row {
        std::string request;
        bool ok;
        std::string method, path;
        request_params params;
    } rows[] = {
        {"GET /get_sys?user=daviv&pass=pw HTTP/1.1\r\nHost: a\r\n\r\n", true, "GET", "/get_sys",
         {{"user", "daviv"}, {"pass", "pw"}}},
        {"GET / HTTP/1.1\r\n\r\n", true, "GET", "/", {}},  // no header line is a valid request
        {"GET ?a=1 HTTP/1.1\r\n\r\n", false, "", "", {}},
        {std::string("GET /duv.ini\0.xml HTTP/1.1\r\nH: v\r\n\r\n", 37), false, "", "", {}},
        {"GET /a\x01b HTTP/1.1\r\n\r\n", false, "", "", {}},
        {"GET /a\x7f HTTP/1.1\r\n\r\n", false, "", "", {}},
        {"GET /a  HTTP/1.1\r\n\r\n", false, "", "", {}},
        {"GET /a HTTP/1.2\r\n\r\n", false, "", "", {}},
        {"GET /a?x=%00 HTTP/1.1\r\n\r\n", false, "", "", {}},
        {"GET /a?x=%7F HTTP/1.1\r\n\r\n", false, "", "", {}},
        {"GET /a?x%09y=1 HTTP/1.1\r\n\r\n", false, "", "", {}},
        {"GET /a?x=1+2 HTTP/1.1\r\n\r\n", true, "GET", "/a", {{"x", "1 2"}}},
        {"POST /a?x=%0d HTTP/1.1\r\nH: v\r\n\r\nq=1", false, "", "", {}},
        {"GET /a?x=1|y=2&e=&z=%26%3D HTTP/1.0\r\nH: v\r\n\r\n", true, "GET", "/a",
         {{"x", "1|y"}, {"z", "&="}}},  // a value runs on over "|"
        {"POST /set?ignored=1 HTTP/1.1\r\nContent-Length: 11\r\n\r\na=1&b=%41+c", true, "POST",
         "/set", {{"a", "1"}, {"b", "A c"}}},
        {"POST /onvif/device_service HTTP/1.1\r\nH: v\r\n\r\n<s:Envelope a=b/>", true, "POST",
         "/onvif/device_service", {{"xml", "<s:Envelope a=b/>"}}},
        {"POST /x HTTP/1.1\r\nH: v\r\n\r\n <?xml k=v", true, "POST", "/x", {{"xml k", "v"}}},
        {"PUT /p HTTP/1.1\r\nH: v\r\n\r\nq=1", true, "PUT", "/p", {}},
        {"garbage\r\n\r\n", false, "", "", {}},
    };
    for (const row& r : rows) {
        std::string method, path;
        request_params params;
        testing::internal::CaptureStdout();
        bool ok = parse_request(r.request, method, path, params);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, r.ok) << r.request;
        // For a refused request only the return value is checked; what the outputs hold then is
        // left open.
        if (!r.ok) continue;
        EXPECT_EQ(method, r.method) << r.request;
        EXPECT_EQ(path, r.path) << r.request;
        EXPECT_EQ(params, r.params) << r.request;
    }
}

// A result of 0 means no fault. Any Transfer-Encoding gives 411, even identity, and other faults
// give 400. Repeated lengths are compared as numbers, so 12 and 012 agree, while 12 and 13 do not.
// A length of letters is a fault here, although request_complete reads such a length as 0.
TEST(HttpRequest, HeadFaults) {
    struct row {
        std::string what, head;
        int status;
    } rows[] = {
        {"plain", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"no header", "GET / HTTP/1.0\r\n\r\n", 0},
        {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", 400},
        {"bare LF inside", "GET / HTTP/1.1\r\nHost: x\nY: z\r\n\r\n", 400},
        {"NUL target", std::string("GET /\0 HTTP/1.1\r\n\r\n", 20), 400},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
        {"identity too", "POST / HTTP/1.1\r\nTRANSFER-ENCODING: identity\r\n\r\n", 411},
        {"length", "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 0},
        {"length twice, same", "POST / HTTP/1.1\r\nContent-Length: 12\r\ncontent-length: 012\r\n\r\n", 0},
        {"length twice, different", "POST / HTTP/1.1\r\nContent-Length: 12\r\nContent-Length: 13\r\n\r\n", 400},
        {"negative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"letters", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
        {"empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
        {"two numbers", "POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", 400},
        {"beyond 64 bits", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
    };
    for (const row& r : rows) EXPECT_EQ(head_fault(r.head), r.status) << r.what;
}

TEST(HttpRequest, PrintedRequestLinesHideSecrets) {
    std::string method, path;
    request_params params;
    testing::internal::CaptureStdout();
    // The secret names differ in prefix and ending (pass, psk, password, pwd, key), while user and
    // name must stay readable in the printed line.
    parse_request("GET /set_sys?user=daviv&pass=hunter2&wifi_hostap_psk=abc&g4_password=p"
                  "&html_pwd=q&stream_key=k&name=x HTTP/1.1\r\nH: v\r\n\r\n",
                  method, path, params);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "get:/set_sys?user=daviv&pass=***&wifi_hostap_psk=***&g4_password=***"
                   "&html_pwd=***&stream_key=***&name=x\n");
    EXPECT_EQ(params.size(), 7u);  // the parameters themselves keep their values
    // The name is matched without case and printed as it was written.
    EXPECT_EQ(mask_secrets("/a?Password=1"), "/a?Password=***");
    EXPECT_EQ(mask_secrets("/a"), "/a");
}

TEST(HttpRequest, HeaderLookup) {
    const std::string r =
        "GET / HTTP/1.1\r\nHost: box\r\ncontent-length: 5\r\nX:  two\r\nX: second\r\n"
        "User-Agent: Mozilla Edge/18\r\nAuthorization: Basic abc\r\n\r\n";
    std::string v;
    EXPECT_TRUE(get_header(r, "Host", v));
    EXPECT_EQ(v, "box");
    EXPECT_TRUE(get_header(r, "X", v));
    EXPECT_EQ(v, " two");  // one space is skipped; the first line wins
    // Names are compared without case; the value keeps its own.
    for (const char* name : {"Content-Length", "content-length", "CONTENT-LENGTH"}) {
        // Clearing the value first keeps a result from the previous name from passing for this
        // one.
        v.clear();
        EXPECT_TRUE(get_header(r, name, v)) << name;
        EXPECT_EQ(v, "5") << name;
    }
    EXPECT_FALSE(get_header(r, "Content", v));  // the whole name, then the colon
    EXPECT_FALSE(get_header(r, "Length", v));   // from the start of a line
    uint64_t n = 9;
    EXPECT_TRUE(get_content_length(r, n));
    EXPECT_EQ(n, 5u);
    std::string type, boundary;
    EXPECT_TRUE(get_content_type("POST / HTTP/1.1\r\ncontent-TYPE: multipart/form-data; boundary=Q\r\n\r\n",
                                 type, boundary));
    EXPECT_EQ(type + "|" + boundary, "multipart/form-data|Q");
    EXPECT_TRUE(is_edge_browser("GET / HTTP/1.1\r\nuser-agent: Edge/18\r\n\r\n"));
    EXPECT_EQ(get_authorization("GET / HTTP/1.1\r\nauthorization: Digest x\r\n\r\n"), "Digest x");
    EXPECT_FALSE(get_header("Host: a\r\n\r\n", "Host", v));  // never the first line
    EXPECT_TRUE(is_edge_browser(r));
    EXPECT_EQ(get_authorization(r), "Basic abc");
    EXPECT_TRUE(is_basic_auth("xBasic y"));
    EXPECT_FALSE(is_basic_auth("Basicy"));
    // Only the first blank line ends the headers; a later one belongs to the body and has to
    // survive.
    std::string body = "a\r\n\r\nb\r\n\r\nc";
    EXPECT_TRUE(body_after_headers(body));
    EXPECT_EQ(body, "b\r\n\r\nc");
}

TEST(HttpRequest, TextHelpers) {
    struct {
        const char* in;
        // An escape that is cut short or has non-hex digits stays as it is, so decoding never
        // fails on such text.
        const char* out;
    } decodes[] = {{"a+b", "a b"}, {"%41%6a", "Aj"}, {"x%4", "x%4"}, {"%zz", "%zz"}, {"%4", "%4"},
                   {"100%", "100%"}};
    for (auto& d : decodes) EXPECT_EQ(url_decode(std::string(d.in)), d.out) << d.in;

    int len = 0;
    // The nine input characters become 13: "/" and "~" each grow to three, and the space turns
    // into a single "+".
    char* e = url_encode("a b/c-._~", 9, &len);
    EXPECT_STREQ(e, "a+b%2Fc-._%7E");
    EXPECT_EQ(len, 13);
    // The encoded text is allocated for the caller, who has to free it.
    free(e);

    EXPECT_TRUE(ends_with("/x.ts", ".ts"));
    EXPECT_FALSE(ends_with("/x.ts.html", ".ts"));
    EXPECT_TRUE(is_safe_path("/onvif/device", "/onvif/"));
    // The right prefix is not enough: a path that climbs out of it with ".." is refused.
    EXPECT_FALSE(is_safe_path("/onvif/../get_sys", "/onvif/"));
    EXPECT_EQ(clean_path("/a/....//b/../c"), "/a/b/c");  // erased until none is left

    std::string host, port, path;
    EXPECT_TRUE(parse_url("http://example.com:8080/up/x", host, port, path));
    EXPECT_EQ(host + "|" + port + "|" + path, "example.com|8080|/up/x");
    EXPECT_TRUE(parse_url("http://h", host, port, path));
    // A URL without port and path gets port 80 and "/".
    EXPECT_EQ(host + "|" + port + "|" + path, "h|80|/");
    // Only plain http is accepted; the https scheme makes parsing fail.
    EXPECT_FALSE(parse_url("https://h/", host, port, path));
}

TEST(HttpRequest, FileCrc16) {
    // mkstemp writes the final name into this array, so it has to be writable.
    char name[] = "/tmp/crc16_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    close(fd);
    std::string text;
    EXPECT_TRUE(file_crc16(name, text));
    // The checksum is returned as decimal text.
    EXPECT_EQ(text, "38712");
    unlink(name);
    // With the file gone the function reports failure instead of a checksum.
    EXPECT_FALSE(file_crc16(name, text));
}
