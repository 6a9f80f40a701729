/*
 * Drives the ONVIF request handlers directly, without a web server, and reads their SOAP replies
 * back through an XML parser. A test sets configuration values, passes a path and a body to
 * `call`, and compares what `value`, `values` or `answer_of` extract from the reply. Several
 * matches for one path come back joined by a bar, so a comparison also fixes how many elements
 * there are. The configuration is global state, which the config_test_env member and the
 * constructor of the test class prepare before each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/onvif_device.h"
#include "api/onvif_identity.h"
#include "api/onvif_soap.h"
#include "core/config_records.h"
#include "device/time_clock.h"
#include "platform/command_runner.h"
#include "unit/api/onvif_test_support.h"
#include "unit/core/config_test_env.h"

using onvif_test::answer_of;
using onvif_test::call;
using onvif_test::envelope;
using onvif_test::value;
using onvif_test::values;

namespace {

const char declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";

// Gives the two streams different sizes, rates and URIs, so a reply that describes the wrong
// stream cannot pass. The constructor body runs after the members are built, so these values are
// written once env is in place.
class OnvifService : public ::testing::Test {
protected:
    OnvifService() {
        for (int s = 0; s < 2; ++s) {
            stream_config& c = config_stream(s);
            c.venc_enable = 1;
            c.rtsp_enable = 1;
            c.venc_width = s ? 640 : 1920;
            c.venc_height = s ? 360 : 1080;
            c.venc_framerate = s ? 25 : 30;
            c.rtsp_uri.assign(s ? "/1" : "/0");
        }
    }
    config_test_env env;
    scoped_recording_runner runner;
};

// 2024-03-09 07:05:00 UTC
time_t fixed_clock() { return 1709967900; }

}  // namespace

// Names are looked for in the text of the request, which has consequences when one name contains
// another. GetProfile and GetProfiles are told apart, but GetVideoSourceConfigurationOptions is
// answered as GetVideoSourceConfiguration. Device paths also answer media requests such as
// GetProfiles, while the media path does not answer GetCapabilities. An unknown or absent profile
// token gives a NoProfile fault instead of a default stream.
TEST_F(OnvifService, DispatchPicksTheFirstListedNameAndFallsBackOnDevicePaths) {
    struct row {
        const char* path;
        std::string body, expect;
    } rows[] = {
        {"/onvif/Media", "<GetProfiles/><GetStreamUri><ProfileToken>VuskProfile0</ProfileToken></GetStreamUri>",
         "trt:GetProfilesResponse"},
        {"/onvif/Media", "<GetProfile><ProfileToken>VuskProfile0</ProfileToken></GetProfile>",
         "trt:GetProfileResponse"},
        {"/onvif/Media", "<GetAudioEncoderConfigurationOptions/>",
         "trt:GetAudioEncoderConfigurationOptionsResponse"},
        {"/onvif/Media", "<GetVideoSourceConfigurationOptions/>", "trt:GetVideoSourceConfigurationResponse"},
        {"/onvif/device_service", "<GetProfiles/>", "trt:GetProfilesResponse"},
        {"/onvif/services", "<GetVideoSources/>", "trt:GetVideoSourcesResponse"},
        {"/onvif/services", "<GetCapabilities/>", "tds:GetCapabilitiesResponse"},
        {"/onvif/Media", "<GetCapabilities/>", "Fault env:Receiver ter:ActionNotSupported ter:InvalidOperation"},
        {"/onvif/ptz", "<GetProfiles/>", "Fault env:Receiver ter:ActionNotSupported ter:InvalidOperation"},
        {"/onvif/ptz", "<GetMoveOptions/>", "timg:GetMoveOptionsResponse"},
        {"/onvif/imaging", "<GetMoveOptions/>", "timg:GetMoveOptionsResponse"},
        {"/onvif/events", "<GetMoveOptions/>", "timg:GetMoveOptionsResponse"},
        {"/onvif/device_service", "<GetSnapshotUri><ProfileToken>VuskProfile0</ProfileToken></GetSnapshotUri>",
         "Fault env:Receiver ter:ActionNotSupported ter:InvalidOperation"},
        {"/onvif/Media", "<GetStreamUri><ProfileToken>VuskProfile2</ProfileToken></GetStreamUri>",
         "Fault env:Sender ter:InvalidArgVal ter:NoProfile"},
        {"/onvif/Media", "<GetStreamUri><StreamSetup/></GetStreamUri>", "Fault env:Sender ter:InvalidArgVal ter:NoProfile"},
        {"/onvif/Media", "<GetProfile><ProfileToken>VuskProfile7</ProfileToken></GetProfile>",
         "Fault env:Sender ter:InvalidArgVal ter:NoProfile"},
        {"/onvif/Media", "<GetVideoEncoderConfiguration><ConfigurationToken>VuskVEncoderToken3</ConfigurationToken>"
                         "</GetVideoEncoderConfiguration>",
         "Fault env:Sender ter:InvalidArgVal ter:NoConfig"},
    };
    for (const row& r : rows) {
        http_reply reply = call(r.path, envelope(r.body));
        EXPECT_EQ(answer_of(reply.second), r.expect) << r.path << " " << r.body;
        EXPECT_EQ(reply.first, "application/soap+xml; charset=utf-8");
    }

    // A token followed by 1" reads stream 1; its URI names that stream.
    http_reply one = call("/onvif/Media", "<GetStreamUri><x token=\"VuskProfile1\"/></GetStreamUri>");
    // The host part is the address that `call` uses when none is given, and the path is stream 1's
    // rtsp_uri from the constructor.
    EXPECT_EQ(value(one.second, ".//tt:Uri"), "rtsp://192.168.1.168/1");
}

// The output shows which dispatchers a request passed through. An unknown name on a device path
// prints two lines, since the media dispatcher is tried after the device one. GetScopes prints
// nothing, whereas the two setters print the line of the dispatcher that handled them.
TEST_F(OnvifService, LogLinesOfTheDispatchers) {
    struct row {
        const char* path;
        std::string body, lines;
    } rows[] = {
        {"/onvif/device_service", "<Nothing/>", "onvif_device_service\nonvif_media\n"},
        {"/onvif/Media", "<Nothing/>", "onvif_media\n"},
        {"/onvif/ptz", "<Nothing/>", "onvif_other\n"},
        {"/onvif/device_service", "<GetScopes/>", ""},
        {"/onvif/device_service", "<SetHostname><Name>cam9</Name></SetHostname>", "onvif_device_service\n"},
        {"/onvif/Media", "<SetOSD>OsdToken_101</SetOSD>", "onvif_media\n"},
    };
    for (const row& r : rows) {
        testing::internal::CaptureStdout();
        // Capturing must end before the next row starts it again, so nothing between the two calls
        // may leave the loop early.
        call(r.path, r.body);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.lines) << r.body;
    }
}

TEST_F(OnvifService, SwitchedOffOrWithoutBody) {
    config_system().onvif_enable = 0;
    for (const char* path : {"/onvif/services", "/onvif/device_service", "/onvif/Media", "/onvif/imaging",
                             "/onvif/events", "/onvif/ptz"}) {
        // The body holds a name for each group of paths, so with the service on, these paths would
        // have something to answer. Empty type and empty text therefore come from the switch
        // alone.
        http_reply reply = call(path, "<GetCapabilities/><GetProfiles/><GetMoveOptions/>");
        EXPECT_EQ(reply.first, "") << path;
        EXPECT_EQ(reply.second, "") << path;
    }
    config_system().onvif_enable = 1;
    onvif_service service(nullptr, nullptr);
    http_reply reply;
    // The content is empty here and the parameters hold just an unrelated key. The handler still
    // returns true and replies with the bare declaration, without an envelope.
    EXPECT_TRUE(service.on_device_service("/onvif/services", {{"user", "x"}}, reply, "", "", 1, 80, 1));
    EXPECT_EQ(reply.second, declaration);
    EXPECT_EQ(reply.first, "application/soap+xml; charset=utf-8");
}

// Every reply: the declaration and CR LF, the head with 34 declarations, one
// body, the tail, no other line break; and xmllint accepts it.
TEST_F(OnvifService, EveryReplyIsFramedAndWellFormed) {
    if (system("command -v xmllint > /dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";
    // Besides ordinary readers, the list has setters, an unknown operation and a refused host
    // name, so faults are held to the same framing. SystemReboot can be listed because its command
    // goes to the recording runner.
    const std::vector<std::pair<const char*, std::string>> requests = {
        {"/onvif/services", "<GetCapabilities/>"},
        {"/onvif/services", "<GetDeviceInformation/>"},
        {"/onvif/services", "<GetNetworkProtocols/>"},
        {"/onvif/services", "<GetHostname/>"},
        {"/onvif/services", "<GetNetworkInterfaces/>"},
        {"/onvif/services", "<GetSystemDateAndTime/>"},
        {"/onvif/services", "<SetSystemDateAndTime><DateTimeType>Manual</DateTimeType><Hour>1</Hour>"
                            "<Minute>2</Minute><Second>3</Second><Year>2024</Year><Month>1</Month><Day>2</Day>"
                            "</SetSystemDateAndTime>"},
        {"/onvif/services", "<GetServices/>"},
        {"/onvif/services", "<GetScopes/>"},
        {"/onvif/services", "<SetScopes><Scopes>onvif://www.onvif.org/name/cam1</Scopes></SetScopes>"},
        {"/onvif/services", "<SystemReboot/>"},
        {"/onvif/services", "<GetDNS/>"},
        {"/onvif/services", "<SetHostname><Name>cam2</Name></SetHostname>"},
        {"/onvif/Media", "<GetProfiles/>"},
        {"/onvif/Media", "<GetProfile><ProfileToken>VuskProfile1</ProfileToken></GetProfile>"},
        {"/onvif/Media", "<GetStreamUri><ProfileToken>VuskProfile0</ProfileToken></GetStreamUri>"},
        {"/onvif/Media", "<GetAudioEncoderConfigurationOptions/>"},
        {"/onvif/Media", "<GetVideoEncoderConfigurationOptions/>"},
        {"/onvif/Media", "<GetAudioEncoderConfigurations/>"},
        {"/onvif/Media", "<GetVideoEncoderConfigurations/>"},
        {"/onvif/Media", "<GetAudioEncoderConfiguration/>"},
        {"/onvif/Media", "<GetVideoEncoderConfiguration>VuskVEncoderToken0</GetVideoEncoderConfiguration>"},
        {"/onvif/Media", "<GetAudioSourceConfigurations/>"},
        {"/onvif/Media", "<GetVideoSourceConfigurations/>"},
        {"/onvif/Media", "<GetVideoSourceConfiguration/>"},
        {"/onvif/Media", "<GetVideoSources/>"},
        {"/onvif/Media", "<GetOSDOptions/>"},
        {"/onvif/Media", "<GetOSDs/>"},
        {"/onvif/Media", "<SetOSD><OSDToken>OsdToken_100</OSDToken><tt:PlainText>Hall 2</tt:PlainText></SetOSD>"},
        {"/onvif/ptz", "<GetMoveOptions/>"},
        {"/onvif/Media", "<Unknown/>"},
        {"/onvif/services", "<SetHostname><Name>bad name</Name></SetHostname>"},
    };
    const std::string head_start = "<SOAP-ENV:Envelope";
    for (const auto& r : requests) {
        SCOPED_TRACE(r.second);
        std::string reply = call(r.first, envelope(r.second)).second;
        // The declaration is 38 characters plus CR LF, hence 40. This and the checks marked ASSERT
        // stop the test, because the later steps cut the text at positions that depend on them.
        ASSERT_EQ(reply.compare(0, 40, declaration), 0);
        std::string rest = reply.substr(40);
        EXPECT_EQ(rest.find_first_of("\r\n"), std::string::npos);
        ASSERT_EQ(rest.compare(0, head_start.size(), head_start), 0);
        // The envelope's start tag ends at the first closing bracket. Searching from at + 1 moves
        // past the match just counted, so each declaration adds one.
        std::string head = rest.substr(0, rest.find('>') + 1);
        size_t declarations = 0;
        for (size_t at = head.find(" xmlns:"); at != std::string::npos; at = head.find(" xmlns:", at + 1)) ++declarations;
        EXPECT_EQ(declarations, 34u);
        EXPECT_EQ(rest.find("Header"), std::string::npos);
        // The body must begin right where the start tag ends, which leaves no room for a header or
        // white space. The search after that, from one character further, makes sure that no
        // second body follows.
        EXPECT_EQ(rest.find("<SOAP-ENV:Body>"), head.size());
        EXPECT_EQ(rest.find("<SOAP-ENV:Body>", head.size() + 1), std::string::npos);
        const std::string tail = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
        ASSERT_GE(rest.size(), tail.size());
        EXPECT_EQ(rest.compare(rest.size() - tail.size(), tail.size(), tail), 0);
        std::string file = onvif_test::temp_file(reply);
        int status = 0;
        std::string messages = test_command_output("xmllint --noout " + file + " 2>&1", &status);
        EXPECT_EQ(status, 0) << messages;
        unlink(file.c_str());
    }
}

// A profile is listed when both the encoder and RTSP of its stream are on. With RTSP off for
// stream 1, a single value per path is expected; a second profile would show up as two values
// joined by a bar. The last path is written out from the body because configurations inside a
// profile have names as well.
TEST_F(OnvifService, ProfilesFollowTheStreams) {
    config_stream(1).rtsp_enable = 0;
    std::string profiles = call("/onvif/Media", "<GetProfiles/>").second;
    EXPECT_EQ(values(profiles, {".//trt:Profiles@token", ".//trt:Profiles@fixed", ".//tt:Resolution/tt:Width",
                                ".//tt:Resolution/tt:Height", ".//tt:FrameRateLimit", ".//tt:Bounds@width",
                                ".//tt:Bounds@height", "./s:Body/trt:GetProfilesResponse/trt:Profiles/tt:Name"}),
              (std::vector<std::string>{"VuskProfile0", "true", "1920", "1080", "30", "1920", "1080", "Stream0"}));
    EXPECT_EQ(value(call("/onvif/Media", "<GetVideoEncoderConfigurations/>").second, ".//trt:Configurations@token"),
              "VuskVEncoderToken0");
    // Asked for by token, the encoder configuration of stream 1 is still described, although the
    // list above leaves it out while RTSP is off.
    std::string one = call("/onvif/Media", "<GetVideoEncoderConfiguration>VuskVEncoderToken1"
                                           "</GetVideoEncoderConfiguration>").second;
    EXPECT_EQ(values(one, {".//trt:Configuration@token", ".//tt:Width", ".//tt:Height", ".//tt:FrameRateLimit",
                           ".//trt:Configuration/tt:Name"}),
              (std::vector<std::string>{"VuskVEncoderToken1", "640", "360", "25", "VideoEncoderConfig1"}));
    // No profile: an empty response element inside a complete envelope.
    std::string none = call("/onvif/Media", "<GetProfile><ProfileToken>VuskProfile1</ProfileToken></GetProfile>").second;
    EXPECT_EQ(answer_of(none), "trt:GetProfileResponse");
    EXPECT_EQ(value(none, ".//trt:GetProfileResponse/*"), "");
    EXPECT_EQ(value(call("/onvif/Media", "<GetStreamUri>VuskProfile1</GetStreamUri>").second, ".//tt:Uri"), "");

    config_stream(1).rtsp_enable = 1;
    config_stream(0).venc_enable = 0;
    // Tokens keep the number of their stream: with stream 0 off, the remaining profile is still
    // VuskProfile1, not renumbered to 0. With both off, the response element stays but is empty.
    EXPECT_EQ(value(call("/onvif/Media", "<GetProfiles/>").second, ".//trt:Profiles@token"), "VuskProfile1");
    config_stream(1).venc_enable = 0;
    std::string empty = call("/onvif/Media", "<GetProfiles/>").second;
    EXPECT_EQ(value(empty, ".//trt:GetProfilesResponse/*"), "");
}

// The expected bit rate is eight times the sample rate: 48000 gives 384000 and 8000 gives 64000.
// The second row shows that rtsp_g711_8k overrides the configured 48000, the third that a sample
// rate of 0 is reported as 8000.
TEST_F(OnvifService, ProfileAudioValues) {
    struct row {
        uint32_t g711_8k, samplerate;
        const char *rate, *bitrate;
    } rows[] = {{0, 48000, "48000", "384000"}, {1, 48000, "8000", "64000"}, {0, 0, "8000", "64000"}};
    for (const row& r : rows) {
        config_stream(0).rtsp_g711_8k = r.g711_8k;
        config_stream(0).aenc_samplerate = r.samplerate;
        std::string reply = call("/onvif/Media", "<GetProfile>VuskProfile0</GetProfile>").second;
        EXPECT_EQ(values(reply, {".//tt:AudioEncoderConfiguration/tt:SampleRate",
                                 ".//tt:AudioEncoderConfiguration/tt:Bitrate"}),
                  (std::vector<std::string>{r.rate, r.bitrate}))
            << r.g711_8k << " " << r.samplerate;
        // The audio encoder configuration itself stays constant.
        std::string constant = call("/onvif/Media", "<GetAudioEncoderConfiguration/>").second;
        EXPECT_EQ(values(constant, {".//tt:SampleRate", ".//tt:Bitrate", ".//trt:Configuration@token"}),
                  (std::vector<std::string>{"8", "64", "VuskAEncoderToken"}));
    }
}

TEST_F(OnvifService, ClockAndTimeZone) {
    // The replaced clock makes the expected times constant. The clock and TZ belong to the whole
    // process, so both are kept here and put back at the end. TZ is copied into a string because
    // the pointer from getenv may not survive a change of the environment.
    onvif_clock previous = set_onvif_clock(fixed_clock);
    const char* tz = getenv("TZ");
    std::string saved_tz = tz ? tz : "";
    // The text follows the POSIX convention, where zones east of Greenwich have a minus sign, so
    // zone 8 reads CST-8:00:00. From 07:05 UTC on the 9th, zone 8 gives hour 15, and zone -8 gives
    // hour 23 on the 8th. The UTC fields must be the same in all rows.
    struct row {
        int zone;
        const char *text, *local_hour, *local_day;
    } rows[] = {{0, "CST-0:00:00", "7", "9"}, {8, "CST-8:00:00", "15", "9"}, {-8, "CST+8:00:00", "23", "8"},
                {-5, "CST+5:00:00", "2", "9"}};
    for (const row& r : rows) {
        config_system().time_zone = r.zone;
        apply_time_zone();
        std::string reply = call("/onvif/services", envelope("<GetSystemDateAndTime/>")).second;
        EXPECT_EQ(values(reply, {".//tt:TZ", ".//tt:UTCDateTime/tt:Time/tt:Hour", ".//tt:UTCDateTime/tt:Time/tt:Minute",
                                 ".//tt:UTCDateTime/tt:Time/tt:Second", ".//tt:UTCDateTime/tt:Date/tt:Year",
                                 ".//tt:UTCDateTime/tt:Date/tt:Month", ".//tt:UTCDateTime/tt:Date/tt:Day",
                                 ".//tt:LocalDateTime/tt:Time/tt:Hour", ".//tt:LocalDateTime/tt:Date/tt:Day",
                                 ".//tt:DateTimeType"}),
                  (std::vector<std::string>{r.text, "7", "5", "0", "2024", "3", "9", r.local_hour, r.local_day,
                                            "Manual"}))
            << r.zone;
    }
    // A TZ that was not set before is removed instead of being set to an empty string, which means
    // something different. tzset makes the C library read the variable again.
    if (tz) setenv("TZ", saved_tz.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    set_onvif_clock(previous);
}

// The serial number is the MAC address with its colons taken out, while HwAddress further down
// keeps them.
TEST_F(OnvifService, IdentityAndAddresses) {
    config_system().mac.assign("26:99:63:1f:9c:33");
    std::string info = call("/onvif/services", "<GetDeviceInformation/>").second;
    EXPECT_EQ(values(info, {".//tds:SerialNumber", ".//tds:Model", ".//tds:FirmwareVersion", ".//tds:HardwareId"}),
              (std::vector<std::string>{"2699631f9c33", "H.26x Encoder", "1.07", "20"}));
    EXPECT_FALSE(value(info, ".//tds:Manufacturer").empty());

    // URLs are built from the address handed over with the request, not from the configured one.
    // The second row proves it with 0x0A010203, which reads from the high byte down as 10.1.2.3.
    struct row {
        uint32_t ip;
        std::string text;
    } rows[] = {{onvif_test::address_168, "192.168.1.168"}, {0x0A010203, "10.1.2.3"}};
    for (const row& r : rows) {
        const std::string http = "http://" + r.text;
        std::string caps = call("/onvif/device_service", "<GetCapabilities/>", r.ip).second;
        EXPECT_EQ(values(caps, {".//tt:Device/tt:XAddr", ".//tt:Media/tt:XAddr", ".//tt:DeviceIO/tt:XAddr"}),
                  (std::vector<std::string>{http + "/onvif/services", http + "/onvif/Media", http + "/onvif/DeviceIO"}));
        std::string services = call("/onvif/device_service", "<GetServices/>", r.ip).second;
        EXPECT_EQ(value(services, ".//tds:XAddr"),
                  http + "/onvif/services|" + http + "/onvif/Media|" + http + "/onvif/DeviceIO");
        std::string nics = call("/onvif/device_service", "<GetNetworkInterfaces/>", r.ip).second;
        EXPECT_EQ(values(nics, {".//tt:Address", ".//tt:HwAddress", ".//tds:NetworkInterfaces@token"}),
                  (std::vector<std::string>{r.text, "26:99:63:1f:9c:33", "eth0"}));
        std::string uri = call("/onvif/device_service", "<GetStreamUri>VuskProfile0</GetStreamUri>", r.ip).second;
        EXPECT_EQ(value(uri, ".//tt:Uri"), "rtsp://" + r.text + "/0");
    }
}

// The values are read back through the XML parser, which turns escapes into characters again.
// Getting the same text back means that the reply escaped it; a raw ampersand or bracket would
// break the document or cut the value short.
TEST_F(OnvifService, StoredMarkupCharactersStayText) {
    // Values stored before these checks existed, or by other requests.
    config_system().hostname.assign("a&b<c");
    config_stream(0).osd[1].txt.assign("A&B <3>");
    config_stream(0).rtsp_uri.assign("/x&y");
    EXPECT_EQ(value(call("/onvif/services", "<GetHostname/>").second, ".//tt:Name"), "a&b<c");
    std::string scopes = call("/onvif/services", "<GetScopes/>").second;
    // The closing bar belongs to the joined list, so the name has to end there and another scope
    // must follow it.
    EXPECT_NE(value(scopes, ".//tt:ScopeItem").find("onvif://www.onvif.org/name/a&b<c|"), std::string::npos);
    EXPECT_EQ(value(call("/onvif/Media", "<GetOSDs/>").second, ".//tt:PlainText"), "A&B <3>");
    EXPECT_EQ(value(call("/onvif/Media", "<GetStreamUri>VuskProfile0</GetStreamUri>").second, ".//tt:Uri"),
              "rtsp://192.168.1.168/x&y");
}

// Source descriptions report the size and rate of the HDMI capture, not those of the encoders: the
// streams stay at 1920x1080 and 640x360 here, yet 1280x720 is expected. Both the plural and the
// singular request are tried.
TEST_F(OnvifService, CaptureSizeInSourceDescriptions) {
    config_group().vi_hdmi_cap_width = 1280;
    config_group().vi_hdmi_cap_height = 720;
    config_group().vi_hdmi_cap_framerate = 50;
    std::string sources = call("/onvif/Media", "<GetVideoSources/>").second;
    EXPECT_EQ(values(sources, {".//tt:Framerate", ".//trt:VideoSources/tt:Resolution/tt:Width",
                               ".//trt:VideoSources/tt:Resolution/tt:Height", ".//tt:Exposure/tt:Window@bottom"}),
              (std::vector<std::string>{"50", "1280", "720", "0"}));
    for (const char* op : {"<GetVideoSourceConfigurations/>", "<GetVideoSourceConfiguration/>"}) {
        std::string reply = call("/onvif/Media", op).second;
        EXPECT_EQ(values(reply, {".//tt:Bounds@width", ".//tt:Bounds@height", ".//tt:SourceToken"}),
                  (std::vector<std::string>{"1280", "720", "VideoSourceToken"}))
            << op;
    }
    std::string scopes = call("/onvif/services", "<GetScopes/>").second;
    // Results stand in the order of the paths asked for, so items[0] holds the scope texts and
    // items[1] their definitions. Five times Fixed also pins the number of scopes, so adding one
    // means changing both comparisons.
    std::vector<std::string> items = values(scopes, {".//tt:ScopeItem", ".//tt:ScopeDef"});
    EXPECT_EQ(items[1], "Fixed|Fixed|Fixed|Fixed|Fixed");
    EXPECT_EQ(items[0], "onvif://www.onvif.org/type/video_encoder|onvif://www.onvif.org/type/audio_encoder|"
                        "onvif://www.onvif.org/hardware/VuskEncoder|onvif://www.onvif.org/name/" +
                            config_system().hostname.get() + "|onvif://www.onvif.org/location/city/" + onvif_city);
}
