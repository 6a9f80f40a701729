/*
 * Checks the rules for texts that come in as settings: the form of a stream path, whether another
 * stream already uses it, and which bytes a plain text may hold. normalize_uri works on its
 * argument in place and reports acceptance, so both the answer and the text left behind are
 * tested. stream_uri_taken looks the path up in the stream configuration, for which a
 * config_test_env provides the defaults. The three tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/uri_rules.h"
#include "api/web_text_rules.h"
#include "core/config_records.h"
#include "unit/core/config_test_env.h"

// A missing leading slash is added before the path is judged, so "reboot" is refused like
// "/reboot". Dots are refused only as a whole segment: "/.." fails and "/..x" passes.
TEST(NormalizeUri, AcceptsStreamPathsAndRefusesServerPathsAndOddCharacters) {
    const struct {
        const char* given;
        bool accepted;
        // A refused text must come back as given, without the added slash.
        const char* result;  // the text afterwards
    } cases[] = {
        {"live", true, "/live"},
        {"/live", true, "/live"},
        {"/a/b-c_d.e~f/9.ts", true, "/a/b-c_d.e~f/9.ts"},
        {"/0_mp4.m3u8", true, "/0_mp4.m3u8"},
        {"/onvif", true, "/onvif"},
        {"/x/onvif/y", true, "/x/onvif/y"},
        {"/..x", true, "/..x"},
        {"", false, ""},
        {"/", false, "/"},
        {"/reboot", false, "/reboot"},
        {"reboot", false, "reboot"},
        {"/set_output", false, "/set_output"},
        {"get_status", false, "get_status"},
        {"/threads", false, "/threads"},
        {"/up.rar", false, "/up.rar"},
        {"/onvif/", false, "/onvif/"},
        {"/onvif/device_service", false, "/onvif/device_service"},
        {"onvif/x", false, "onvif/x"},
        {"/a/../b", false, "/a/../b"},
        {"/..", false, "/.."},
        {"../duv/duv.ini", false, "../duv/duv.ini"},
        {"/./a", false, "/./a"},
        {"/a b", false, "/a b"},
        {"/a?b", false, "/a?b"},
        {"/a%2e", false, "/a%2e"},
        {"/a\r\nb", false, "/a\r\nb"},
        {"/a\x7f", false, "/a\x7f"},
        {"/caf\xc3\xa9", false, "/caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        std::string uri = c.given;
        EXPECT_EQ(c.accepted, normalize_uri(uri)) << '"' << c.given << '"';
        EXPECT_EQ(c.result, uri) << '"' << c.given << '"';
    }
    // The slash counts towards the limit: one slash and limit - 1 letters just fit.
    std::string longest = "/" + std::string(web_uri_path_limit - 1, 'a');
    std::string too_long = longest + "a";
    EXPECT_TRUE(normalize_uri(longest));
    EXPECT_FALSE(normalize_uri(too_long));
}

// The last argument is the field being edited. It is left out of the comparison, so saving a
// stream's unchanged path is no conflict.
TEST(StreamUriTaken, ComparesWithinEachServerOnly) {
    config_test_env env;
    stream_config& s0 = config_stream(0);
    stream_config& s1 = config_stream(1);
    // Defaults: /0.ts, /1.jpg ... over HTTP; "/0" is both stream 0's RTSP
    // and its local RTMP path, which live on different servers.
    EXPECT_TRUE(stream_uri_taken("/1.jpg", uri_space::http, &s0.http_ts_uri));
    // The same stream can conflict with itself: /0.jpg is stream 0's own picture path, but not the
    // field being edited.
    EXPECT_TRUE(stream_uri_taken("/0.jpg", uri_space::http, &s0.http_ts_uri));
    EXPECT_TRUE(stream_uri_taken("/1.pte", uri_space::http, &s0.http_flv_uri));
    EXPECT_TRUE(stream_uri_taken("/1_mp4.m3u8", uri_space::http, &s0.http_fmp4_uri));
    EXPECT_FALSE(stream_uri_taken("/0.ts", uri_space::http, &s0.http_ts_uri)) << "its own value";
    EXPECT_FALSE(stream_uri_taken("/new", uri_space::http, &s0.http_ts_uri));
    EXPECT_FALSE(stream_uri_taken("/0", uri_space::http, &s0.http_ts_uri));
    EXPECT_TRUE(stream_uri_taken("/1", uri_space::rtsp, &s0.rtsp_uri));
    EXPECT_FALSE(stream_uri_taken("/0", uri_space::rtsp, &s0.rtsp_uri));
    // In use over HTTP, yet free for RTSP.
    EXPECT_FALSE(stream_uri_taken("/0.ts", uri_space::rtsp, &s1.rtsp_uri));
    EXPECT_TRUE(stream_uri_taken("/0", uri_space::rtmp, &s1.rtmp_uri));
    EXPECT_FALSE(stream_uri_taken("/1", uri_space::rtmp, &s1.rtmp_uri));
}

TEST(WebTextAcceptable, RefusesControlBytesAndOverlongTexts) {
    EXPECT_TRUE(web_text_acceptable("", 4));
    EXPECT_TRUE(web_text_acceptable("ab c", 4));
    // The limit counts bytes, and those from 0x80 up pass even where they are not valid UTF-8, as
    // the lone 0xff shows.
    EXPECT_TRUE(web_text_acceptable("\xc3\xa9\xff", 4));
    EXPECT_FALSE(web_text_acceptable("abcde", 4));
    for (int c : {0, 1, 9, 10, 13, 0x1f, 0x7f}) {
        std::string text = "a";
        // Appended as a char, so that 0 really becomes part of the text. At two bytes the text is
        // well under the limit, which leaves the control byte as the only reason to refuse.
        text += static_cast<char>(c);
        EXPECT_FALSE(web_text_acceptable(text, 4)) << c;
    }
}
