// The ONVIF paths through the real web server on loopback: the setters need
// the login (Basic or Digest), the readers do not, and the server's own
// limits and refusals apply to SOAP bodies too.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/web_manager.h"
#include "core/config_records.h"
#include "platform/command_runner.h"
#include "unit/api/onvif_test_support.h"
#include "unit/core/config_test_env.h"
#include "unit/net/loopback_client.h"
#include "unit/test_tools.h"

using onvif_test::envelope;

namespace {

// Starts a real web server for each test with a known password and known values to compare
// against. Port 0 lets the system choose a free port, which is read back afterwards, so parallel
// runs do not collide. TearDown deletes the server while env and runner still exist, because
// members are destroyed later.
class OnvifLogin : public ::testing::Test {
protected:
    void SetUp() override {
        config_system().html_password.assign("secret");
        config_system().http_no_auth = 0;
        config_system().hostname.assign("Encoder1");
        config_stream(0).osd[1].txt.assign("Hall");
        server = new web_manager(false);
        ASSERT_EQ(server->start(0, 0), 0);
        port = server->tcp().bound_port(0);
    }
    void TearDown() override { delete server; }

    std::string url(const char* path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

    // "<status> <body>" of a curl POST of the SOAP body.
    std::string curl_post(const char* path, const std::string& body, const std::string& extra = "") {
        std::string file = onvif_test::temp_file(body);
        // The -w option appends a line break and the status after the body, so the last line break
        // separates the two even when the body has its own. --data-binary sends the file
        // unaltered, and -m 10 keeps a stuck server from hanging the test.
        std::string out = test_command_output("curl -s -m 10 -o /dev/stdout -w '\\n%{http_code}' " + extra +
                                              " -H 'Content-Type: application/soap+xml; charset=utf-8' --data-binary @" +
                                              file + " '" + url(path) + "' 2>/dev/null");
        unlink(file.c_str());
        size_t nl = out.rfind('\n');
        return nl == std::string::npos ? out : out.substr(nl + 1) + " " + out.substr(0, nl);
    }

    config_test_env env;
    scoped_recording_runner runner;
    web_manager* server = nullptr;
    int port = 0;
};

// The tests pick entries by index: 0 sets cam1, 1 sets cam2 through a scope, 2 sets the clock.
// Keep that order when adding more. These all go to the device path, while set_osd goes to the
// media path.
const std::vector<std::string> setters = {
    "<SetHostname xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><Name>cam1</Name></SetHostname>",
    "<SetScopes xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><Scopes>onvif://www.onvif.org/name/cam2</Scopes>"
    "</SetScopes>",
    "<SetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><DateTimeType>Manual</DateTimeType>"
    "<UTCDateTime><Time><Hour>7</Hour><Minute>5</Minute><Second>0</Second></Time><Date><Year>2024</Year>"
    "<Month>3</Month><Day>9</Day></Date></UTCDateTime></SetSystemDateAndTime>",
    "<SystemReboot xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/>",
};
const std::string set_osd =
    "<SetOSD xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><OSD token=\"OsdToken_100\"><PlainText>Hall 9"
    "</PlainText></OSD></SetOSD>";

}  // namespace

TEST_F(OnvifLogin, SettersWithoutCredentialsGet401AndChangeNothing) {
    for (const std::string& body : setters)
        EXPECT_EQ(curl_post("/onvif/device_service", envelope(body)).substr(0, 3), "401") << body;
    EXPECT_EQ(curl_post("/onvif/Media", envelope(set_osd)).substr(0, 3), "401");
    // Hidden in a reading request, a setter's name still needs the login.
    EXPECT_EQ(curl_post("/onvif/device_service", envelope("<GetScopes/><!-- SetHostname -->")).substr(0, 3), "401");
    EXPECT_EQ(curl_post("/onvif/services", envelope("<SetHostname><Name>x</Name></SetHostname>"), "-u daviv:wrong")
                  .substr(0, 3),
              "401");
    // A 401 alone would not prove that the setter was skipped, so the stored values are compared
    // too. The empty command list shows that neither the clock nor the reboot request got through.
    EXPECT_EQ(config_system().hostname.get(), "Encoder1");
    EXPECT_EQ(config_stream(0).osd[1].txt.get(), "Hall");
    EXPECT_TRUE(runner->lines().empty());
    // Readers need none.
    std::string reply = curl_post("/onvif/device_service", envelope("<GetHostname/>"));
    EXPECT_EQ(reply.substr(0, 4), "200 ");
    EXPECT_NE(reply.find("<tt:Name>Encoder1</tt:Name>"), std::string::npos);
}

TEST_F(OnvifLogin, BasicLoginWithCurl) {
    const std::string basic = "-u daviv:secret";
    EXPECT_EQ(onvif_test::answer_of(curl_post("/onvif/device_service", envelope(setters[0]), basic)),
              "tds:SetHostnameResponse");
    EXPECT_EQ(config_system().hostname.get(), "cam1");
    EXPECT_EQ(onvif_test::answer_of(curl_post("/onvif/device_service", envelope(setters[2]), basic)),
              "tds:SetSystemDateAndTimeResponse");
    // The one-digit month, day, hour and minute of the request come out padded to two digits.
    // Comparing the whole list also shows that the SetHostname before it ran no command.
    EXPECT_EQ(runner->lines(), std::vector<std::string>{"date -u -s 2024.03.09-07:05:00"});
    EXPECT_EQ(onvif_test::answer_of(curl_post("/onvif/Media", envelope(set_osd), basic)), "trt:SetOSDResponse");
    EXPECT_EQ(config_stream(0).osd[1].txt.get(), "Hall 9");
    // A refused value: a Fault in an ordinary 200 reply, nothing changed.
    std::string refused =
        curl_post("/onvif/device_service", envelope("<SetHostname><Name>a b</Name></SetHostname>"), basic);
    EXPECT_EQ(refused.substr(0, 4), "200 ");
    EXPECT_EQ(onvif_test::answer_of(refused), "Fault env:Sender ter:InvalidArgVal ter:InvalidHostname");
    EXPECT_EQ(config_system().hostname.get(), "cam1");
    // A setter from another site's page is refused even with the login.
    EXPECT_EQ(curl_post("/onvif/device_service", envelope(setters[0]), basic + " -H 'Origin: http://evil.example'")
                  .substr(0, 3),
              "403");
}

TEST_F(OnvifLogin, DigestLoginWithPythonRequests) {
    // Python's requests first receives the 401 challenge and then repeats the post with the digest
    // computed from it, so this covers the whole exchange. Without the module the test is skipped,
    // not failed.
    if (system("python3 -c 'import requests' 2>/dev/null") != 0) GTEST_SKIP() << "python3 requests missing";
    std::string file = onvif_test::temp_file(envelope(setters[1]));
    std::string script =
        "import requests, sys\n"
        "from requests.auth import HTTPDigestAuth\n"
        "body = open(sys.argv[1], 'rb').read()\n"
        "s = requests.Session()\n"
        "r = s.post(sys.argv[2], data=body, auth=HTTPDigestAuth('daviv', 'secret'),\n"
        "           headers={'Content-Type': 'application/soap+xml; charset=utf-8'}, timeout=10)\n"
        "print(r.status_code)\n"
        "print(r.text)\n";
    std::string code = onvif_test::temp_file(script);
    // The script gets the body file and the URL as arguments, which avoids quoting XML for the
    // shell. It prints the status first, so a good run starts with 200 and a line break; a Python
    // traceback lands in `out` through 2>&1 and shows up in the failure message.
    std::string out = test_command_output("python3 " + code + " " + file + " " + url("/onvif/device_service") + " 2>&1");
    unlink(file.c_str());
    unlink(code.c_str());
    EXPECT_EQ(out.substr(0, 4), "200\n") << out;
    EXPECT_EQ(onvif_test::answer_of(out), "tds:SetScopesResponse");
    EXPECT_EQ(config_system().hostname.get(), "cam2");
}

// Just the head is sent: Content-Length announces slightly more than 1 MiB, and the refusal must
// arrive without the server waiting for the body. `big` serves to compute that length. The second
// request, on a new connection, shows that the server still answers.
TEST_F(OnvifLogin, ABodyOverTheLimitGets413AndTheServerGoesOn) {
    std::string big = envelope("<GetScopes/>" + std::string(1024 * 1024 + 10, ' '));
    int s = testnet::connect_to(port);
    std::string head = "POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/soap+xml\r\n"
                       "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n";
    testnet::send_all(s, head);
    std::string got = testnet::read_until(s, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 413") << got;
    ::close(s);
    EXPECT_EQ(onvif_test::answer_of(curl_post("/onvif/device_service", envelope("<GetScopes/>"))),
              "tds:GetScopesResponse");
}
