// Multipart uploads through the web server on loopback: which target each
// file name reaches, the keep-alive reply, progress, refusals at the head,
// malformed parts and what follows an upload on the same connection. The
// hand-over to the writer is caught, so nothing is written.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/upload_target.h"
#include "api/web_manager.h"
#include "core/config_records.h"
#include "device/progress_table.h"
#include "net/http_session.h"
#include "unit/net/loopback_client.h"

using testnet::connect_to;
using testnet::send_all;

namespace {

// One call of the upload receiver, copied out so that a test can check it after the server has
// dropped its buffer.
struct handed {
    std::string item, path, bytes;
};
// Guards handed_over: catch_upload is called from inside the server, while the test body reads the
// list through taken().
std::mutex handed_mutex;
std::vector<handed> handed_over;

// Stands in for the writer. The length is passed to the string explicitly, so a file with NUL
// bytes in it is kept whole.
void catch_upload(const std::string& item, const std::string& path, const tuft::shared_buffer& bytes) {
    std::lock_guard<std::mutex> lock(handed_mutex);
    handed_over.push_back({item, path, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
}

// The boundary as the Content-Type header names it. Inside a body each delimiter puts two more
// dashes in front, and the closing one adds two behind.
const std::string mark = "----formboundaryQ7uX2kLmZ";
const std::string basic = "Authorization: Basic ZGF2aXY6c2VjcmV0\r\n";  // daviv:secret
// The head is 99 bytes long, so a full reply is 99 + 10240 = 10339 bytes. Tests use this sum to
// find where the next reply on the connection starts.
const std::string keep_alive_head =
    "HTTP/1.1 200 OK\r\nContent-Length: 10240\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\n";

// A 24-bit bitmap header of the given size, padded to `total` bytes.
std::string bitmap(int32_t width, int32_t height, size_t total = 54) {
    // A total below 54 is raised to 54, because the fixed offsets written below need the whole
    // header to exist.
    std::string b(total < 54 ? 54 : total, '\0');
    // Bitmap fields are little-endian. A negative size goes in as two's complement: -800 becomes
    // 0xFFFFFCE0 and is stored as E0 FC FF FF.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(2, static_cast<uint32_t>(b.size()));
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height));
    b[26] = 1;
    b[28] = 24;
    return b;
}

// Builds a body with one file part. The CRLF before the closing delimiter belongs to the
// delimiter, so a correct parser must not count it as content.
std::string form(const std::string& name, const std::string& content, const std::string& field = "upgrade") {
    return "--" + mark + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + name +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + mark + "--\r\n";
}

// Puts the request head in front of a body. The id goes into the query unescaped, which lets a row
// append further parameters to it, and each header line in `extra` must bring its own CRLF because
// the blank line follows directly.
std::string upload(const std::string& body, const std::string& id = "u1", const std::string& extra = basic) {
    return "POST /upload.cgi?id=" + id + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nContent-Type: multipart/form-data; boundary=" + mark + "\r\n" +
           extra + "\r\n" + body;
}

class Upload : public testing::Test {
protected:
    // The receiver is in place before the server starts, so no upload can reach the real writer.
    // The port is read back after the start, since the tests need to know where to connect.
    void SetUp() override {
        config_system().html_password.assign("secret");
        config_system().http_no_auth = 0;
        config_system().net_packet_drop_threshold = 5000;
        long_progress_clear();
        handed_over.clear();
        set_upload_receiver(catch_upload);
        server = new web_manager();
        ASSERT_EQ(server->start(0, 0), 0);
        port = server->tcp().bound_port(0);
    }
    // The server goes first, so that catch_upload stays installed for as long as the server
    // exists. googletest calls this even when the ASSERT in SetUp fails.
    void TearDown() override {
        delete server;
        set_upload_receiver(nullptr);
        config_system().html_password.assign("daviv");
    }
    // Sends the bytes; the keep-alive reply in full (head and 10240 dots).
    std::string post(const std::string& bytes) {
        int s = connect_to(port);
        testing::internal::CaptureStdout();
        send_all(s, bytes);
        // Waits for the full reply, so a caller can look at the results as soon as post() returns.
        // What the server printed meanwhile ends up in `out`, replacing the text of the previous
        // post.
        std::string got = testnet::read_bytes(s, keep_alive_head.size() + 10240);
        out = testing::internal::GetCapturedStdout();
        ::close(s);
        return got;
    }
    // Returns a copy made under the lock, so a test can go through it while the server is still
    // running.
    std::vector<handed> taken() {
        std::lock_guard<std::mutex> lock(handed_mutex);
        return handed_over;
    }
    web_manager* server = nullptr;
    int port = 0;
    std::string out;
};

}  // namespace

TEST(UploadTarget, TableOfNames) {
    // Only the 54-byte header, without the 1440000 bytes of pixels that 800 x 600 at 24 bits would
    // need. The accepted rows show that missing pixels are no reason to refuse a logo.
    const std::string small = bitmap(800, 600);
    // Names are matched as a whole, not by prefix or extension alone: load passes but load.bin
    // does not. Length counts the extension too: 4 + 56 + 4 = 64 characters pass, 65 do not.
    struct row {
        std::string name, content;
        const char* path;  // nullptr: refused
    } rows[] = {
        {"up_2.0.bin", "x", "/duv/up.rar"},
        {"up.rar", "x", "/duv/up.rar"},
        {"upgrade.zip", "x", nullptr},
        {"load", "x", "/duv/load"},
        {"load.bin", "x", nullptr},
        {"logo.bmp", small, "/duv/logo.bmp"},
        {"logo1.bmp", small, "/duv/logo1.bmp"},
        {"bmp.logo", small, nullptr},
        {"logo1.bmp", "not a bitmap at all, just text long enough.....", nullptr},
        {"logo1.png", "\x89PNG", "/tmpbox/logo1.png"},
        {"logo.txt", "x", nullptr},
        {"logo;reboot.png", "x", nullptr},
        {"logo 1.png", "x", nullptr},
        {"logo$(id).png", "x", nullptr},
        {"logo" + std::string(57, 'a') + ".png", "x", nullptr},  // 65 characters
        {"logo" + std::string(56, 'a') + ".png", "x", "/tmpbox/logo" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.png"},
        {"duv.ini", "x", "/duv/duv.ini"},
        {"duv_persistent.ini", "x", "/duv/duv_persistent.ini"},
        {"uImage", "x", "/tmpbox/uImage"},
        {"mtd_debug", "x", "/tmpbox/mtd_debug"},
        {"uk.rar", "x", "/tmpbox/uk.rar"},
        {"uk.bin", "x", "/tmpbox/uk.rar"},
        {"uk.zip", "x", nullptr},
        {"", "x", nullptr},
    };
    for (const row& r : rows) {
        std::string path;
        testing::internal::CaptureStdout();
        bool ok = upload_target(r.name, reinterpret_cast<const uint8_t*>(r.content.data()), r.content.size(), path);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, r.path != nullptr) << r.name;
        // Refused rows have a null path, and comparing a std::string with a null pointer is
        // undefined, so the path is looked at only after an acceptance.
        if (ok && r.path) {
            EXPECT_EQ(path, r.path) << r.name;
        }
    }
    // The name starts after the last separator of either kind. With x/y\z, cutting at slashes
    // alone would leave y\z.
    EXPECT_EQ(upload_short_name("C:\\path\\up_2.0.bin"), "up_2.0.bin");
    EXPECT_EQ(upload_short_name("a\\b/c/logo.png"), "logo.png");
    EXPECT_EQ(upload_short_name("x/y\\z"), "z");
}

TEST(UploadTarget, LogoLimits) {
    // Each limit is tried at its last good value and one step beyond. The negative sizes would
    // pass a plain "not greater than" test on signed numbers, so they need a refusal of their own.
    struct row {
        std::string what, bytes;
        bool ok;
    } rows[] = {
        {"1536000 bytes", bitmap(100, 100, 1536000), true},
        {"one byte more", bitmap(100, 100, 1536001), false},
        {"800 x 600", bitmap(800, 600), true},
        {"801 x 600", bitmap(801, 600), false},
        {"negative width", bitmap(-800, 600), false},
        {"top-down", bitmap(800, -600), false},
    };
    for (const row& r : rows) {
        std::string path;
        testing::internal::CaptureStdout();
        bool ok = upload_target("logo1.bmp", reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size(), path);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, r.ok) << r.what;
    }
    // A .png has the same size limit of 1536000 bytes, but its content is not examined: a run of
    // the letter p is accepted.
    std::string png(1536000, 'p'), path;
    EXPECT_TRUE(upload_target("logo1.png", reinterpret_cast<const uint8_t*>(png.data()), png.size(), path));
    png.push_back('p');
    EXPECT_FALSE(upload_target("logo1.png", reinterpret_cast<const uint8_t*>(png.data()), png.size(), path));
}

TEST(UploadTarget, SessionIds) {
    // An empty id is valid, and so is one of 64 characters. The list below has the same digits
    // with one more, 65 in all.
    for (const char* id : {"", "17", "a-b_C", "0123456789012345678901234567890123456789012345678901234567890123"})
        EXPECT_TRUE(valid_upload_id(id)) << id;
    for (const char* id : {"a b", "a;b", "a/b", "a%b", "a\nb", "01234567890123456789012345678901234567890123456789012345678901234"})
        EXPECT_FALSE(valid_upload_id(id)) << id;
}

TEST(UpProgress, ReplyText) {
    // The percentage is answered as a fraction with a leading zero for single digits, so 7 gives
    // 0.07 and not 0.7. The ends are special: 0 and 100 have no decimals, and -1, the failure
    // mark, passes through unchanged.
    struct {
        int percent;
        const char* text;
    } rows[] = {{-1, "-1"}, {0, "0"}, {1, "0.01"}, {7, "0.07"}, {42, "0.42"}, {99, "0.99"}, {100, "1"}};
    for (auto& r : rows) EXPECT_EQ(up_progress_text(r.percent), r.text) << r.percent;
}

TEST_F(Upload, EveryRowReachesItsTargetWithExactlyTheUploadedBytes) {
    std::string binary;
    // 7 and 251 have no common factor, so the bytes run through all values from 0 to 250, NUL, CR
    // and LF among them. A parser that treats content as text or lines would change or cut it.
    for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>(i * 7 % 251));
    struct row {
        std::string name, content, path;
    } rows[] = {
        {"C:\\path\\up_2.0.bin", binary, "/duv/up.rar"},
        {"load", "L", "/duv/load"},
        {"logo1.bmp", bitmap(8, 8, 54 + 8 * 8 * 3), "/duv/logo1.bmp"},
        {"dir/logo1.png", "\x89PNG\r\n", "/tmpbox/logo1.png"},
        {"duv.ini", "g0_s0_venc_gop:30\n", "/duv/duv.ini"},
        {"duv_persistent.ini", "x:1\n", "/duv/duv_persistent.ini"},
        {"uImage", binary.substr(0, 999), "/tmpbox/uImage"},
        {"mtd_debug", "", "/tmpbox/mtd_debug"},
        {"uk.bin", binary, "/tmpbox/uk.rar"},
    };
    // The rows include an empty file, which must still be handed over, and a logo whose content
    // ends in CRLF, which must survive next to the CRLF of the delimiter.
    for (const row& r : rows) {
        handed_over.clear();
        EXPECT_EQ(post(upload(form(r.name, r.content), "row")), keep_alive_head + std::string(10240, '.')) << r.name;
        // Read straight after the reply, so this relies on the hand-over coming before the last
        // dot is sent.
        auto got = taken();
        ASSERT_EQ(got.size(), 1u) << r.name << out;
        EXPECT_EQ(got[0].item, "row");
        EXPECT_EQ(got[0].path, r.path);
        // Compared inside EXPECT_TRUE so that a mismatch prints the size instead of 70000 raw
        // bytes.
        EXPECT_TRUE(got[0].bytes == r.content) << r.name << ": " << got[0].bytes.size() << " bytes";
    }
    // `out` holds only the last post, so this matches the last row of the table; a row added after
    // uk.bin needs this line changed too.
    EXPECT_NE(out.find("filename:uk.bin\n"), std::string::npos) << out;
}

TEST_F(Upload, MalformedPartsAndRefusedNamesEndWithMinusOne) {
    // Stops right before the file name, so that each row can break the part at a different place:
    // the quote, the blank line or the delimiter. In the NUL row the explicit length of 7 keeps
    // the bytes after the NUL.
    const std::string head = "--" + mark + "\r\nContent-Disposition: form-data; name=\"upgrade\"; filename=";
    struct row {
        std::string what, body;
    } rows[] = {
        {"no upgrade field", form("uk.rar", "abc", "file")},
        {"no closing quote", head + "\"uk.rar\r\n\r\nabc\r\n--" + mark + "--\r\n"},
        {"no blank line", head + "\"uk.rar\"\r\nX: y"},
        {"no boundary after the file", head + "\"uk.rar\"\r\n\r\nabcdefgh"},
        {"boundary too close", head + "\"uk.rar\"\r\n\r\nab" + mark + "--\r\n"},
        {"unknown name", form("notes.txt", "abc")},
        {"NUL in the name", form(std::string("up\0.bin", 7), "abc")},
        {"control byte in the name", form("uk\x01.rar", "abc")},
    };
    for (const row& r : rows) {
        // All rows share the id "bad". Without clearing, the -1 left by one row would make the
        // next row pass whatever the server did.
        long_progress_clear();
        handed_over.clear();
        // The reply is the same 200 with all its dots as for a good upload. A client learns of the
        // failure only from the progress entry, which turns to -1.
        EXPECT_EQ(post(upload(r.body, "bad")), keep_alive_head + std::string(10240, '.')) << r.what;
        EXPECT_TRUE(taken().empty()) << r.what;
        EXPECT_EQ(long_progress_get("bad"), -1) << r.what;
    }
}

TEST_F(Upload, RefusedAtTheHeadLeavesNoEntryAndTheConnectionUsable) {
    const std::string body = form("uk.rar", "abc");
    // The h2 row carries a correct login in the query, which is not enough for an upload, while
    // the GET sent behind it logs in that way and is answered. The h3 and h4 rows have a valid
    // login and are still refused for where they come from.
    struct row {
        std::string what, id, headers;
        int status;
    } rows[] = {
        {"no login", "h1", "", 401},
        {"query login only", "h2&user=daviv&pass=secret", "", 401},
        {"another site's page", "h3", basic + "Origin: http://evil.example\r\n", 403},
        {"a browser's cross-site request", "h4", basic + "Sec-Fetch-Site: cross-site\r\n", 403},
        {"bad id", "a%20b", basic, 400},
        {"id too long", std::string(65, 'i'), basic, 400},
    };
    for (const row& r : rows) {
        int s = connect_to(port);
        testing::internal::CaptureStdout();
        // Upload and GET go out in one piece, so the server must skip exactly the refused body to
        // find the start of the GET.
        send_all(s, upload(body, r.id, r.headers) + "GET /threads?user=daviv&pass=secret HTTP/1.1\r\nHost: x\r\n\r\n");
        // A closing tag is taken as the sign that the page for the GET has arrived, not just the
        // refusal before it.
        std::string got = testnet::read_until(s, [](const std::string& b) { return b.find("</") != std::string::npos; });
        testing::internal::GetCapturedStdout();
        // The first 9 characters are "HTTP/1.1 ", and atoi stops at the space after the status.
        EXPECT_EQ(atoi(got.c_str() + 9), r.status) << r.what << got;
        // A run of dots would mean that the keep-alive reply had started before the refusal.
        EXPECT_EQ(got.find("....."), std::string::npos) << r.what;
        EXPECT_NE(got.find("</"), std::string::npos) << r.what << ": the request after it is answered";
        EXPECT_TRUE(taken().empty()) << r.what;
        // An id without an entry reads as 0, while a failed upload would read as -1. Two
        // characters are taken because the h2 row's id has query parameters behind it.
        EXPECT_EQ(long_progress_get(r.id.substr(0, 2)), 0) << r.what;
        ::close(s);
    }
}

TEST_F(Upload, ProgressKeepAliveAndTheNextRequest) {
    std::vector<std::pair<std::string, int>> seen;
    static std::mutex seen_mutex;
    // The observer lambda captures nothing, so it reaches the local `seen` through this static
    // pointer, which must be set before the observer is installed.
    static std::vector<std::pair<std::string, int>>* sink = nullptr;
    sink = &seen;
    set_progress_observer([](const std::string& item, int p) {
        std::lock_guard<std::mutex> lock(seen_mutex);
        sink->emplace_back(item, p);
    });
    const std::string content(200000, 'z');
    const std::string bytes = upload(form("uImage", content), "k");
    int s = connect_to(port);
    testing::internal::CaptureStdout();
    // Arrivals of 20000 bytes, each waited for (its first dot comes back).
    std::string got;
    size_t sent = 0;
    while (sent < bytes.size()) {
        size_t n = std::min<size_t>(20000, bytes.size() - sent);
        send_all(s, bytes.substr(sent, n));
        sent += n;
        // The last piece, a few hundred bytes after ten of 20000, is not waited for, so that the
        // GET can follow it at once.
        if (sent < bytes.size())
            got += testnet::read_until(s, [&](const std::string& b) { return !b.empty(); });
    }
    // The request after the upload, in the same arrival as its end.
    send_all(s, "GET /up_progress?id=k&user=daviv&pass=secret HTTP/1.1\r\nHost: x\r\n\r\n");
    // The predicate sees only the bytes of this read, so they are joined to `got` for the search.
    // The size test comes first and saves building that long string until the first reply is
    // complete.
    got += testnet::read_until(s, [&](const std::string& b) {
        return got.size() + b.size() >= keep_alive_head.size() + 10240 &&
               (got + b).find("\r\n\r\n", keep_alive_head.size() + 10240) != std::string::npos;
    });
    std::string printed = testing::internal::GetCapturedStdout();
    // Removed before `seen` is read without the lock, and before the ASSERT, which could leave the
    // test with the pointer still in use.
    set_progress_observer(nullptr);
    // substr throws when its start lies past the end, so a short reply has to stop the test here.
    ASSERT_GE(got.size(), keep_alive_head.size() + 10240);
    EXPECT_EQ(got.substr(0, keep_alive_head.size() + 10240), keep_alive_head + std::string(10240, '.'));
    // The second status line must follow the last dot directly; a single dot too many or too few
    // shifts it.
    EXPECT_EQ(got.substr(keep_alive_head.size() + 10240, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(printed.find("session id (k) = "), std::string::npos);
    // Receive progress: rising, within 0..99, never 100.
    int last = -1;
    size_t count = 0;
    for (auto& e : seen) {
        if (e.first != "k") continue;
        ++count;
        EXPECT_GE(e.second, last);
        EXPECT_LE(e.second, 99);
        last = e.second;
    }
    EXPECT_GE(count, 5u);
    // Receiving the whole upload counts as 50. The head adds under 200 bytes to a body of more
    // than 200000, too little to move the value.
    EXPECT_EQ(last, 50);
    ::close(s);
}

TEST_F(Upload, ProgressOfASmallUploadWithALargeHeadStaysBelow100) {
    std::vector<int> seen;
    static std::vector<int>* sink = nullptr;
    sink = &seen;
    set_progress_observer([](const std::string& item, int p) {
        if (item == "big") sink->push_back(p);
    });
    // The body is 170 bytes and the head over 3000, so a share worked out from all received bytes
    // would go far past 100 without a cap.
    post(upload(form("load", "x"), "big", basic + "X-Pad: " + std::string(3000, 'p') + "\r\n"));
    set_progress_observer(nullptr);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 99);  // head and body together are far more than the body
}

TEST_F(Upload, SizeLimitAndACutConnection) {
    const uint64_t saved = web_limits().max_upload;
    const std::string body = form("load", std::string(5000, 'x'));
    // The limit covers the whole multipart body, not just the file, and is inclusive: a body of
    // exactly this size passes and one byte less of allowance refuses it.
    web_limits().max_upload = body.size();
    EXPECT_EQ(post(upload(body, "lim")), keep_alive_head + std::string(10240, '.'));
    EXPECT_EQ(taken().size(), 1u);
    web_limits().max_upload = body.size() - 1;
    int s = connect_to(port);
    testing::internal::CaptureStdout();
    send_all(s, upload(body, "over"));
    std::string got;
    // Unlike the refusals for login or id, an oversized upload ends with the connection closed.
    EXPECT_TRUE(testnet::read_to_close(s, &got));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(atoi(got.c_str() + 9), 413);
    ::close(s);
    // The limits outlive this test, so the old value is put back. The checks above are EXPECTs,
    // which do not return early and skip this line.
    web_limits().max_upload = saved;

    // Cut in the middle: nothing handed over, the server carries on.
    s = connect_to(port);
    const std::string whole = upload(form("load", std::string(100000, 'y')), "cut");
    testing::internal::CaptureStdout();
    send_all(s, whole.substr(0, whole.size() / 2));
    // The first reply bytes show that the server has begun on the upload, so the close really
    // falls in the middle of it.
    testnet::read_until(s, [](const std::string& b) { return !b.empty(); });
    ::close(s);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(post(upload(form("load", "ok"), "after")), keep_alive_head + std::string(10240, '.'));
    // The two are "lim" and "after"; neither the oversized nor the cut upload added one.
    EXPECT_EQ(taken().size(), 2u);
    EXPECT_EQ(taken().back().bytes, "ok");
}
