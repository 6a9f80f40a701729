/*
 * Calls the ONVIF handlers directly with request bodies and compares three results: the element
 * name or fault codes of the reply, the value now held in the configuration, and what was saved or
 * run. The tests are mostly tables whose loops put back a known start value, or clear the recorded
 * commands, before each request, so that a row does not depend on the one before it. System
 * commands go to a recording runner, so setting the clock or rebooting shows up as lines of text.
 * Values that were set are also read back through the matching get operation.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/config_records.h"
#include "core/file_utils.h"
#include "core/pipeline.h"
#include "platform/command_runner.h"
#include "unit/api/onvif_test_support.h"
#include "unit/core/config_test_env.h"

using onvif_test::answer_of;
using onvif_test::call;
using onvif_test::envelope;
using onvif_test::value;

namespace {

// These strings have the shape answer_of() builds: the word Fault, then the text of each
// SOAP-ENV:Value in document order. A changed code, a lost subcode or another order therefore
// fails the comparison.
const std::string hostname_fault = "Fault env:Sender ter:InvalidArgVal ter:InvalidHostname";
const std::string date_fault = "Fault env:Sender ter:InvalidArgVal ter:InvalidDateTime";
// An OSD refusal ends after the first subcode. Adding a more specific one to the reply would
// lengthen the string and fail the SetOSD rows.
const std::string osd_fault = "Fault env:Sender ter:InvalidArgVal";

// Googletest builds a new fixture for each test, so recorded commands do not carry over from one
// test to the next. The members exist before the constructor body runs, which lets the body assign
// its start values on top of the prepared configuration.
class OnvifSetters : public ::testing::Test {
protected:
    // The start values are assigned to the records without a save, so they leave no settings file
    // for saved() to find.
    OnvifSetters() {
        config_system().hostname.assign("Encoder1");
        config_stream(0).osd[1].txt.assign("Hall");
    }
    // The settings file is written only by a save.
    bool saved() { return access(env.settings("duv.ini").c_str(), F_OK) == 0; }
    // Removing the file makes saved() speak for the next request alone. The result of unlink() is
    // ignored because the file is absent after a request that saved nothing.
    void forget_save() { unlink(env.settings("duv.ini").c_str()); }
    // Reads one key from the settings file. The line feed put in front lets the first line match
    // like the later ones and ties the key to the start of a line. For "hostname:cam-1" the match
    // is at 0, the value starts at 0 + 8 + 2 = 10, and the text up to the next line feed is
    // "cam-1".
    std::string saved_value(const std::string& key) {
        std::string text = "\n" + read_file(env.settings("duv.ini"));
        size_t at = text.find("\n" + key + ":");
        if (at == std::string::npos) return "<absent>";
        at += key.size() + 2;
        // Without a closing line feed find() returns npos; the length is then still huge and
        // substr() cuts it at the end of the text.
        return text.substr(at, text.find('\n', at) - at);
    }

    config_test_env env;
    scoped_recording_runner runner;
};

// The fields are strings so that rows can send empty, negative or oversized numbers. The arguments
// run from year to second, while the XML carries the Time element before the Date element.
std::string date_request(const std::string& type, const std::string& y, const std::string& mo, const std::string& d,
                         const std::string& h, const std::string& mi, const std::string& s) {
    return "<SetSystemDateAndTime xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><DateTimeType>" + type +
           "</DateTimeType><DaylightSavings>false</DaylightSavings><UTCDateTime>"
           "<Time xmlns=\"http://www.onvif.org/ver10/schema\"><Hour>" + h + "</Hour><Minute>" + mi +
           "</Minute><Second>" + s + "</Second></Time><Date xmlns=\"http://www.onvif.org/ver10/schema\"><Year>" + y +
           "</Year><Month>" + mo + "</Month><Day>" + d + "</Day></Date></UTCDateTime></SetSystemDateAndTime>";
}

}  // namespace

// A refused name must leave both the record and the file as they were. The name already in use is
// answered as a success but not saved, and blanks around a name are trimmed while a blank inside
// it is a fault.
TEST_F(OnvifSetters, SetHostname) {
    struct row {
        const char* what;
        std::string body, answer, hostname;
        bool save;
    } rows[] = {
        {"prefixed", "<tds:SetHostname><tds:Name>cam-1</tds:Name></tds:SetHostname>", "tds:SetHostnameResponse",
         "cam-1", true},
        {"unprefixed", "<SetHostname><Name>cam2</Name></SetHostname>", "tds:SetHostnameResponse", "cam2", true},
        {"default namespace",
         "<SetHostname xmlns=\"http://www.onvif.org/ver10/device/wsdl\"><Name xmlns=\"http://www.onvif.org/ver10/device/wsdl\">"
         "cam3</Name></SetHostname>",
         "tds:SetHostnameResponse", "cam3", true},
        {"surrounding blanks", "<SetHostname><Name>\n  cam4 </Name></SetHostname>", "tds:SetHostnameResponse",
         "cam4", true},
        {"equal", "<tds:SetHostname><tds:Name>Encoder1</tds:Name></tds:SetHostname>", "tds:SetHostnameResponse",
         "Encoder1", false},
        {"missing", "<tds:SetHostname></tds:SetHostname>", hostname_fault, "Encoder1", false},
        {"empty", "<tds:SetHostname><tds:Name></tds:Name></tds:SetHostname>", hostname_fault, "Encoder1", false},
        {"blank", "<tds:SetHostname><tds:Name> </tds:Name></tds:SetHostname>", hostname_fault, "Encoder1", false},
        {"space inside", "<SetHostname><Name>cam 5</Name></SetHostname>", hostname_fault, "Encoder1", false},
        {"shell characters", "<SetHostname><Name>x;reboot</Name></SetHostname>", hostname_fault, "Encoder1", false},
        {"an option", "<SetHostname><Name>-x</Name></SetHostname>", hostname_fault, "Encoder1", false},
        {"%0A", "<SetHostname><Name>cam%0Aip:1.2.3.4</Name></SetHostname>", hostname_fault, "Encoder1", false},
        {"line feed reference", "<SetHostname><Name>cam&#10;ip:1.2.3.4</Name></SetHostname>", hostname_fault,
         "Encoder1", false},
        {"markup", "<SetHostname><Name><b>cam</b></Name></SetHostname>", hostname_fault, "Encoder1", false},
        {"no end tag", "<SetHostname><Name>cam6", hostname_fault, "Encoder1", false},
        {"128 characters", "<SetHostname><Name>" + std::string(128, 'h') + "</Name></SetHostname>", hostname_fault,
         "Encoder1", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Without this the "equal" row would be compared with the name "cam4" left by the row
        // before it, and would count as a change.
        config_system().hostname.assign("Encoder1");
        forget_save();
        std::string reply = call("/onvif/device_service", envelope(r.body)).second;
        EXPECT_EQ(answer_of(reply), r.answer);
        EXPECT_EQ(config_system().hostname.get(), r.hostname);
        EXPECT_EQ(saved(), r.save);
        // GetHostname is asked on the other device path and by a new service object, since call()
        // creates one each time. The name must therefore come from the shared configuration and
        // not from state kept in the handler.
        if (r.save) {
            EXPECT_EQ(saved_value("hostname"), r.hostname);
            EXPECT_EQ(onvif_test::value(call("/onvif/services", "<GetHostname/>").second, ".//tt:Name"), r.hostname);
        }
    }
    // The runner is not cleared inside the loop, so this covers the accepted and the refused names
    // together: setting the host name runs no command.
    EXPECT_TRUE(runner->lines().empty());
}

// The host name is taken from the first scope that carries a name, wherever it stands in the list:
// "cam7" wins over the location before it and "other" after it. With no such scope the first value
// is used whole and must itself be a valid host name, which "cam9" is and a location address is
// not.
TEST_F(OnvifSetters, SetScopes) {
    struct row {
        const char* what;
        std::string scopes, answer, hostname;
    } rows[] = {
        {"standard name scope", "<Scopes>onvif://www.onvif.org/name/cam5</Scopes>", "tds:SetScopesResponse", "cam5"},
        {"name: form", "<Scopes>name:cam6</Scopes>", "tds:SetScopesResponse", "cam6"},
        {"several, the named one counts",
         "<Scopes>onvif://www.onvif.org/location/city/x</Scopes><Scopes>onvif://www.onvif.org/name/cam7</Scopes>"
         "<Scopes>onvif://www.onvif.org/name/other</Scopes>",
         "tds:SetScopesResponse", "cam7"},
        {"prefixed element", "<tds:Scopes>onvif://www.onvif.org/name/cam8</tds:Scopes>", "tds:SetScopesResponse",
         "cam8"},
        {"no name scope: the first value", "<Scopes>cam9</Scopes><Scopes>x/y</Scopes>", "tds:SetScopesResponse",
         "cam9"},
        {"no name scope, not a host name", "<Scopes>onvif://www.onvif.org/location/city/x</Scopes>", hostname_fault,
         "Encoder1"},
        {"bad name", "<Scopes>onvif://www.onvif.org/name/a b</Scopes>", hostname_fault, "Encoder1"},
        {"no Scopes element", "", hostname_fault, "Encoder1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        config_system().hostname.assign("Encoder1");
        std::string body = "<SetScopes xmlns=\"http://www.onvif.org/ver10/device/wsdl\">" + r.scopes + "</SetScopes>";
        std::string reply = call("/onvif/device_service", envelope(body)).second;
        EXPECT_EQ(answer_of(reply), r.answer);
        EXPECT_EQ(config_system().hostname.get(), r.hostname);
    }
    // This request has neither an envelope nor a namespace and must still be accepted.
    call("/onvif/device_service", "<SetScopes><Scopes>onvif://www.onvif.org/name/lobby</Scopes></SetScopes>");
    std::string scopes = call("/onvif/services", "<GetScopes/>").second;
    // The bars come from value(), which joins the item texts with them. Searching with a bar on
    // both sides demands a complete item, and also one that is neither first nor last in the list.
    EXPECT_NE(value(scopes, ".//tt:ScopeItem").find("|onvif://www.onvif.org/name/lobby|"), std::string::npos);
    EXPECT_EQ(saved_value("hostname"), "lobby");
}

// There are three outcomes: success with a command, success without one, and a fault without one.
// The year 2017, an empty year and the NTP type are of the second kind, so a client gets a normal
// answer although the clock is left alone. The fields are padded to two digits: month 3, day 9,
// 7:05:00 becomes "03.09-07:05:00". The two oversized values are 2^32 + 2024 and 2^32 + 7; cut to
// 32 bits they would pass as a valid year and hour.
TEST_F(OnvifSetters, SetSystemDateAndTime) {
    struct row {
        const char* what;
        std::string body, answer, command;
    } rows[] = {
        {"a manual UTC time", date_request("Manual", "2024", "3", "9", "7", "5", "0"),
         "tds:SetSystemDateAndTimeResponse", "date -u -s 2024.03.09-07:05:00"},
        {"prefixed elements",
         "<tds:SetSystemDateAndTime><tds:DateTimeType>Manual</tds:DateTimeType><tds:UTCDateTime><tt:Time>"
         "<tt:Hour>23</tt:Hour><tt:Minute>59</tt:Minute><tt:Second>59</tt:Second></tt:Time><tt:Date>"
         "<tt:Year>2030</tt:Year><tt:Month>12</tt:Month><tt:Day>31</tt:Day></tt:Date></tds:UTCDateTime>"
         "</tds:SetSystemDateAndTime>",
         "tds:SetSystemDateAndTimeResponse", "date -u -s 2030.12.31-23:59:59"},
        {"leap day", date_request("Manual", "2024", "2", "29", "0", "0", "0"), "tds:SetSystemDateAndTimeResponse",
         "date -u -s 2024.02.29-00:00:00"},
        {"year 2017", date_request("Manual", "2017", "3", "9", "7", "5", "0"), "tds:SetSystemDateAndTimeResponse", ""},
        {"no year", date_request("Manual", "", "3", "9", "7", "5", "0"), "tds:SetSystemDateAndTimeResponse", ""},
        {"NTP", date_request("NTP", "2024", "3", "9", "7", "5", "0"), "tds:SetSystemDateAndTimeResponse", ""},
        {"month 13", date_request("Manual", "2024", "13", "9", "7", "5", "0"), date_fault, ""},
        {"month 0", date_request("Manual", "2024", "0", "9", "7", "5", "0"), date_fault, ""},
        {"February 30", date_request("Manual", "2024", "2", "30", "7", "5", "0"), date_fault, ""},
        {"February 29 of 2023", date_request("Manual", "2023", "2", "29", "7", "5", "0"), date_fault, ""},
        {"April 31", date_request("Manual", "2024", "4", "31", "7", "5", "0"), date_fault, ""},
        {"hour 24", date_request("Manual", "2024", "3", "9", "24", "5", "0"), date_fault, ""},
        {"minute 60", date_request("Manual", "2024", "3", "9", "7", "60", "0"), date_fault, ""},
        {"negative second", date_request("Manual", "2024", "3", "9", "7", "5", "-1"), date_fault, ""},
        {"year past the integer range", date_request("Manual", "4294969320", "3", "9", "7", "5", "0"), date_fault, ""},
        {"hour past the integer range", date_request("Manual", "2024", "3", "9", "4294967303", "5", "0"), date_fault, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        runner->clear();
        std::string reply = call("/onvif/device_service", envelope(r.body)).second;
        EXPECT_EQ(answer_of(reply), r.answer);
        // The whole list is compared, so an extra command fails a row just as a missing one does.
        // An empty command string in the row stands for an empty list.
        std::vector<std::string> expect;
        if (!r.command.empty()) expect.push_back(r.command);
        EXPECT_EQ(runner->lines(), expect);  // never the hardware clock
    }
}

// OsdToken_100 leads to the text of osd[1] in stream 0. OsdToken_101 is answered with success too,
// but must leave that text alone.
TEST_F(OnvifSetters, SetOSD) {
    // The text part is inserted as it is, so a row can choose its own prefix, send character
    // references, leave the element open or omit it.
    auto request = [](const std::string& token, const std::string& text) {
        return "<SetOSD xmlns=\"http://www.onvif.org/ver10/media/wsdl\"><OSD token=\"" + token +
               "\"><VideoSourceConfigurationToken xmlns=\"http://www.onvif.org/ver10/schema\">VideoSourceToken"
               "</VideoSourceConfigurationToken><TextString xmlns=\"http://www.onvif.org/ver10/schema\"><Type>Plain"
               "</Type>" + text + "</TextString></OSD></SetOSD>";
    };
    // The field changed stands for two effects that go together, a save and a pipeline restart. A
    // missing text element is a success that changes nothing, while one without an end tag is a
    // fault. The length limit counts bytes after decoding: 255 are stored and 256 refused.
    struct row {
        const char* what;
        std::string body, answer, text;
        bool changed;
    } rows[] = {
        {"new text", request("OsdToken_100", "<tt:PlainText>Hall 2</tt:PlainText>"), "trt:SetOSDResponse", "Hall 2",
         true},
        {"entities", request("OsdToken_100", "<PlainText>A&amp;B &lt;3</PlainText>"), "trt:SetOSDResponse",
         "A&B <3", true},
        {"numeric references to UTF-8", request("OsdToken_100", "<PlainText>&#x4E2D;&#25991;</PlainText>"),
         "trt:SetOSDResponse", "\xe4\xb8\xad\xe6\x96\x87", true},
        {"equal", request("OsdToken_100", "<PlainText>Hall</PlainText>"), "trt:SetOSDResponse", "Hall", false},
        {"no end tag", request("OsdToken_100", "<tt:PlainText>Hall 3"), osd_fault, "Hall", false},
        {"no text element", request("OsdToken_100", ""), "trt:SetOSDResponse", "Hall", false},
        {"the date area", request("OsdToken_101", "<PlainText>x</PlainText>"), "trt:SetOSDResponse", "Hall", false},
        {"line feed", request("OsdToken_100", "<PlainText>a&#10;b</PlainText>"), osd_fault, "Hall", false},
        {"unknown entity", request("OsdToken_100", "<PlainText>a&nbsp;b</PlainText>"), osd_fault, "Hall", false},
        {"255 bytes", request("OsdToken_100", "<PlainText>" + std::string(255, 't') + "</PlainText>"),
         "trt:SetOSDResponse", std::string(255, 't'), true},
        {"256 bytes", request("OsdToken_100", "<PlainText>" + std::string(256, 't') + "</PlainText>"), osd_fault,
         "Hall", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        config_stream(0).osd[1].txt.assign("Hall");
        forget_save();
        // The generation is a running counter that is not reset between rows, so the test compares
        // the difference: exactly 1 for a changed text, and 0 for an equal, ignored or refused
        // one.
        const uint64_t restarts = pipeline_restart_generation();
        std::string reply = call("/onvif/Media", envelope(r.body)).second;
        EXPECT_EQ(answer_of(reply), r.answer);
        EXPECT_EQ(config_stream(0).osd[1].txt.get(), r.text);
        EXPECT_EQ(saved(), r.changed);
        EXPECT_EQ(pipeline_restart_generation() - restarts, r.changed ? 1u : 0u);
    }
    // Starting from "Hall" makes the next request a real change, so it is saved. The last row
    // removed the file and saved nothing, so the value read below comes from this request.
    config_stream(0).osd[1].txt.assign("Hall");
    call("/onvif/Media", envelope(request("OsdToken_100", "<PlainText>A&amp;B &lt;3</PlainText>")));
    EXPECT_EQ(saved_value("g0_s0_osd1_txt"), "A&B <3");
    std::string osds = call("/onvif/Media", "<GetOSDs/>").second;
    // The raw reply shows that the text is escaped once on output, and the parsed value shows that
    // a client gets the original back. Escaping twice would produce "&amp;amp;" and fail here.
    EXPECT_NE(osds.find("<tt:PlainText>A&amp;B &lt;3</tt:PlainText>"), std::string::npos);
    EXPECT_EQ(value(osds, ".//tt:PlainText"), "A&B <3");
}

// The list is compared in order: the network daemons are stopped first, and "sync" has to come
// before "reboot&" so that written data reaches the disk.
TEST_F(OnvifSetters, SystemRebootRestartsAfterWritingTheReply) {
    std::string reply = call("/onvif/device_service", envelope("<SystemReboot/>")).second;
    EXPECT_EQ(value(reply, ".//tds:Message"), "Rebooting in 10 seconds");
    EXPECT_EQ(runner->lines(), (std::vector<std::string>{"killall udhcpd", "killall hostapd", "killall wpa_supplicant",
                                                         "rm /tmpbox/wlan0_dhcp_ip", "sync", "ls /", "reboot&"}));
}
