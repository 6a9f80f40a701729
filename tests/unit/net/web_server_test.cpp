/*
 * Drives the web server over real loopback connections: raw request bytes go in, and the status,
 * headers and body that come back are compared with expected values. The fixture builds a
 * temporary page directory, registers small handlers and starts a web_manager on a port chosen by
 * the kernel. Settings and the web directory are global, so the fixture sets them before the
 * server starts, and a test may change one while it runs. The tests without the fixture cover file
 * naming, content types and failed starts.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "unit/test_tools.h"
#include "core/config_records.h"
#include "core/file_utils.h"
#include "net/http_session.h"
#include "net/http_static.h"
#include "api/web_manager.h"
#include "platform/command_runner.h"
#include "unit/net/loopback_client.h"

using testnet::connect_to;
using testnet::eventually;
using testnet::send_all;

namespace {

// One parsed reply.
struct reply {
    // head keeps the closing blank line, so the last header line also ends in CR LF, as has()
    // expects.
    std::string head, body;
    int status = 0;
    // The appended CR LF pins the end of the line: "Content-Type: text/html" does not match a
    // header that goes on with "; charset=utf-8".
    bool has(const std::string& line) const { return head.find(line + "\r\n") != std::string::npos; }
};

// Takes the complete replies off the front of `bytes`.
std::vector<reply> split_replies(std::string& bytes) {
    std::vector<reply> out;
    for (;;) {
        size_t end = bytes.find("\r\n\r\n");
        // An unfinished head stays in bytes, and so does a reply whose body is still short, so the
        // caller can try again with more data.
        if (end == std::string::npos) break;
        reply r;
        r.head = bytes.substr(0, end + 4);
        size_t at = r.head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". A reply without that header counts as having no
        // body.
        size_t length = at == std::string::npos ? 0 : strtoul(r.head.c_str() + at + 16, nullptr, 10);
        if (bytes.size() < end + 4 + length) break;
        r.body = bytes.substr(end + 4, length);
        // The status starts at offset 9, right after "HTTP/1.1 ".
        r.status = atoi(r.head.c_str() + 9);
        bytes.erase(0, end + 4 + length);
        out.push_back(r);
    }
    return out;
}

// Parses everything received so far again on each call of the predicate, until count replies are
// complete. It can return fewer when the read ends early, so callers check the size before
// indexing.
std::vector<reply> read_replies(int s, size_t count) {
    std::string bytes;
    std::vector<reply> got;
    testnet::read_until(s, [&](const std::string& b) {
        // A copy is needed because split_replies erases what it parses, while b is the reader's
        // own accumulated buffer.
        bytes = b;
        got = split_replies(bytes);
        return got.size() >= count;
    });
    return got;
}

// extra holds whole header lines, each with its own CR LF; the blank line that ends the head is
// added right after it.
std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string run(const std::string& command) { return test_command_output(command); }

// SetUp works in a fixed order: settings, page directory, handlers, then start. Handlers are
// registered before the server runs, so no request can arrive while the router's tables are being
// filled.
class WebServer : public testing::Test {
protected:
    std::string root, dir;
    web_manager* server = nullptr;
    int port = 0;
    // Atomic because the upload handler counts on the server's thread while the test reads it from
    // its own.
    std::atomic<int> uploads{0};

    void SetUp() override {
        config_system().net_packet_drop_threshold = 5000;
        config_system().html_password.assign("secret");
        config_system().http_no_auth = 0;
        config_system().httpts_password_enable = 0;
        config_system().language.assign("chinese");
        config_stream(0).http_ts_uri.assign("/0.ts");
        config_stream(0).http_flv_uri.assign("/live.flv");

        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a literal.
        char templ[] = "/tmp/web_root_XXXXXX";
        root = mkdtemp(templ);
        dir = root + "/web/";
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "sub").c_str(), 0700);
        write_file(dir + "index.html", "<p>index</p>");
        write_file(dir + "indexE.html", "<p>english</p>");
        write_file(dir + "style.css", "p{}");
        // The length is given because the content holds a NUL byte, where a plain C string would
        // end.
        write_file(dir + "sub/logo.png", std::string("\x89PNG\0\1", 6));
        // This file lies beside the web directory, not in it. The link made next points to it from
        // inside, so the tests can try to reach it both by "/../" and through the link.
        write_file(dir + "../secret.txt", "outside");
        symlink((dir + "../secret.txt").c_str(), (dir + "link.txt").c_str());
        set_web_directory(dir);

        server = new web_manager();
        http_service& r = server->router();
        r.add_handler("/echo", [](const std::string& path, request_params params, http_reply& reply,
                                  const std::string& user, const std::string&, uint64_t, int port,
                                  uint32_t ip) {
            reply.first = "text/plain";
            reply.second = path + "|" + user + "|" + std::to_string(port) + "|" + std::to_string(ip);
            for (auto& p : params) reply.second += "|" + p.first + "=" + p.second;
            return true;
        });
        // Succeeds whenever it is called, so a 401 or 403 for /set_sys comes from the checks made
        // before the handler.
        r.add_handler("/set_sys", [](const std::string&, request_params, http_reply& reply,
                                     const std::string&, const std::string&, uint64_t, int, uint32_t) {
            reply = {"text/html", "succeed"};
            return true;
        });
        // Returning false means the handler did not take the request; the client then gets the
        // 404.
        r.add_handler("/declines", [](const std::string&, request_params, http_reply&,
                                      const std::string&, const std::string&, uint64_t, int,
                                      uint32_t) { return false; });
        accept_service* tcp = &server->tcp();
        // Sends a complete reply by itself and marks it with the type "octet", which keeps the
        // router from adding a second one. sizeof own - 1 leaves out the terminating NUL.
        r.add_handler("/octet", [tcp](const std::string&, request_params, http_reply& reply,
                                      const std::string&, const std::string&, uint64_t id, int,
                                      uint32_t) {
            const char own[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nown";
            tcp->send(static_cast<uint32_t>(id), own, sizeof own - 1);
            reply.first = "octet";
            return true;
        });
        // Stream handlers answer without a login: the tests fetch /0.ts with no credentials.
        r.add_stream_handler("/0.ts", [](const std::string&, request_params, http_reply& reply,
                                         const std::string&, const std::string&, uint64_t, int,
                                         uint32_t) {
            reply = {"video/mp2t", "ts"};
            return true;
        });
        // Also matches inside "/0.ts", but the handler for the exact path goes first, so only
        // other .ts paths such as /x/seg7.ts end up here.
        r.add_substring_handler(".ts", [](const std::string& path, request_params, http_reply& reply,
                                          const std::string&, const std::string&, uint64_t, int,
                                          uint32_t) {
            reply = {"video/mp2t", "segment " + path};
            return true;
        });
        // Has to wait for the whole body: it returns without touching the buffer until head and
        // body are both there. Then it removes exactly those bytes, so a request already queued
        // behind them stays intact, and resets the session for that next request.
        r.set_upload_handler([this](http_session& s) {
            if (s.buffer.size() < s.header_length + s.content_length) return;
            ++uploads;
            s.buffer.erase(0, s.header_length + s.content_length);
            const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            s.service->send(s.conn_id, ok, sizeof ok - 1);
            s.reset_request();
        });
        // Runs on the event thread, which owns the session table, so the count is read without a
        // race.
        r.add_handler("/sessions", [&r](const std::string&, request_params, http_reply& reply,
                                        const std::string&, const std::string&, uint64_t, int,
                                        uint32_t) {
            reply = {"text/plain", std::to_string(r.session_count())};
            return true;
        });
        // Port 0 lets the kernel pick a free port, so parallel runs do not collide; bound_port
        // tells which one it was. The second 0 means no second port.
        ASSERT_EQ(server->start(0, 0), 0);
        port = server->tcp().bound_port(0);
    }

    // The server goes first, so nothing is serving from the directory when it is removed.
    void TearDown() override {
        delete server;
        set_web_directory("");
        config_system().html_password.assign("daviv");
        run("rm -rf '" + root + "'");
    }

    // Uses a fresh connection for each call and closes it afterwards, so no state carries over
    // between requests. The result may hold fewer than count replies.
    std::vector<reply> ask(const std::string& bytes, size_t count = 1) {
        int s = connect_to(port);
        send_all(s, bytes);
        auto got = read_replies(s, count);
        ::close(s);
        return got;
    }

    // Appends a blank and the final status to the body, so a refused request with an empty body
    // reads " 401".
    std::string curl(const std::string& args) {
        return run("curl -s -m 10 -w ' %{http_code}' " + args + " 2>/dev/null");
    }
};

}  // namespace

TEST_F(WebServer, PipelinedAndSplitRequestsAreAnsweredInOrder) {
    int s = connect_to(port);
    // Both requests leave in one send, so the second is already in the server's buffer while the
    // first is being answered.
    send_all(s, get("/echo?a=1&user=daviv&pass=secret") + get("/echo?b=2&user=daviv&pass=secret"));
    auto got = read_replies(s, 2);
    ASSERT_EQ(got.size(), 2u);
    // The user field is empty because a login by query parameters does not fill it; the header
    // logins in the other tests do.
    EXPECT_EQ(got[0].body, "/echo||0|2130706433|a=1|user=daviv|pass=secret");
    EXPECT_EQ(got[1].body, "/echo||0|2130706433|b=2|user=daviv|pass=secret");

    std::string one = get("/echo?c=3&user=daviv&pass=secret");
    // The head is cut after 10 and after 30 bytes, first inside the request line, to show that
    // parts are collected across reads.
    send_all(s, one.substr(0, 10));
    send_all(s, one.substr(10, 20));
    // 200 ms of silence shows that an unfinished head gets no answer.
    EXPECT_EQ(testnet::read_until(s, [](const std::string& b) { return !b.empty(); }, 200), "");
    send_all(s, one.substr(30));
    got = read_replies(s, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "/echo||0|2130706433|c=3|user=daviv|pass=secret");
    ::close(s);
}

// Header names are case-insensitive: a body announced in lower case is read
// as the body (not as the next request), and a login header in any case
// logs in.
TEST_F(WebServer, HeaderNamesAreMatchedInAnyCase) {
    const char* const spellings[] = {"Content-Length", "content-length", "CONTENT-LENGTH", "cOnTeNt-LeNgTh"};
    for (const char* name : spellings) {
        SCOPED_TRACE(name);
        // The 7 bytes "a=1&b=2" become the parameters a=1 and b=2. The GET is sent right behind
        // them, so if the length were missed the body would run into its request line and the
        // second reply would be wrong.
        const std::string post = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nauthorization: Basic ZGF2aXY6c2VjcmV0\r\n" +
                                 std::string(name) + ": 7\r\n\r\na=1&b=2";
        auto got = ask(post + get("/echo?c=3", "AUTHORIZATION: Basic ZGF2aXY6c2VjcmV0\r\n"), 2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].status, 200);
        EXPECT_EQ(got[0].body, "/echo|daviv|0|2130706433|a=1|b=2");
        EXPECT_EQ(got[1].status, 200);
        EXPECT_EQ(got[1].body, "/echo|daviv|0|2130706433|c=3");
    }
}

TEST_F(WebServer, RepliesAndTheirHeaders) {
    // lines must be in the reply head and absent must not. Pages and .ts paths are asked for
    // without a login, while /octet, /echo and /set_sys carry one. The last two rows differ only
    // in Origin: the one that agrees with the Host header passes, the other gets 403.
    struct row {
        std::string request;
        int status;
        std::string body;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    } rows[] = {
        {get("/0.ts"), 200, "ts", {"Content-Type: video/mp2t", "Access-Control-Allow-Origin: *"}, {}},
        {get("/x/seg7.ts"), 200, "segment /x/seg7.ts", {}, {}},
        {get("/style.css"), 200, "p{}", {"Content-Type: text/css; charset=utf-8", "Accept-Ranges: bytes"}, {}},
        {get("/sub/logo.png"), 200, std::string("\x89PNG\0\1", 6), {"Content-Type: */*"}, {}},
        {get("/index.html"), 200, "<p>index</p>", {"Content-Type: text/html; charset=utf-8"}, {}},
        {get("/", "User-Agent: Edge\r\n"), 200, "<p>index</p>", {"Content-Type: text/html"}, {}},
        {get("/octet?user=daviv&pass=secret"), 200, "own", {}, {"Accept-Ranges: bytes"}},
        // Behind the login: no permission for other sites to read the reply.
        {get("/echo?user=daviv&pass=secret"), 200, "/echo||0|2130706433|user=daviv|pass=secret",
         {"Content-Type: text/plain"}, {"Access-Control-Allow-Origin: *"}},
        {get("/set_sys?user=daviv&pass=secret", "Origin: http://127.0.0.1\r\n"), 200, "succeed", {}, {}},
        {get("/set_sys?user=daviv&pass=secret", "Origin: http://evil.example\r\n"), 403, "", {}, {}},
    };
    for (const row& r : rows) {
        // Each row has its own connection, so a failing one cannot disturb the next.
        auto got = ask(r.request);
        ASSERT_EQ(got.size(), 1u) << r.request;
        EXPECT_EQ(got[0].status, r.status) << r.request;
        EXPECT_EQ(got[0].body, r.body) << r.request;
        for (auto& l : r.lines) EXPECT_TRUE(got[0].has(l)) << r.request << " lacks " << l;
        for (auto& l : r.absent) EXPECT_FALSE(got[0].has(l)) << r.request << " has " << l;
    }
}

TEST_F(WebServer, MissingAndForbiddenFilesGetTheFixed404) {
    // Compared byte for byte, so a change in header order or an extra header fails too.
    const std::string not_found =
        "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\nContent-Type: */*\r\n\r\n";
    // In turn: a file that does not exist, a link leading out of the web directory, a directory, a
    // path climbing out of it, and a handler that returns false. The client cannot tell these
    // cases apart.
    for (std::string path : {"/nothing.html", "/link.txt", "/sub", "/../secret.txt", "/declines"}) {
        int s = connect_to(port);
        testing::internal::CaptureStdout();
        send_all(s, get(path + "?user=daviv&pass=secret"));
        // Reads exactly the expected number of bytes instead of waiting for a close, which this
        // reply does not promise.
        std::string bytes = testnet::read_bytes(s, not_found.size());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(bytes, not_found) << path;
        ::close(s);
    }
}

TEST_F(WebServer, IndexPageFollowsTheLanguageAndFallsBackToStaticFiles) {
    std::string login = "?user=daviv&pass=secret";
    EXPECT_EQ(ask(get("/" + login))[0].body, "<p>index</p>");
    // Changed while the server runs: the language is looked up for each request, so no restart is
    // needed.
    config_system().language.assign("english");
    EXPECT_EQ(ask(get("/" + login))[0].body, "<p>english</p>");
    unlink((dir + "indexE.html").c_str());
    EXPECT_EQ(ask(get("/" + login))[0].status, 404);  // "/" as a static file: a directory
}

TEST_F(WebServer, LoginByQueryBasicAndDigestAndTheChallenge) {
    int s = connect_to(port);
    send_all(s, get("/echo"));
    auto got = read_replies(s, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 401);
    // The 40 characters are the status line with its CR LF (27) and "Server: box" with its own
    // (13).
    EXPECT_EQ(got[0].head.substr(0, 40), "HTTP/1.1 401 UNAUTHORIZED\r\nServer: box\r\n");
    // The nonce differs from run to run, so the header is checked in pieces around it.
    EXPECT_NE(got[0].head.find("WWW-Authenticate: Digest qop=\"auth\", realm=\"zelt\", nonce=\""),
              std::string::npos);
    EXPECT_NE(got[0].head.find("\r\nContent-Type: text/html\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"),
              std::string::npos);
    // stale tells a client that only its nonce is too old and that it may retry with the same
    // password. A first challenge must not say so.
    EXPECT_EQ(got[0].head.find("stale"), std::string::npos);
    // The connection stays usable; wrong credentials are refused.
    send_all(s, get("/echo?user=daviv&pass=wrong") + get("/echo?user=admin&pass=secret"));
    got = read_replies(s, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, 401);
    EXPECT_EQ(got[1].status, 401);
    ::close(s);

    std::string url = "'http://127.0.0.1:" + std::to_string(port) + "/echo?k=v'";
    EXPECT_EQ(curl("-u daviv:secret --basic " + url), "/echo|daviv|0|2130706433|k=v 200");
    EXPECT_EQ(curl("-u daviv:wrong --basic " + url), " 401");
    // curl first asks without credentials, takes the nonce from the 401 and asks again; the status
    // printed is that of the last reply.
    std::string digest = curl("-u daviv:secret --digest " + url);
    EXPECT_EQ(digest.substr(0, 12), "/echo|daviv|") << digest;
    EXPECT_EQ(digest.substr(digest.size() - 4), " 200");
    EXPECT_EQ(curl("-u daviv:wrong --digest " + url), " 401");
    // The method is part of the digest hash, so a POST checks that the server does not assume GET.
    EXPECT_EQ(curl("-u daviv:secret --digest -X POST -d a=b 'http://127.0.0.1:" +
                   std::to_string(port) + "/echo'").substr(0, 5), "/echo");

    std::string python = run(
        "python3 -c 'import requests,sys\n"
        "from requests.auth import HTTPDigestAuth\n"
        "r=requests.get(sys.argv[1],auth=HTTPDigestAuth(\"daviv\",\"secret\"),timeout=10)\n"
        "print(r.status_code, r.text)' http://127.0.0.1:" + std::to_string(port) + "/echo?p=1 2>&1");
    // The requests module may not be installed, and in that case this check is skipped.
    if (python.find("No module named") == std::string::npos) {
        EXPECT_EQ(python.substr(0, 17), "200 /echo|daviv|0") << python;
    }
}

TEST_F(WebServer, DigestHeaderForOnePathIsRefusedForAnother) {
    // Capture a working Digest header from curl's exchange and replay it.
    int s = connect_to(port);
    send_all(s, get("/echo"));
    auto challenge = read_replies(s, 1);
    ASSERT_EQ(challenge.size(), 1u);
    // 7 is the length of nonce=" including the quote; the value runs up to the next quote.
    size_t at = challenge[0].head.find("nonce=\"") + 7;
    std::string nonce = challenge[0].head.substr(at, challenge[0].head.find('"', at) - at);
    // Builds the header by the standard formula: MD5 of HA1, nonce, nc, cnonce, qop and HA2 joined
    // by colons, where HA1 covers user, realm and password and HA2 covers method and uri.
    auto header = [&](const std::string& uri) {
        // printf adds no newline, which would otherwise be hashed as well.
        std::string ha1 = run("printf %s 'daviv:zelt:secret' | md5sum | cut -c1-32");
        std::string ha2 = run("printf %s 'GET:" + uri + "' | md5sum | cut -c1-32");
        // cut ends its output with a newline, which must not get into the next hash.
        ha1.pop_back();
        ha2.pop_back();
        std::string response =
            run("printf %s '" + ha1 + ":" + nonce + ":00000001:abc:auth:" + ha2 + "' | md5sum | cut -c1-32");
        response.pop_back();
        return "Authorization: Digest username=\"daviv\", realm=\"zelt\", nonce=\"" + nonce +
               "\", uri=\"" + uri + "\", response=\"" + response +
               "\", qop=auth, nc=00000001, cnonce=\"abc\"\r\n";
    };
    // The second request presents a header made for /echo?q=1 while asking for /set_sys.
    send_all(s, get("/echo?q=1", header("/echo?q=1")) + get("/set_sys", header("/echo?q=1")));
    auto got = read_replies(s, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, 200);
    EXPECT_EQ(got[1].status, 401);
    ::close(s);
}

TEST_F(WebServer, MalformedOversizedAndSlowRequestsAreCut) {
    // Each row must bring exactly one reply and then a close. "huge head" is complete but "endless
    // head" is not, so the size alone has to trigger the 431. The body rows send only a few bytes
    // of what they announce, so they must be refused from the headers, before the body arrives.
    struct row {
        std::string what, bytes;
        int status;
    } rows[] = {
        {"no request line", "HELLO\r\nX: y\r\n\r\n", 400},
        {"no path", "GET ?a=1 HTTP/1.1\r\n\r\n", 400},
        {"huge head", "GET /echo HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431},
        {"endless head", "GET /echo HTTP/1.1\r\nX: " + std::string(20000, 'a'), 431},
        {"big body", "POST /echo HTTP/1.1\r\nContent-Length: 2000000\r\n\r\nabc", 413},
        {"upload without length",
         "POST /up HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\n\r\n--B", 411},
        {"upload too big",
         "POST /up HTTP/1.1\r\nContent-Length: 999999999999\r\n"
         "Content-Type: multipart/form-data; boundary=B\r\n\r\n--B", 413},
    };
    for (const row& r : rows) {
        int s = connect_to(port);
        send_all(s, r.bytes);
        std::string bytes;
        // Waits for the close as well as the reply: after such a request the server must not go on
        // reading the connection.
        EXPECT_TRUE(testnet::read_to_close(s, &bytes)) << r.what;
        auto got = split_replies(bytes);
        ASSERT_EQ(got.size(), 1u) << r.what;
        EXPECT_EQ(got[0].status, r.status) << r.what;
        ::close(s);
    }

    // Set only after the table, so the rows above run under the default limits. The 100 ms here
    // keep the wait for the unfinished head short.
    tcp_limits limits;
    limits.head_ms = 100;
    server->tcp().set_limits(limits);
    int s = connect_to(port);
    send_all(s, "GET /echo HTTP/1.1\r\nX: slow");
    EXPECT_TRUE(testnet::read_to_close(s)) << "a head that never ends is cut";
    ::close(s);
}

TEST_F(WebServer, UploadLoginIsCheckedAtTheHeadAndARefusedBodyIsDiscarded) {
    std::string body = "--B\r\nContent-Disposition: form-data; name=\"upgrade\"; filename=\"up.bin\"\r\n\r\n" +
                       std::string(300000, 'x') + "\r\n--B--\r\n";
    std::string head = "POST /up?id=3 HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Type: multipart/form-data; boundary=B\r\n";
    int s = connect_to(port);
    testing::internal::CaptureStdout();
    // Only the head is sent. A server that waited for the body before checking the login would not
    // answer here.
    send_all(s, head + "\r\n");
    auto got = read_replies(s, 1);  // refused before the body is sent
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 401);
    // The client sends its body although it was refused. The server has to skip exactly
    // body.size() bytes to find the GET behind them; otherwise it would read form data as a
    // request line.
    send_all(s, body + get("/echo?user=daviv&pass=secret"));
    got = read_replies(s, 1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 200);
    EXPECT_EQ(got[0].body.substr(0, 6), "/echo|");
    // The refused body must not have reached the upload handler.
    EXPECT_EQ(uploads.load(), 0);

    // The same connection is used for the accepted upload, which also shows that the discarding
    // has ended. The handler counts once although 300000 bytes arrive in many reads.
    send_all(s, head + "Authorization: Basic ZGF2aXY6c2VjcmV0\r\n\r\n" + body);
    got = read_replies(s, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "ok");
    EXPECT_EQ(uploads.load(), 1);
    ::close(s);
}

TEST_F(WebServer, CloseAllEndsEverySession) {
    int clients[3];
    for (int& c : clients) {
        c = connect_to(port);
        send_all(c, get("/style.css"));
        // Reading a reply proves that the server has accepted the connection. connect alone can
        // succeed earlier, while it still waits in the listen queue, and the count of 3 below
        // would then be unreliable.
        ASSERT_EQ(read_replies(c, 1).size(), 1u);
    }
    EXPECT_EQ(server->tcp().connection_count(), 3u);
    server->tcp().close_all();
    for (int c : clients) EXPECT_TRUE(testnet::read_to_close(c));
    // The count is polled because it may drop a little after the clients see the close.
    EXPECT_TRUE(eventually([&] { return server->tcp().connection_count() == 0; }));
    // The session table is the event thread's: ask it there, from a new connection.
    EXPECT_TRUE(eventually([&] {
        auto got = ask(get("/sessions?user=daviv&pass=secret"));
        // The one session left is the connection that asks.
        return got.size() == 1 && got[0].body == "1";
    }));
    for (int c : clients) ::close(c);
}

// Both ends live in this process, so descriptor numbers soon pass 1024, the most that select() can
// handle. The server must go on working with such numbers.
TEST_F(WebServer, ManyConnectionsAtOnceAboveThe1024DescriptorMark) {
    testing::internal::CaptureStdout();
    std::vector<int> clients;
    for (int i = 0; i < 2000; ++i) {
        int c = connect_to(port);
        if (c >= 0) clients.push_back(c);
    }
    // Makes sure the mark was really passed; with a low descriptor limit the rest would prove
    // nothing.
    EXPECT_GT(clients.back(), 1024);
    // Connections beyond the cap are closed; the server keeps answering.
    int fresh = -1;
    EXPECT_TRUE(eventually([&] { return server->tcp().connection_count() <= 512; }));
    for (int c : clients) ::close(c);
    // Gets a longer guard of 20 s because up to 2000 closes have to be worked off.
    EXPECT_TRUE(eventually([&] { return server->tcp().connection_count() == 0; }, 20000));
    // Connects only once the count is back to zero, so this client cannot be turned away by the
    // cap.
    fresh = connect_to(port);
    send_all(fresh, get("/style.css"));
    auto got = read_replies(fresh, 1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "p{}");
    ::close(fresh);
}

TEST(StaticFiles, FileNamesAndContentTypes) {
    // The doubled slash and the one at the end are kept: names are joined as plain text, so
    // /a.html becomes /tmpbox//web//a.html.
    set_web_directory("/tmpbox//web/");
    config_stream(0).http_hls_fmp4_enable = 1;
    config_stream(0).http_hls_fmp4_uri.assign("/f.m3u8");
    // Upload names map to one fixed file. Segments, init.mp4 and the configured playlist /f.m3u8
    // go to the fmp4 directory beside web, while another playlist such as /g.m3u8 stays in web.
    struct {
        const char* path;
        const char* name;
    } rows[] = {
        {"/up.rar", "/duv/obj.rar"},
        {"/up.bin", "/duv/obj.rar"},
        {"/x/segment.m4s", "/tmpbox/fmp4//x/segment.m4s"},
        {"/init.mp4", "/tmpbox/fmp4//init.mp4"},
        {"/f.m3u8", "/tmpbox/fmp4//f.m3u8"},
        {"/g.m3u8", "/tmpbox//web//g.m3u8"},
        {"/a.html", "/tmpbox//web//a.html"},
    };
    for (auto& r : rows) EXPECT_EQ(static_file_for(r.path).name, r.name) << r.path;
    config_stream(0).http_hls_fmp4_enable = 0;
    // With fmp4 switched off, the same playlist path falls back to the web directory.
    EXPECT_EQ(static_file_for("/f.m3u8").name, "/tmpbox//web//f.m3u8");
    set_web_directory("");

    struct {
        const char* name;
        const char* type;
    } types[] = {{"a.html", "text/html; charset=utf-8"},
                 {"a.css", "text/css; charset=utf-8"},
                 {"a.xml", "text/xml; charset=utf-8"},
                 {"a.js", "application/x-javascript; charset=utf-8"},
                 {"duv.ini", "application/octet-stream"},
                 {"/duv/obj.rar", "application/octet-stream"},
                 {"a.png", "*/*"}};
    for (auto& t : types) EXPECT_EQ(content_type_for(t.name), t.type) << t.name;
}

TEST(StartWebManager, BothStartsFailingRebootsAndCarriesOn) {
    // Holds a port for the whole test by listening on it. The address is left at port 0, so the
    // kernel picks one and getsockname reads it back.
    int first = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(first, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(first, 1);
    socklen_t len = sizeof a;
    getsockname(first, reinterpret_cast<sockaddr*>(&a), &len);
    int busy = ntohs(a.sin_port);

    // The first port is the busy one, so the start with both ports fails, and so does the second
    // try with the first port alone.
    config_system().option_http_port = busy;
    config_system().http_port = static_cast<uint32_t>(testnet::free_port());
    // Has to be in place before the start, because the failure path issues a reboot command; the
    // test reads it back from lines().
    scoped_recording_runner runner;
    testing::internal::CaptureStdout();
    // Returns 0 although nothing is listening, so the caller carries on.
    EXPECT_EQ(start_web_manager(), 0);
    EXPECT_EQ(start_web_manager(), 0);  // once only
    std::string out = testing::internal::GetCapturedStdout();
    // The second call adds no output. "80 only" is fixed text, while the last line shows the port
    // really configured.
    EXPECT_EQ(out, "start web_manager failed\nstart web_manager 80 only\nhttp:" +
                       std::to_string(busy) + "\n");
    auto lines = runner->lines();
    // back() on an empty list is undefined, so this has to stop the test first.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "reboot&");
    // The manager object exists even when neither start worked.
    ASSERT_NE(the_web_manager(), nullptr);
    web_close_all();
    config_system().option_http_port = 80;
    ::close(first);
}

// Here the first port is free and the second is held by another socket.
TEST(StartWebManager, SecondPortFailureFallsBackToTheFirst) {
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(taken, 1);
    socklen_t len = sizeof a;
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    int port = testnet::free_port();
    web_manager server;
    // The first port is opened before the second one fails. It must be released again, or the next
    // start on the same port would find it in use.
    EXPECT_EQ(server.start(port, ntohs(a.sin_port)), -1);
    EXPECT_EQ(server.start(port, 0), 0);  // the first socket is opened again
    int c = connect_to(port);
    EXPECT_GE(c, 0);
    ::close(c);
    ::close(taken);
}

TEST_F(WebServer, TargetsWithControlBytesAreRefusedBeforeAnyLookup) {
    // The settings file next to the pages, as on the appliance.
    write_file(dir + "duv.ini", "html_password:hunter2\n");
    struct row {
        // The targets with a raw NUL are built with an explicit length, 13 and 14 bytes, as the
        // literal would otherwise end at the NUL. A C string function would read the first one as
        // "/duv.ini", while its end looks like a public .xml file.
        std::string what, target;
        int status;
    } rows[] = {
        {"NUL before a public suffix", std::string("/duv.ini\0.xml", 13), 400},
        {"NUL in the query", std::string("/style.css?a=\0", 14), 400},
        {"control byte", "/duv.ini\x01.xml", 400},
        {"DEL", "/duv.ini\x7f.xml", 400},
        {"tab", "/duv.ini\t.xml", 400},
        {"decoded NUL in a parameter value", "/style.css?a=%00", 400},
        {"decoded line feed in a parameter value", "/style.css?a=x%0Ay", 400},
        {"decoded blank in a parameter name", "/style.css?a%20b=1", 400},
        {"encoded NUL in the path is no path of the file", "/duv.ini%00.xml", 404},
        {"a value with a plain blank is fine", "/style.css?a=x+y", 200},
    };
    for (const row& r : rows) {
        int s = connect_to(port);
        testing::internal::CaptureStdout();
        send_all(s, "GET " + r.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string bytes;
        // A 400 closes the connection, so the reply is read to the close. The 404 and 200 replies
        // leave it open, so there the end of the head is awaited.
        if (r.status == 400)
            EXPECT_TRUE(testnet::read_to_close(s, &bytes)) << r.what;
        else
            bytes = testnet::read_until(s, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }, 1000);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(atoi(bytes.c_str() + 9), r.status) << r.what << ": " << bytes;
        // Whatever the status, the content of the settings file must not appear in the reply.
        EXPECT_EQ(bytes.find("hunter2"), std::string::npos) << r.what;
        ::close(s);
    }
}

TEST_F(WebServer, RequestHeadsAreReadStrictlyAndAnsweredAtOnce) {
    struct row {
        std::string what, bytes;
        int status;
        // True where the request leaves unclear what follows it, for example a bad length, two
        // lengths that differ or a transfer coding. The server then cannot tell where the next
        // request starts, so it has to close. Two equal lengths leave no doubt and are accepted.
        bool closes;
    } rows[] = {
        {"no header line", "GET /style.css HTTP/1.0\r\n\r\n", 200, false},
        {"bare line feeds", "GET /style.css HTTP/1.1\nHost: x\n\n", 400, true},
        {"a bare line feed among CR LF", "GET /style.css HTTP/1.1\r\nHost: x\n\r\n", 400, true},
        {"chunked body", "POST /echo?user=daviv&pass=secret HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         411, true},
        {"any transfer coding, any case", "POST /echo HTTP/1.1\r\ntransfer-encoding: gzip\r\n\r\n", 411, true},
        {"negative length", "POST /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, true},
        {"length not a number", "POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400, true},
        {"two different lengths", "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400, true},
        {"the same length twice", "POST /echo HTTP/1.1\r\nAuthorization: Basic ZGF2aXY6c2VjcmV0\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\na=b",
         200, false},
        {"HTTP/2 request line", "GET /style.css HTTP/2.0\r\nHost: x\r\n\r\n", 400, true},
    };
    for (const row& r : rows) {
        int s = connect_to(port);
        testing::internal::CaptureStdout();
        send_all(s, r.bytes);
        std::string bytes;
        // The guard is far below the 15 s head limit: an answer that waits
        // for the limit fails here.
        if (r.closes)
            EXPECT_TRUE(testnet::read_to_close(s, &bytes, 5000)) << r.what;
        else
            bytes = testnet::read_until(s, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(atoi(bytes.c_str() + 9), r.status) << r.what << ": " << bytes;
        ::close(s);
    }
}

TEST_F(WebServer, PrintedLinesNeverShowThePassword) {
    testing::internal::CaptureStdout();
    // The first two targets have no "?", so "pass=" is part of the path there; masking must not
    // depend on finding a query.
    for (std::string target : {"/nothing&pass=hunter2", "/style.css&pass=hunter2", "/x?pass=hunter2",
                               "/set_sys?user=daviv&pass=hunter2"}) {
        int s = connect_to(port);
        std::string headers = "Authorization: Basic ZGF2aXY6c2VjcmV0\r\n";  // daviv:secret
        // The cross-site header makes the router refuse the request, so the line printed for a
        // refusal is covered too.
        if (target.find("set_sys") != std::string::npos) headers += "Sec-Fetch-Site: cross-site\r\n";
        send_all(s, get(target, headers));
        // Waits for the reply, so the server has handled the request before the connection is
        // closed and the capture ends.
        testnet::read_until(s, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
        ::close(s);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    // Without this the check above would also pass if nothing had been printed at all.
    EXPECT_NE(out.find("pass=***"), std::string::npos) << out;
}

TEST_F(WebServer, StateChangesFromOtherSitesAreRefused) {
    const std::string login = "?user=daviv&pass=secret";
    struct row {
        std::string what, target, headers;
        int status;
    } rows[] = {
        {"image of another page", "/set_sys" + login, "Sec-Fetch-Site: cross-site\r\n", 403},
        {"sibling site", "/set_sys" + login, "Sec-Fetch-Site: same-site\r\n", 403},
        {"form with only a Referer", "/set_sys" + login, "Referer: http://evil.example/page.html\r\n", 403},
        {"Referer of another port", "/set_sys" + login, "Referer: http://127.0.0.1:81/\r\n", 403},
        {"own page", "/set_sys" + login, "Sec-Fetch-Site: same-origin\r\nReferer: http://127.0.0.1/index.html\r\n", 200},
        {"typed by the user", "/set_sys" + login, "Sec-Fetch-Site: none\r\n", 200},
        {"no such headers (curl)", "/set_sys" + login, "", 200},
        {"reading from elsewhere is no change", "/echo" + login, "Sec-Fetch-Site: cross-site\r\n", 200},
    };
    testing::internal::CaptureStdout();
    for (const row& r : rows) {
        auto got = ask(get(r.target, r.headers));
        ASSERT_EQ(got.size(), 1u) << r.what;
        EXPECT_EQ(got[0].status, r.status) << r.what;
    }
    testing::internal::GetCapturedStdout();
}

TEST_F(WebServer, ADigestAnswerCountsOnce) {
    int s = connect_to(port);
    send_all(s, get("/echo"));
    auto challenge = read_replies(s, 1);
    ASSERT_EQ(challenge.size(), 1u);
    size_t at = challenge[0].head.find("nonce=\"") + 7;
    std::string nonce = challenge[0].head.substr(at, challenge[0].head.find('"', at) - at);
    // nc goes into both the hash and the header field, so each answer is computed correctly for
    // its counter and the counter is what decides.
    auto header = [&](const std::string& nc) {
        std::string ha1 = run("printf %s 'daviv:zelt:secret' | md5sum | cut -c1-32");
        // HA2 can be fixed because all the steps ask for the same target.
        std::string ha2 = run("printf %s 'GET:/set_sys?a=1' | md5sum | cut -c1-32");
        ha1.pop_back();
        ha2.pop_back();
        std::string response =
            run("printf %s '" + ha1 + ":" + nonce + ":" + nc + ":abc:auth:" + ha2 + "' | md5sum | cut -c1-32");
        response.pop_back();
        return "Authorization: Digest username=\"daviv\", realm=\"zelt\", nonce=\"" + nonce +
               "\", uri=\"/set_sys?a=1\", response=\"" + response + "\", qop=auth, nc=" + nc + ", cnonce=\"abc\"\r\n";
    };
    // The counter has to rise for one nonce: 1 passes, 1 again fails, 2 passes, and going back to
    // 1 fails. Zero and a value of seven digits are refused. It is read as hexadecimal, so
    // 0000000a is 10 and passes after 2, but only once.
    struct {
        const char* nc;
        int status;
    } steps[] = {{"00000001", 200}, {"00000001", 401}, {"00000002", 200}, {"00000001", 401},
                 {"00000000", 401}, {"0000003", 401},  {"0000000a", 200}, {"0000000a", 401}};
    testing::internal::CaptureStdout();
    for (const auto& step : steps) {
        // The steps share one connection and one nonce, so the result of each depends on those
        // before it and their order matters.
        send_all(s, get("/set_sys?a=1", header(step.nc)));
        auto got = read_replies(s, 1);
        ASSERT_EQ(got.size(), 1u) << step.nc;
        EXPECT_EQ(got[0].status, step.status) << step.nc;
        // A replay is no stale nonce: the client is not invited to retry.
        if (step.status == 401) {
            EXPECT_EQ(got[0].head.find("stale=true"), std::string::npos) << step.nc;
        }
    }
    testing::internal::GetCapturedStdout();
    ::close(s);
}
