/*
 * Checks two decisions made about an HTTP request before it is served: whether it may pass without
 * a login, and whether it changes state or comes from another site. The login cases run through a
 * fixture that fills the stream configuration and a router with matching handlers, then ask
 * is_public_request about a request head built for each row. The cross-site cases need no fixture,
 * as their answer depends on the method, path, parameters and headers alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/config_records.h"
#include "net/http_access.h"
#include "net/http_service.h"

namespace {

struct Access : testing::Test {
    http_service router;
    void SetUp() override {
        config_stream(0).http_ts_uri.assign("/0.ts");
        config_stream(0).http_hls_uri.assign("/0.m3u8");
        config_stream(0).http_flv_uri.assign("/live0");
        config_stream(1).http_ts_uri.assign("/sub");
        config_stream(1).http_hls_uri.assign("/1.m3u8");
        config_stream(1).http_jpg_uri.assign("/get_sys");  // a stream URI on an API path
        config_system().httpts_password_enable = 0;
        auto none = [](const std::string&, request_params, http_reply&, const std::string&,
                       const std::string&, uint64_t, int, uint32_t) { return false; };
        // The handler bodies are irrelevant here; what counts is which paths are registered, and
        // that /get_sys is both an API path and a stream path.
        router.add_handler("/get_sys", none);
        for (const char* p : {"/0.ts", "/0.m3u8", "/live0", "/sub", "/1.m3u8", "/get_sys"})
            router.add_stream_handler(p, none);
    }
    // The configuration records outlive the fixture, so the password switch and the changed JPEG
    // URI are put back for the tests that follow.
    void TearDown() override {
        config_system().httpts_password_enable = 0;
        config_stream(1).http_jpg_uri.assign("/1.jpg");
    }
    bool open(const std::string& path, const std::string& agent = "curl",
              const request_params& params = {}) {
        // The agent goes into a real header line because the browser rows are decided by the
        // User-Agent text, while path and parameters are passed already parsed.
        std::string request = "GET " + path + " HTTP/1.1\r\nUser-Agent: " + agent + "\r\n\r\n";
        return is_public_request(path, params, request, router);
    }
};

}  // namespace

TEST_F(Access, PublicPathsAndTheTsPasswordSwitch) {
    // Both bodies go to the same ONVIF path, so only the operation named in the XML can explain
    // why the first is open and the second is not.
    const request_params profiles = {{"xml", "<s:Envelope><GetProfiles/></s:Envelope>"}};
    const request_params reboot = {{"xml", "<s:Envelope><SystemReboot/></s:Envelope>"}};
    struct row {
        std::string path, agent;
        request_params params;
        bool open_without_switch, open_with_switch;
    } rows[] = {
        {"/0.ts", "curl", {}, true, false},
        {"/sub", "curl", {}, true, false},          // stream 1's TS URI without a suffix
        {"/0.m3u8", "curl", {}, true, false},
        {"/1.m3u8", "curl", {}, true, false},
        {"/live0", "curl", {}, true, true},
        {"/seg/5.ts", "curl", {}, true, true},       // HLS segments stay open
        {"/x.png", "curl", {}, true, true},
        {"/index.html", "curl", {}, true, true},
        {"/onvif/device_service", "curl", profiles, true, true},
        {"/onvif/device_service", "curl", reboot, false, false},
        {"/", "Mozilla Edge/18", {}, true, true},
        {"/", "Mozilla Firefox", {}, false, false},
        {"/get_sys", "curl", {}, false, false},       // the stream URI does not open the API
        {"/set_sys", "curl", {}, false, false},
        {"/unknown", "curl", {}, false, false},       // equal to no stream handler
        {"/up.rar", "curl", {}, false, false},
    };
    for (const row& r : rows) EXPECT_EQ(open(r.path, r.agent, r.params), r.open_without_switch) << r.path;
    // The same rows run again with only the switch changed. The TS and playlist URIs of both
    // streams close, while FLV, HLS segments and static files stay open.
    config_system().httpts_password_enable = 1;
    for (const row& r : rows) EXPECT_EQ(open(r.path, r.agent, r.params), r.open_with_switch) << r.path;
}

TEST(CrossSite, StateChangingRequestsFromOtherSites) {
    struct {
        const char* method;
        const char* path;
        bool changing;
    } kinds[] = {{"GET", "/get_sys", false}, {"GET", "/set_sys", true}, {"GET", "/reboot", true},
                 {"GET", "/reset", true},    {"POST", "/x", true},       {"GET", "/index.html", false}};
    for (auto& k : kinds) EXPECT_EQ(is_state_changing(k.method, k.path, {}), k.changing) << k.path;
    EXPECT_TRUE(is_state_changing("POST", "/onvif/device_service", {}));
    // A GET counts as changing too when its XML names a Set operation.
    EXPECT_TRUE(is_state_changing("GET", "/onvif/x", {{"xml", "<SetHostname/>"}}));

    struct {
        const char* headers;
        bool cross;
    } origins[] = {
        {"Host: 10.0.0.5\r\n", false},
        {"Host: 10.0.0.5\r\nOrigin: http://10.0.0.5\r\n", false},
        {"Host: 10.0.0.5:8086\r\nOrigin: http://10.0.0.5:8086\r\n", false},
        {"Host: 10.0.0.5\r\nOrigin: http://evil.example\r\n", true},
        {"Host: 10.0.0.5:8086\r\nOrigin: http://10.0.0.5\r\n", true},
        {"Host: 10.0.0.5\r\nOrigin: null\r\n", true},
        {"Origin: http://10.0.0.5\r\n", true},
        {"Host: 10.0.0.5\r\nSec-Fetch-Site: cross-site\r\n", true},
        {"Host: 10.0.0.5\r\nSec-Fetch-Site: same-site\r\n", true},
        {"Host: 10.0.0.5\r\nSec-Fetch-Site: same-origin\r\n", false},
        {"Host: 10.0.0.5\r\nSec-Fetch-Site: none\r\n", false},
        {"Host: 10.0.0.5\r\nsec-fetch-site: cross-site\r\n", true},
        {"Host: 10.0.0.5\r\nReferer: http://evil.example/a?b\r\n", true},
        {"Host: 10.0.0.5\r\nReferer: http://10.0.0.5/index.html\r\n", false},
        {"Host: 10.0.0.5\r\nReferer: http://10.0.0.5.evil.example/\r\n", true},
        {"Host: 10.0.0.5\r\nOrigin: http://10.0.0.5\r\nReferer: http://evil.example/\r\n", false},
        {"Host: 10.0.0.5\r\nSec-Fetch-Site: cross-site\r\nOrigin: http://10.0.0.5\r\n", true},
    };
    for (auto& o : origins)
        EXPECT_EQ(is_cross_site(std::string("GET /set_sys HTTP/1.1\r\n") + o.headers + "\r\n"), o.cross)
            << o.headers;
}
