// The HLS uploader: URL checks and masking on the host; uploads against a
// Python HTTPS PUT receiver with a certificate issued at test time by a test
// CA, inside the sandbox (the receiver is a peer; the trust store is the
// test CA alone, through SSL_CERT_FILE).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/config_records.h"
#include "outputs/hls_publisher.h"
#include "tests/unit/test_tools.h"

namespace {

// The masking rule the cases pin down: a value runs from '=' to the next '&' or space, so
// "key=secret/test0.ts HTTP/1.1" loses the file name with the secret and becomes "key=***
// HTTP/1.1". An empty value ("file=") gets no asterisks, and a parameter without '=' stays as it
// is.
TEST(HlsPublisher, MaskQueryHidesEveryValue) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/http_upload_hls?cid=2468-3579&copy=0&file=", "/http_upload_hls?cid=***&copy=***&file="},
        {"https://h/a/b", "https://h/a/b"},
        {"PUT /u?key=secret/test0.ts HTTP/1.1\r\nHost: h\r\n", "PUT /u?key=*** HTTP/1.1\r\nHost: h\r\n"},
        {"/u?flag&k=v", "/u?flag&k=***"},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_query(c.in), c.out) << c.in;
}

// These URLs fail with -1 before any connection is tried; a well-formed URL that fails later gives
// -2, -3 or -4 in the tests below. The table covers wrong schemes, an empty host, ports outside
// 1..65535, and a space or CR LF, which would split the request line or add a header to it.
TEST(HlsPublisher, RefusedUrls) {
    struct {
        const char* url;
        int result;
    } cases[] = {
        {"http://127.0.0.1/x", -1},        {"rtmp://127.0.0.1/x", -1},  {"https://", -1},
        {"https://127.0.0.1/a b", -1},     {"https://127.0.0.1/a\r\nX: y", -1},
        {"https://127.0.0.1:0/x", -1},     {"https://127.0.0.1:70000/x", -1},
        {"https://:443/x", -1},
    };
    for (const auto& c : cases) {
        hls_publisher p;
        EXPECT_EQ(p.connect(c.url), c.result) << c.url;
    }
    hls_publisher p;
    EXPECT_EQ(p.connect(nullptr), -1);
    // An unconnected publish returns 1, distinct from 0 (carry on) and -1 (publish failed), so a
    // caller can tell that nothing was attempted.
    tuft::shared_buffer segment;
    EXPECT_EQ(p.publish(segment), 1);  // not connected
}

TEST(HlsPublisher, ClosedPortIsAConnectFailure) {
    // A port nobody listens on: bind one, note it, close it.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so sin_port is 0 and bind() lets the kernel pick a free port;
    // getsockname() then tells which one. listen() is never called.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    hls_publisher p;
    EXPECT_EQ(p.connect(("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x").c_str()), -3);
    // The repeat shows that a failed connect leaves the publisher unconnected: it tries again and
    // gets -3, not the 1 of an object that is already connected.
    EXPECT_EQ(p.connect(("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x").c_str()), -3);
}

// ---- against a receiver (sandbox only) ------------------------------------------------

const char* const k_receiver = R"PY(
import http.server, ssl, sys, os, socketserver
port, cert, key, store = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
script = os.path.join(store, "script")
def next_answer():
    try:
        lines = open(script).read().split()
    except FileNotFoundError:
        return "200"
    if not lines:
        return "200"
    open(script, "w").write("\n".join(lines[1:]))
    return lines[0]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def do_PUT(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        target = self.path
        name = target.rsplit("/", 1)[-1]
        with open(os.path.join(store, "log"), "a") as f:
            f.write("%s %s %d\n" % (target, self.headers.get("Host"), n))
        with open(os.path.join(store, "n-" + name), "wb") as f:
            f.write(body)
        a = next_answer()
        if a == "garbage":
            self.wfile.write(b"garbage\r\n\r\n")
        elif a == "body":
            self.wfile.write(b"HTTP/1.1 500 Busy\r\nContent-Length: 6000\r\n\r\n")
            self.wfile.flush()
            self.wfile.write(b"HTTP/1.1 200 OK\r\n" * 352 + b"x" * 16)
        else:
            text = {"200": "OK", "202": "Accepted", "401": "Unauthorized", "404": "Not Found", "500": "Error"}[a]
            self.send_response(int(a), text)
            self.send_header("Content-Length", "0")
            self.end_headers()
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = S(("127.0.0.1", port), H)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
open(os.path.join(store, "ready"), "w").close()
srv.serve_forever()
)PY";

// Runs a command of the fixture and fails the test on a non-zero exit, with stderr merged into the
// output so that the openssl message shows in the failure. EXPECT does not stop the caller, so
// later commands still run.
std::string sh(const std::string& cmd) {
    int st = 0;
    std::string out = test_command_output(cmd + " 2>&1", &st);
    EXPECT_EQ(st, 0) << cmd << "\n" << out;
    return out;
}

// Gives each test its own directory with two CAs, three server certificates and three HTTPS
// receivers on ports 8443 to 8445. Each receiver keeps its script, log and received files in
// "<name>.d"; script(), log() and stored() look at the "good" one only.
class HlsUploadInSandbox : public testing::Test {
protected:
    void SetUp() override {
        // The receivers are peers: only inside the sandbox.
        ASSERT_TRUE(std::filesystem::exists("/sandbox/stubs")) << "run inside the sandbox only";
        // An array and not a literal pointer, because mkdtemp() writes the final name into it.
        char pattern[] = "/tmp/hls_upload_XXXXXX";
        dir_ = mkdtemp(pattern);
        std::ofstream(dir_ + "/receiver.py") << k_receiver;
        std::ofstream(dir_ + "/ext") << "subjectAltName=DNS:localhost\n";
        const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        const std::string d = dir_;
        sh("cd " + d + " && " + key + "-x509 -days 2 -subj /CN=TestCA -keyout ca.key -out ca.pem");
        sh("cd " + d + " && " + key + "-x509 -days 2 -subj /CN=OtherCA -keyout other.key -out other.pem");
        for (const char* n : {"good", "wrongname", "untrusted"}) {
            // Each bad certificate breaks exactly one check: "wrongname" is signed by the trusted
            // CA but names other.example, "untrusted" names localhost but is signed by the other
            // CA. A refusal can then be put down to that one check.
            const std::string cn = std::string(n) == "wrongname" ? "other.example" : "localhost";
            const std::string ca = std::string(n) == "untrusted" ? "other" : "ca";
            sh("cd " + d + " && " + key + "-subj /CN=" + cn + " -keyout " + n + ".key -out " + n + ".csr");
            // The subject alternative name is passed at signing through -extfile, since the
            // request itself carries only the CN.
            std::ofstream(dir_ + "/" + n + ".ext") << "subjectAltName=DNS:" << cn << "\n";
            sh("cd " + d + " && openssl x509 -req -days 2 -in " + n + ".csr -CA " + ca + ".pem -CAkey " + ca +
               ".key -CAcreateserial -extfile " + n + ".ext -out " + n + ".pem");
        }
        setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
        // A directory that does not exist, so that OpenSSL does not fall back to the system's
        // default certificate directory. Both variables must be set before a publisher loads its
        // trust store.
        setenv("SSL_CERT_DIR", (dir_ + "/nothing").c_str(), 1);
        // "good" must start first: LostServerFailsThePublish kills pids_[0].
        start("good", 8443);
        start("wrongname", 8444);
        start("untrusted", 8445);
        // The playlist's target duration follows this interval: with 10 the tests expect 11 as
        // long as no listed segment is longer.
        config_system().hls_splitter_time = 10;
    }
    void TearDown() override {
        for (pid_t p : pids_) {
            // Waiting for the exit as well as sending the signal matters: the next test starts its
            // receivers on the same fixed ports.
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void start(const std::string& name, int port) {
        const std::string store = dir_ + "/" + name + ".d";
        std::filesystem::create_directory(store);
        pid_t p = fork();
        if (p == 0) {
            execlp("python3", "python3", (dir_ + "/receiver.py").c_str(), std::to_string(port).c_str(),
                   (dir_ + "/" + name + ".pem").c_str(), (dir_ + "/" + name + ".key").c_str(), store.c_str(),
                   static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit() leaves without running the exit handlers and
            // buffers copied from the test process.
            _exit(127);
        }
        pids_.push_back(p);
        // Ready within 20 s even on a busy machine.
        for (int i = 0; i < 200 && !std::filesystem::exists(store + "/ready"); ++i) usleep(100000);
        // The receiver creates "ready" after its socket is bound and listening, so a connect from
        // here on is not refused. A failed ASSERT returns from start() only; SetUp goes on, but
        // gtest then skips the test body.
        ASSERT_TRUE(std::filesystem::exists(store + "/ready")) << name;
    }
    // Replaces the queue of answers. Each PUT takes the first word, and an empty or absent queue
    // answers 200. The temporary stream closes at the end of the statement, so the file is
    // complete before the next publish.
    void script(const std::string& answers) { std::ofstream(dir_ + "/good.d/script") << answers; }
    // One line per PUT in order of arrival: target, Host header, body length.
    std::string log() const {
        std::ifstream in(dir_ + "/good.d/log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The last body received under that name, the part of the target after its final '/'. A later
    // upload replaces it, so "test.m3u8" is the newest playlist.
    std::string stored(const std::string& name) const {
        std::ifstream in(dir_ + "/good.d/n-" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Builds a segment of one repeated character, so uploads can be told apart. Word 4 holds the
    // duration in microseconds with 0.4 s added: segment(10, ...) stores 10400000, which the
    // playlist shows as EXTINF:10.
    static tuft::shared_buffer segment(int seconds, char fill, size_t size = 40000) {
        tuft::shared_buffer b;
        std::string bytes(size, fill);
        b.assign(bytes.data(), bytes.size());
        b.word(4) = seconds * 1000000 + 400000;
        return b;
    }
    std::string dir_;
    std::vector<pid_t> pids_;
};

TEST_F(HlsUploadInSandbox, PlaylistWindowAndNumbering) {
    hls_publisher p;
    p.set_timeout_seconds(2);
    testing::internal::CaptureStdout();
    ASSERT_EQ(p.connect("https://localhost:8443/a/b?key=hidden"), 0);
    // A second connect on an open publisher returns 1 and leaves the connection usable, as the
    // publish after it shows.
    EXPECT_EQ(p.connect("https://localhost:8443/a/b?key=hidden"), 1);
    EXPECT_EQ(p.publish(segment(10, 'a')), 0);
    EXPECT_EQ(stored("test.m3u8"),
              "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-TARGETDURATION:11\n#EXTINF:10,\ntest0.ts\n");
    EXPECT_EQ(stored("test0.ts"), std::string(40000, 'a'));
    EXPECT_EQ(p.status_text(), "200 OK");
    // Three publishes make six PUTs. The script covers the first three, so the 202 goes to the
    // playlist listing test1.ts and must count as success; the rest get the default 200.
    script("202 200 200");
    for (char c : {'b', 'c', 'd'}) EXPECT_EQ(p.publish(segment(9, c, 70000)), 0);
    // Four segments have been sent and three are listed: test0.ts has dropped out of the window.
    EXPECT_EQ(stored("test.m3u8"),
              "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:3\n#EXT-X-TARGETDURATION:11\n#EXTINF:9,\ntest1.ts\n"
              "#EXTINF:9,\ntest2.ts\n#EXTINF:9,\ntest3.ts\n");
    EXPECT_EQ(stored("test3.ts"), std::string(70000, 'd'));
    // The number the next segment will take, as 0 to 3 are used.
    EXPECT_EQ(p.media_sequence(), 4u);
    // A segment cut late (14.4 s of a 10 s interval) raises the target
    // duration while it is listed: no EXTINF may round above the target.
    EXPECT_EQ(p.publish(segment(14, 'e')), 0);
    EXPECT_EQ(stored("test.m3u8"),
              "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:4\n#EXT-X-TARGETDURATION:15\n#EXTINF:9,\ntest2.ts\n"
              "#EXTINF:9,\ntest3.ts\n#EXTINF:14,\ntest4.ts\n");
    // Three more segments, 5 to 7, are needed to push the long test4.ts out of the three-entry
    // window; only then does the target return from 15 to 11.
    for (char c : {'f', 'g', 'h'}) EXPECT_EQ(p.publish(segment(9, c)), 0);
    const std::string head = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:7\n#EXT-X-TARGETDURATION:11\n";
    EXPECT_EQ(stored("test.m3u8").substr(0, head.size()), head);  // it left the window
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    EXPECT_NE(out.find("page=/a/b?key=***"), std::string::npos) << out;
    // Targets and the Host header of the URL.
    std::istringstream lines(log());
    std::string first;
    std::getline(lines, first);
    // The first request is the playlist, sent before the segment it lists. The file name is
    // appended after the query, and 78 is the byte length of the first playlist checked above.
    EXPECT_EQ(first, "/a/b?key=hidden/test.m3u8 localhost:8443 78");
    EXPECT_NE(log().find("/a/b?key=hidden/test0.ts localhost:8443 40000\n"), std::string::npos);
    p.close();
    EXPECT_EQ(p.media_sequence(), 0u);
    EXPECT_EQ(p.status_text(), "");
}

TEST_F(HlsUploadInSandbox, AnswersTable) {
    struct {
        const char* name;
        const char* answers;  // playlist, then segment
        int result;
        uint32_t sequence_after;  // when still connected
    } cases[] = {
        {"200 advances", "200 200", 0, 1},
        {"202 advances", "200 202", 0, 1},
        {"no status line keeps the name", "200 garbage", 0, 0},
        {"server error keeps the name", "200 500", 0, 0},
        {"401 on the playlist", "401", -1, 0},
        {"404 on the segment", "200 404", -1, 0},
        {"a body is consumed whole", "body 200", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hls_publisher p;
        p.set_timeout_seconds(2);
        ASSERT_EQ(p.connect("https://localhost:8443/up?cid=1&file="), 0);
        script(c.answers);
        // A 401 on the playlist ends the publish at once, so that script needs no second word.
        EXPECT_EQ(p.publish(segment(4, 'x')), c.result);
        // A result of 0 does not mean the segment was accepted: after "garbage" or a 500 the
        // sequence stays at 0, and the next publish reuses the name test0.ts.
        if (c.result == 0) {
            EXPECT_EQ(p.media_sequence(), c.sequence_after);
            // The next exchange reads its own status, not the rest of this one.
            script("200 200");
            // For the "body" case the 500 answer carries 352 * 17 + 16 = 6000 bytes made of false
            // "200 OK" lines. Any left unread would be taken for the answer to a later request.
            EXPECT_EQ(p.publish(segment(4, 'y')), 0);
            EXPECT_EQ(p.status_text(), "200 OK");
            EXPECT_EQ(p.media_sequence(), c.sequence_after + 1);
        }
        p.close();
    }
    EXPECT_NE(log().find("/up?cid=1&file=/test0.ts localhost:8443 "), std::string::npos);
}

// Separates the failing stages: -4 is the TLS handshake or certificate check, -2 the name lookup.
// The .invalid domain is reserved and never resolves.
TEST_F(HlsUploadInSandbox, RefusedCertificatesAndHosts) {
    struct {
        const char* url;
        int result;
    } cases[] = {
        {"https://localhost:8444/x", -4},  // certificate for another name
        {"https://localhost:8445/x", -4},  // from an untrusted CA
        {"https://127.0.0.1:8443/x", -4},  // the certificate names no address
        {"https://unknown-host.invalid/x", -2},
    };
    for (const auto& c : cases) {
        hls_publisher p;
        p.set_timeout_seconds(2);
        testing::internal::CaptureStdout();
        EXPECT_EQ(p.connect(c.url), c.result) << c.url;
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.result == -4) {
            EXPECT_NE(out.find("ssl_init error!\n"), std::string::npos);
        }
    }
}

TEST_F(HlsUploadInSandbox, LostServerFailsThePublish) {
    hls_publisher p;
    p.set_timeout_seconds(2);
    ASSERT_EQ(p.connect("https://localhost:8443/x"), 0);
    ASSERT_EQ(p.publish(segment(4, 'x')), 0);
    kill(pids_[0], SIGKILL);
    waitpid(pids_[0], nullptr, 0);
    // The process is already reaped, so TearDown must not signal or wait for its pid, which the
    // system may have given to another process.
    pids_.erase(pids_.begin());
    // A lost connection gives -1, unlike an unreadable answer on a live one, which gives 0 and
    // keeps the name.
    EXPECT_EQ(p.publish(segment(4, 'y', 2 << 20)), -1);
    p.close();
    EXPECT_EQ(p.connect("https://localhost:8443/x"), -3);
}

}  // namespace
