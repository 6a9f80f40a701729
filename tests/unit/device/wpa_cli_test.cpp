/*
 * Feeds scripted wpa_cli replies to the Wi-Fi code and compares what comes out: decoded names,
 * status values, stored scan documents, printed text and the exact command lines run. The fixture
 * sets up a configuration with wlan0 present, a runner that records commands, and a temporary
 * Wi-Fi directory. Tests that go through rows of replies create a further runner inside the loop,
 * which hides the fixture's and starts with no recorded lines. Standard output is captured around
 * each fixture test, so a test that checks printed text has to end that capture first and start
 * one again.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/config_records.h"
#include "core/file_utils.h"
#include "platform/command_runner.h"
#include "unit/core/config_test_env.h"
#include "unit/device/wifi_test_env.h"
#include "unit/test_tools.h"

namespace {

board_facts with_wlan0() {
    board_facts f;
    f.wlan0_present = true;
    return f;
}

// Compared as a whole with the recorded line, so a change of path, interface or argument order in
// the Wi-Fi code fails the tests.
const char* const status_cmd = "/usr/sbin/wpa_cli -iwlan0 status";
const char* const header = "bssid / frequency / signal level / flags / ssid\n";

// The members are built in the order of declaration and destroyed in reverse. The Wi-Fi
// environment therefore stops the route check and resets the station state while the recording
// runner and the configuration still exist; keep it last.
class WpaCli : public testing::Test {
protected:
    WpaCli() : env(with_wlan0()) {}
    // Google Test allows one stdout capture at a time, and TearDown ends one. A test body must
    // leave exactly one capture running when it returns.
    void SetUp() override { testing::internal::CaptureStdout(); }
    void TearDown() override { testing::internal::GetCapturedStdout(); }
    // The document is well-formed XML.
    void expect_xmllint(const std::string& document) {
        // Without xmllint on the machine this check passes silently, and only the string
        // comparisons in the tests remain.
        if (system("command -v xmllint > /dev/null 2>&1") != 0) return;
        const std::string name = wifi.dir() + "scan.xml";
        // The scan document starts at its wifi element. The declaration put before it names UTF-8,
        // the encoding in which decoded SSID bytes must be valid.
        write_file(name, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + document);
        int status = 0;
        std::string messages = test_command_output("xmllint --noout " + name + " 2>&1", &status);
        EXPECT_EQ(0, status) << document << messages;
    }
    config_test_env env;
    scoped_recording_runner runner;
    wifi_test_env wifi;
};

TEST(UnescapeSsid, Escapes) {
    // Doubled backslashes are single ones in the actual input: the first row holds the text
    // \xe4\xb8\xad, twelve characters that decode to three bytes. A decoded value of 0 adds
    // nothing, so \x00 leaves an empty name and gets the same replacement text as empty input. The
    // literal "\x04" "ab" is split because the compiler would otherwise take a and b as further
    // hexadecimal digits.
    const std::pair<std::string, std::string> rows[] = {
        {"\\xe4\\xb8\\xad", "\xe4\xb8\xad"},
        {"xfinity", "xfinity"},
        {"\\x00", "Hidden Network"},
        {"", "Hidden Network"},
        {"caf\\xc3\\xa9 bar", "caf\xc3\xa9 bar"},
        {"a\\\\\\\\b", "ab"},        // backslashes in a row leave nothing
        {"\\\\x41", "A"},            // an escaped backslash before "x41"
        {"tail\\x", "tailx"},        // "\x" at the end
        {"tail\\x4", "tailx4"},      // too short to decode
        {"\\xZZab", "ab"},           // no hexadecimal digits: value 0, nothing added
        {"\\x4Zab", "\x04" "ab"},    // decoding stops at the first non-digit
        {"\\\"quoted\\\"", "\"quoted\""},
    };
    for (const auto& r : rows) {
        std::string s = r.first;
        // Decodes in place, hence the copy of the row's input, which the failure message still
        // needs.
        unescape_ssid(s);
        EXPECT_EQ(r.second, s) << r.first;
    }
}

// Several threads decode at once: each result depends only on its input.
TEST(UnescapeSsid, ThreadsDoNotShareState) {
    std::vector<std::thread> threads;
    // Each thread changes only its own element, and the vector is read after the joins, so no lock
    // is needed.
    std::vector<int> wrong(4, 0);
    const std::string inputs[] = {"\\xe4\\xb8\\xad", "plain", "a\\x41b\\x42c", "\\x00"};
    const std::string outputs[] = {"\xe4\xb8\xad", "plain", "aAbBc", "Hidden Network"};
    // The index is captured by value because the loop changes it while earlier threads run. The
    // rest is captured by reference and outlives the threads, which are joined below.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                std::string s = inputs[t];
                unescape_ssid(s);
                if (s != outputs[t]) ++wrong[t];
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::vector<int>(4, 0), wrong);
}

TEST(WpaCliValueTest, KeysAndLineEnds) {
    // A plain "ssid=" would first match inside "bssid=", so keys that may be part of another key
    // carry the line end before them. The first line has none before it, which is why "bssid=" is
    // looked up bare. A value counts only when a line end closes it; otherwise the result is false
    // and the output keeps its old text.
    const std::string out = "bssid=00:11:22:33:44:55\nssid=Home\nwpa_state=COMPLETED\nip_address=10.0.0.5";
    struct row {
        const char* key;
        const char* want;
        bool found;
    } rows[] = {{"wpa_state=", "COMPLETED", true}, {"\nssid=", "Home", true}, {"bssid=", "00:11:22:33:44:55", true},
                {"\nfreq=", "kept", false},        {"\nip_address=", "kept", false}};  // no line end after it
    for (const row& r : rows) {
        std::string v = "kept";
        EXPECT_EQ(r.found, wpa_cli_value(out, r.key, v)) << r.key;
        EXPECT_EQ(r.want, v) << r.key;
    }
}

// The name comes back still escaped here, whereas wifi_status decodes it. In the last row "ssid="
// occurs only within "bssid=", so the call reports an association with an empty name.
TEST_F(WpaCli, ConnectedSsid) {
    struct row {
        std::string output;
        bool associated;
        std::string ssid;
        std::string printed;
    } rows[] = {
        {"bssid=00:11:22:33:44:55\nssid=caf\\xc3\\xa9\nid=0\nwpa_state=COMPLETED\n", true, "caf\\xc3\\xa9",
         "wifi state=COMPLETED\n"},
        {"wpa_state=SCANNING\naddress=02:00:00:00:00:01\n", false, "", "wifi state=SCANNING\n"},
        {"Failed to connect to non-global ctrl_ifname: wlan0  error: No such file or directory\n", false, "",
         "wifi state=\n"},
        {"bssid=00:11:22:33:44:55\nwpa_state=COMPLETED\n", true, "", "wifi state=COMPLETED\n"},
    };
    // Ends the capture begun in SetUp, so that each row can capture its own output.
    testing::internal::GetCapturedStdout();
    for (const row& r : rows) {
        scoped_recording_runner runner;
        runner->script("wpa_cli", r.output);
        std::string ssid;
        testing::internal::CaptureStdout();
        EXPECT_EQ(r.associated, wifi_connected_ssid(ssid)) << r.output;
        EXPECT_EQ(r.printed, testing::internal::GetCapturedStdout());
        EXPECT_EQ(r.ssid, ssid);
        EXPECT_EQ(std::vector<std::string>{status_cmd}, runner->lines());
    }
    // Gives TearDown a capture to end.
    testing::internal::CaptureStdout();
}

TEST_F(WpaCli, WifiOffRunsNothing) {
    // With this setting at 0 none of the calls below may run a command, and the status outputs
    // keep what the caller put in them.
    config_system().wifi_enable = 0;
    std::string ssid = "x", a = "a", b, c, d, e, f, g;
    EXPECT_FALSE(wifi_connected_ssid(ssid));
    wifi_status(a, b, c, d, e, f, g);
    wifi_scan();
    wifi_scan_results();
    EXPECT_TRUE(runner->lines().empty());
    EXPECT_EQ("a", a);
    // The fixture cleared the scan store, and an empty store still gives a complete document with
    // no entries.
    EXPECT_EQ("<wifi>\r\n</wifi>\r\n", write_wifi_scan_xml());
}

TEST_F(WpaCli, StatusOutputs) {
    struct row {
        const char* what;
        std::string status;
        // The signal level comes from a second command that carries the bssid in its text. It is
        // sent only when the bssid is a well-formed MAC address; otherwise the level keeps its
        // starting letter.
        bool asks_bss;
        std::vector<std::string> want;  // state, ssid, ip, freq, level, generation, ac
    } rows[] = {
        {"everything",
         "bssid=a0:b1:c2:d3:e4:f5\nfreq=5180\nssid=\\xe4\\xb8\\xad\nid=0\nmode=station\nwifi_generation=5\n"
         "pairwise_cipher=CCMP\nwpa_state=COMPLETED\nip_address=192.168.60.20\nieee80211ac=1\n",
         true,
         {"COMPLETED", "\xe4\xb8\xad", "192.168.60.20", "5180", "-51", "5", "1"}},
        {"missing keys keep the outputs", "wpa_state=SCANNING\n", false,
         {"SCANNING", "s", "i", "f", "l", "g", "a"}},
        {"malformed bssid: no bss query", "bssid=a0:b1:c2:d3:e4:f5;reboot\nssid=x\nwpa_state=COMPLETED\n", false,
         {"COMPLETED", "x", "i", "f", "l", "g", "a"}},
        {"bssid of other letters", "bssid=zz:b1:c2:d3:e4:f5\nwpa_state=COMPLETED\n", false,
         {"COMPLETED", "s", "i", "f", "l", "g", "a"}},
        {"garbage", "\x01\x02 nothing here", false, {"t", "s", "i", "f", "l", "g", "a"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scoped_recording_runner runner;
        runner->script("-iwlan0 status", r.status);
        // Scripted for each row, even those that must not ask: an unexpected query would turn the
        // level into -51 and add a recorded line.
        runner->script("-iwlan0 bss ", "id=0\nbssid=a0:b1:c2:d3:e4:f5\nfreq=5180\nlevel=-51\n");
        // One distinct letter per output shows which ones were left alone and whether two were
        // swapped.
        std::vector<std::string> v = {"t", "s", "i", "f", "l", "g", "a"};
        wifi_status(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
        EXPECT_EQ(r.want, v);
        std::vector<std::string> want_lines = {status_cmd};
        if (r.asks_bss) want_lines.push_back("/usr/sbin/wpa_cli -iwlan0 bss a0:b1:c2:d3:e4:f5");
        EXPECT_EQ(want_lines, runner->lines());
    }
}

TEST_F(WpaCli, ScanDocuments) {
    // Expected as entry 0 in two rows where other lines come before it: ids count the networks
    // kept, not the lines read.
    const std::string ap0 = "<ap id=\"0\">\r\n<mac>a0:b1:c2:d3:e4:f5</mac>\r\n<frequency>2437</frequency>\r\n"
                            "<level>-40</level>\r\n<ssid>Home</ssid>\r\n</ap>\r\n";
    struct row {
        const char* what;
        std::string output;
        // Control bytes are dropped after decoding, since XML 1.0 cannot hold them, and markup
        // characters become entities: <b>&\x01\x1b"x ends as &lt;b&gt;&amp;&quot;x. A line with a
        // wrong field count or MAC loses only itself, but "short" stops the parsing, so "After"
        // never appears.
        std::string want;
    } rows[] = {
        {"header alone", header, "<wifi>\r\n</wifi>\r\n"},
        {"hidden network skipped without a gap",
         std::string(header) + "11:22:33:44:55:66\t2412\t-70\t[WPA2-PSK-CCMP][ESS]\t\n" +
             "a0:b1:c2:d3:e4:f5\t2437\t-40\t[WPA2-PSK-CCMP][ESS]\tHome\n" +
             "a0:b1:c2:d3:e4:f6\t5180\t-60\t[ESS]\t\\xe4\\xb8\\xad\n",
         "<wifi>\r\n" + ap0 +
             "<ap id=\"1\">\r\n<mac>a0:b1:c2:d3:e4:f6</mac>\r\n<frequency>5180</frequency>\r\n"
             "<level>-60</level>\r\n<ssid>\xe4\xb8\xad</ssid>\r\n</ap>\r\n</wifi>\r\n"},
        {"markup and control bytes in an SSID",
         std::string(header) + "a0:b1:c2:d3:e4:f5\t2437\t-40\t[ESS]\t<b>&\\x01\\x1b\"x\n",
         "<wifi>\r\n<ap id=\"0\">\r\n<mac>a0:b1:c2:d3:e4:f5</mac>\r\n<frequency>2437</frequency>\r\n"
         "<level>-40</level>\r\n<ssid>&lt;b&gt;&amp;&quot;x</ssid>\r\n</ap>\r\n</wifi>\r\n"},
        {"malformed lines skipped, a short line ends the list",
         std::string(header) + "a0:b1:c2:d3:e4:f5\t2437\t-40\tHome\n" +          // four fields
             "a0:b1:c2:d3:e4:zz\t2437\t-40\t[ESS]\tHome\n" +                          // not a MAC
             "a0:b1:c2:d3:e4:f5\t2437\t-40\t[WPA2-PSK-CCMP][ESS]\tHome\n" + "short\n" +
             "a0:b1:c2:d3:e4:f7\t2437\t-40\t[ESS]\tAfter\n",
         "<wifi>\r\n" + ap0 + "</wifi>\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scoped_recording_runner runner;
        runner->script("scan_r", r.output);
        wifi_scan_results();
        // The writer returns the newest document, so those stored by earlier rows do not disturb
        // the comparison.
        EXPECT_EQ(r.want, write_wifi_scan_xml());
        expect_xmllint(write_wifi_scan_xml());
    }
}

TEST_F(WpaCli, OutputWithoutLineEndStoresNothing) {
    // Puts one document in the store beforehand. The failed scan must leave the count at 1 instead
    // of adding an empty list.
    publish_wifi_scan_xml("<wifi>\r\n<ap id=\"0\">\r\n</ap>\r\n</wifi>\r\n");
    runner->script("scan_r", "Failed to connect");
    wifi_scan_results();
    EXPECT_EQ(1u, wifi_scan_documents().size());
    EXPECT_EQ(std::vector<std::string>{"/usr/sbin/wpa_cli -iwlan0 scan_r"}, runner->lines());
}

TEST_F(WpaCli, StoreKeepsTheSixNewest) {
    // Seven scans, one more than the store holds, so net1 has to drop out.
    for (int i = 1; i <= 7; ++i) {
        scoped_recording_runner runner;
        runner->script("scan_r", std::string(header) + "a0:b1:c2:d3:e4:f5\t2437\t-40\t[ESS]\tnet" +
                                     std::to_string(i) + "\n");
        wifi_scan_results();
    }
    std::vector<std::string> docs = wifi_scan_documents();
    ASSERT_EQ(6u, docs.size());
    // Newest first: index 0 holds net7 and index 5 holds net2.
    for (int i = 0; i < 6; ++i)
        EXPECT_NE(std::string::npos, docs[i].find("<ssid>net" + std::to_string(7 - i) + "</ssid>")) << i;
    EXPECT_EQ(docs[0], write_wifi_scan_xml());
}

}  // namespace
