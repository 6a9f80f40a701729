/*
 * Checks the status text that build_status_xml writes, by giving it fixed figures and a known
 * configuration and comparing the result with literal lines. The fixture writes the shared
 * configuration through config_system and config_group, and fixed_figures supplies the callbacks
 * for what a real device would measure. A test changes a few configuration fields, then calls
 * document, lines or block, and each of those calls builds the text anew. The callbacks for modem
 * and Wi-Fi also record their names, so tests can check which ones ran and in what order. The last
 * test passes the text to xmllint when that tool is installed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/status_document.h"
#include "core/config_records.h"
#include "core/file_utils.h"
#include "media/encoder_settings.h"
#include "net/tcp_counters.h"
#include "unit/core/config_test_env.h"
#include "unit/test_tools.h"

namespace {

// Every figure of the document fixed, and the order of the getters' calls.
struct fixed_figures {
    // Contents by path for the read_file callback. A path that is not in the map reads as an empty
    // string, which is how a test plays a lease file that does not exist yet.
    std::map<std::string, std::string> files;
    // Grows with each document built and is not cleared between builds, so a test that compares it
    // exactly has to count how often it called document, lines or block.
    std::vector<std::string> calls;

    // Several callbacks capture this, so the returned table must not outlive the object or be used
    // after it has moved. The fixture keeps the object as a member and uses each table only within
    // one build.
    status_sources table() {
        status_sources s;
        s.runtime = [] { return std::string("0000-00-00 01:02:03"); };
        s.systime = [] { return std::string("2026-12-18 02:00:00"); };
        s.buildtime = [] { return std::string("Dec 18 2026 01:00:00"); };
        s.cpu_usage = [] { return 25; };
        s.ps_temperature = [] { return 30; };
        s.remote_temperature = [] { return 42; };
        // A negative reading is expected to appear unchanged, as -1 in
        // cpu_junction_temperature_pl.
        s.pl_temperature = [] { return -1; };
        s.meminfo = [](uint32_t& f, uint32_t& t) {
            f = 123456;
            t = 2000000;
        };
        s.disk_total_mb = [] { return 30720u; };
        s.disk_free_mb = [] { return 29000u; };
        s.ping_status = [] { return 1; };
        s.read_file = [this](const std::string& path) {
            auto it = files.find(path);
            return it == files.end() ? std::string() : it->second;
        };
        // The modem and Wi-Fi callbacks are the ones that log themselves. The expected documents
        // show no fields from them while the device is absent, and an empty log proves that they
        // were not even asked.
        s.modem_status = [this](modem_state& m) {
            calls.push_back("modem_status");
            m.mode = "LTE";
            m.signal = 21;
            m.ndis_state = 1;
            m.online_seconds = 3600;
            m.cme_error = 0;
        };
        s.modem_imei = [this] {
            calls.push_back("modem_imei");
            return std::string("861234567890123");
        };
        s.modem_traffic = [this](uint32_t& in, uint32_t& out) {
            calls.push_back("modem_traffic");
            in = 1000;
            out = 2000;
        };
        s.modem_address = [this] {
            calls.push_back("modem_address");
            return std::string("10.64.1.2");
        };
        s.modem_gateway = [this] {
            calls.push_back("modem_gateway");
            return std::string("10.64.1.1");
        };
        s.wifi_status = [this](wifi_station_state& w) {
            calls.push_back("wifi_status");
            // Filled by position, so the order of the values matters: the station test expects
            // them as state, ssid, ip, freq, level, generation and ieee80211ac. The name holds
            // markup characters so that missing escaping shows up.
            w = {"COMPLETED", "Studio <5G> & co", "192.168.8.20", "5180", "-52", "5", "1"};
        };
        s.pts_status = [](int stream, uint32_t& fps100, int& stable) {
            // The figure is expected undivided in enc_fps, so 5994 stays 5994. The two streams
            // differ in both values, which exposes a document that asks for the wrong stream.
            fps100 = stream == 0 ? 5994 : 2500;
            stable = stream == 0 ? 1 : 0;
        };
        // Stream 0 must show 1000 in enc_kbps for this 128000, a ratio of 128, the same as
        // multiplying by 8 and dividing by 1024.
        s.video_bitrate = [](int stream) { return stream == 0 ? 128000u : 0u; };
        s.sdi_crc_errors = [] { return 3; };
        s.rtmp_status = [](int) { return -1; };
        s.srt_status = [](int) { return -5; };
        // Free text rather than a number, with angle brackets, so the status line has to be
        // escaped like the names and URLs.
        s.hls_publish_status = [](int) { return std::string("202 <ok>"); };
        return s;
    }
};

const uint32_t nv12 = 842094158;

// Gives the stream tests a base without URL lines. EveryUrlOfAStreamInOrderWithoutPorts switches
// on the same list of flags, so a new output flag belongs in both lists; left out here, it could
// add a line to the exact comparisons.
void all_outputs_off(stream_config& st) {
    for (cfg_u32* f : {&st.http_ts_enable, &st.http_jpg_enable, &st.http_mjpg_enable, &st.http_hls_enable,
                       &st.http_flv_enable, &st.rtsp_enable, &st.rtmp_enable, &st.rtmp_publish_enable,
                       &st.multicast_enable, &st.srt_enable, &st.srt_publish_enable, &st.hls_publish_enable,
                       &st.http_hls_fmp4_enable, &st.http_fmp4_enable, &st.http_private_enable,
                       &st.unicast_enable})
        *f = 0;
}

class StatusDocument : public ::testing::Test {
protected:
    // Members are constructed before this body runs, so env already exists when the configuration
    // is written. Disk, modem and Wi-Fi start absent and the address is static, which keeps the
    // optional blocks at their shortest; each test then turns on what it needs.
    StatusDocument() {
        system_config& sys = config_system();
        sys.ip.assign("10.1.2.3");
        sys.dhcp_enable = 0;
        sys.exist = 0;
        sys.unformat = 0;
        sys.g4_dev_exist = 0;
        sys.wifi_dev_exist = 0;
        sys.rtp_multicast = 0;
        // The counters are read, not assumed to be zero. The whole-document test expects these
        // same values, so nothing may count a packet between this point and the build.
        sent_before = tcp_sent_count();
        dropped_before = tcp_dropped_count();
        group_config& g = config_group(0);
        g.hdmi_locked = 1;
        g.vi_hdmi_cap_width = 1920;
        g.vi_hdmi_cap_height = 1080;
        g.vi_hdmi_cap_framerate = 60;
        g.vi_hdmi_cap_interlaced = 0;
        // Expected in the hdmi block only. The sdi block is expected to show 48000, although no
        // field here is set to that.
        g.ai_samplerate = 44100;
        g.sdi_locked = 0;
        g.vi_sdi_cap_width = 1280;
        g.vi_sdi_cap_height = 720;
        g.vi_sdi_cap_framerate = 50;
        g.vi_sdi_cap_interlaced = 0;
        for (int s = 0; s < 2; ++s) {
            stream_config& st = g.streams[s];
            all_outputs_off(st);
            st.venc_enable = 1;
            st.venc_input = 0;
            st.no_use = 0;
            st.venc_codec = 96;
            st.venc_fourcc = s == 0 ? nv12 : 0x30325658;  // NV12, XV20
            st.venc_width = s == 0 ? 1920 : 640;
            st.venc_height = s == 0 ? 1080 : 360;
            st.venc_framerate = 30;
            st.venc_bitrate = s == 0 ? 8000 : 1000;
            // A mux rate other than zero takes the place of the encoder bitrate in the document.
            // Stream 0 has 0 and shows its 8000; stream 1 has 1500 and shows that instead of its
            // 1000.
            st.venc_ts_muxrate = s == 0 ? 0 : 1500;
        }
    }

    std::string document() {
        std::ostringstream out;
        build_status_xml(out, figures.table());
        return out.str();
    }
    // Splits a fresh document at CR LF and drops the line ends. A value that contains CR LF itself
    // would be split too, so the DHCP test compares raw text instead. The check is an EXPECT
    // because ASSERT macros cannot be used in a function that returns a value.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::string doc = document();
        size_t at = 0;
        while (at < doc.size()) {
            size_t end = doc.find("\r\n", at);
            EXPECT_NE(end, std::string::npos) << "line without CR LF at " << at;
            // Without this exit, end + 2 would wrap round to 1 and the scan would start over near
            // the beginning of the text.
            if (end == std::string::npos) break;
            out.push_back(doc.substr(at, end - at));
            at = end + 2;
        }
        return out;
    }
    // The lines from `open` to its closing line, both included (the first
    // block of that name from `nth`).
    std::vector<std::string> block(const std::string& open, const std::string& close, int nth = 0) {
        // Builds a new document for this one block, so the logging callbacks may run again on each
        // call.
        std::vector<std::string> all = lines(), out;
        bool inside = false;
        for (const std::string& l : all) {
            // The counter goes down only on a line equal to open, because the tests before it
            // short-circuit. With nth 1 the first match is passed over and the second one starts
            // the block. If there is no such match, the result is empty.
            if (!inside && l == open && nth-- == 0) inside = true;
            if (inside) out.push_back(l);
            // Checked after the line has been stored, so the closing line is part of the result.
            // If it never comes, the result runs to the end of the document, and the comparison in
            // the test fails with the surplus lines shown.
            if (inside && l == close) break;
        }
        return out;
    }

    config_test_env env;
    fixed_figures figures;
    uint32_t sent_before = 0, dropped_before = 0;
};

// The lines a stream shows whatever its outputs, for the values set by the fixture; an s other
// than 0 gets the figures of stream 1. The closing venc tag is left out so that callers can append
// URL lines first.
std::vector<std::string> stream_fixed_lines(int s) {
    // Read for profile_description only. The codec text is therefore compared with what that
    // function returns, not with a literal, while the other values are written out.
    const stream_config& st = config_stream(s);
    std::vector<std::string> out = {
        "<venc id='" + std::to_string(s) + "'>",
        "<left_pics>0</left_pics>",
        "<left_stream_bytes>0</left_stream_bytes>",
        "<left_stream_frames>0</left_stream_frames>",
        "<packs>0</packs>",
        "<enable>1</enable>",
        "<input>0</input>",
        s == 0 ? "<enc_fps>5994</enc_fps>" : "<enc_fps>2500</enc_fps>",
        s == 0 ? "<enc_fps_stable>1</enc_fps_stable>" : "<enc_fps_stable>0</enc_fps_stable>",
        s == 0 ? "<enc_kbps>1000</enc_kbps>" : "<enc_kbps>0</enc_kbps>",
        "<no_use>0</no_use>",
        "<codec>96</codec>",
        "<codec_string>" + profile_description(st) + "</codec_string>",
        s == 0 ? "<width>1920</width>" : "<width>640</width>",
        s == 0 ? "<height>1080</height>" : "<height>360</height>",
        "<framerate>30</framerate>",
        s == 0 ? "<bitrate>8000</bitrate>" : "<bitrate>1500</bitrate>",
        s == 0 ? "<h5_player>1</h5_player>" : "<h5_player>0</h5_player>",
    };
    return out;
}

// Compares the full text, so an added, missing or reordered line fails here even if no other test
// looks at it. It also fixes the short form of the disk, lan_dhcp, g4 and wifi blocks when they
// are absent or off.
TEST_F(StatusDocument, WholeDocumentLineForLine) {
    std::vector<std::string> want = {
        "<version>1.07</version>",
        "<runtime>0000-00-00 01:02:03</runtime>",
        "<systime>2026-12-18 02:00:00</systime>",
        "<buildtime>Dec 18 2026 01:00:00</buildtime>",
        "<cpuinfo>Xilinx ZU4EV</cpuinfo>",
        "<vga_input>0</vga_input>",
        "<cpuusage>25</cpuusage>",
        "<cpu_junction_temperature_ps1>30</cpu_junction_temperature_ps1>",
        "<cpu_junction_temperature_ps2>42</cpu_junction_temperature_ps2>",
        "<cpu_junction_temperature_pl>-1</cpu_junction_temperature_pl>",
        "<memoryfree>123456</memoryfree>",
        "<memorytotal>2000000</memorytotal>",
        "<codec_usage>0</codec_usage>",
        "<disk>",
        "<exist>0</exist>",
        "<unformat>0</unformat>",
        "</disk>",
        "<net_status>1</net_status>",
        "<net_packet_sent>" + std::to_string(sent_before) + "</net_packet_sent>",
        "<net_packet_dropped>" + std::to_string(dropped_before) + "</net_packet_dropped>",
        "<lan_dhcp>",
        "<enable>0</enable>",
        "</lan_dhcp>",
        "<g4>",
        "<dev_exist>0</dev_exist>",
        "</g4>",
        "<wifi>",
        "<dev_exist>0</dev_exist>",
        "</wifi>",
        "<vi id='0'>",
        "<hdmi>",
        "<locked>1</locked>",
        "<width>1920</width>",
        "<height>1080</height>",
        "<framerate>60</framerate>",
        "<interlaced>0</interlaced>",
        "<samplerate>44100</samplerate>",
        "</hdmi>",
        "<sdi>",
        "<locked>0</locked>",
        "<width>1280</width>",
        "<height>720</height>",
        "<framerate>50</framerate>",
        "<interlaced>0</interlaced>",
        "<samplerate>48000</samplerate>",
        "<crc_error>3</crc_error>",
        "</sdi>",
    };
    for (int s = 0; s < 2; ++s) {
        for (const std::string& l : stream_fixed_lines(s)) want.push_back(l);
        want.push_back("</venc>");
    }
    want.push_back("</vi>");
    EXPECT_EQ(want, lines());
    // No getter of an absent device ran.
    EXPECT_TRUE(figures.calls.empty());
}

TEST_F(StatusDocument, DiskBlockWhilePresent) {
    system_config& sys = config_system();
    sys.exist = 1;
    sys.full = 1;
    sys.slow = 0;
    sys.disk_mount = 1;
    sys.is_usb = 1;
    sys.record = 1;
    sys.recording = 0;
    std::vector<std::string> want = {"<disk>",
                                     "<exist>1</exist>",
                                     "<unformat>0</unformat>",
                                     "<full>1</full>",
                                     "<slow>0</slow>",
                                     "<totalspace>30720</totalspace>",
                                     "<freespace>29000</freespace>",
                                     "<disk_mount>1</disk_mount>",
                                     "<is_usb>1</is_usb>",
                                     "<record>1</record>",
                                     "<recording>0</recording>",
                                     "<samba_server>\\\\10.1.2.3\\encoder\\</samba_server>",
                                     "</disk>"};
    EXPECT_EQ(want, block("<disk>", "</disk>"));
}

struct dhcp_case {
    const char* what;
    std::map<std::string, std::string> files;
    // Lines without their CR LF, which the test appends. A value may still hold line ends of its
    // own, taken from the lease file.
    std::vector<std::string> block;
    std::string host;  // as the URLs show it
};

TEST_F(StatusDocument, DhcpBlockAndStatusHost) {
    const dhcp_case cases[] = {
        {"no lease file yet",
         {},
         {"<lan_dhcp>", "<enable>1</enable>", "<ip></ip>", "<mask></mask>", "<route></route>", "</lan_dhcp>"},
         "10.1.2.3"},
        {"lease files of several lines",
         {{"/tmpbox/eth0_dhcp_ip", "10.9.8.7\n"},
          {"/tmpbox/eth0_dhcp_mask", "255.255.255.0\r\n"},
          {"/tmpbox/eth0_dhcp_route", "10.9.8.1\n10.9.8.254\n"}},
         {"<lan_dhcp>", "<enable>1</enable>", "<ip>10.9.8.7\n</ip>", "<mask>255.255.255.0\r\n</mask>",
          "<route>10.9.8.1\n10.9.8.254\n</route>", "</lan_dhcp>"},
         "10.9.8.7"},
    };
    // One enabled output is enough to make the host visible in a URL.
    config_system().dhcp_enable = 1;
    config_stream(0).http_ts_enable = 1;
    config_stream(0).http_ts_uri.assign("/0.ts");
    for (const dhcp_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the whole map, so no lease file from an earlier case remains.
        figures.files = c.files;
        std::string doc = document();
        size_t from = doc.find("<lan_dhcp>"), to = doc.find("</lan_dhcp>\r\n");
        ASSERT_NE(from, std::string::npos);
        // The closing tag has 11 characters and its CR LF adds 2, so 13 takes the block through
        // the end of its last line.
        std::string text = doc.substr(from, to + 13 - from), want;
        for (const std::string& l : c.block) want += l + "\r\n";
        EXPECT_EQ(want, text);
        EXPECT_NE(doc.find("<ts_url0>http://" + c.host + "/0.ts</ts_url0>\r\n"), std::string::npos) << doc;
    }
}

// The order of the calls differs from the order of the lines: the status is fetched before the
// IMEI but printed after it, and the address is fetched before the gateway but printed after it.
TEST_F(StatusDocument, ModemBlockGathersFiguresFirst) {
    config_system().g4_dev_exist = 1;
    config_system().g4_enable = 1;
    std::vector<std::string> want = {"<g4>",
                                     "<dev_exist>1</dev_exist>",
                                     "<enable>1</enable>",
                                     "<imei>861234567890123</imei>",
                                     "<mode>LTE</mode>",
                                     "<strength>21</strength>",
                                     "<status>1</status>",
                                     "<cme_err>0</cme_err>",
                                     "<online_time>3600</online_time>",
                                     "<in_kbyte>1000</in_kbyte>",
                                     "<out_kbyte>2000</out_kbyte>",
                                     "<gateway>10.64.1.1</gateway>",
                                     "<ip>10.64.1.2</ip>",
                                     "</g4>"};
    EXPECT_EQ(want, block("<g4>", "</g4>"));
    std::vector<std::string> order = {"modem_status", "modem_imei", "modem_traffic", "modem_address",
                                      "modem_gateway"};
    // Exact equality also means that each callback ran once. This holds because block was called a
    // single time; a second call would append the five names again.
    EXPECT_EQ(order, figures.calls);
}

// In access-point mode the name and address come from the configuration; in station mode they come
// from wifi_status. The MAC is taken from the configuration in both.
TEST_F(StatusDocument, WifiAccessPointAndStation) {
    system_config& sys = config_system();
    sys.wifi_dev_exist = 1;
    sys.wifi_enable = 1;
    sys.wifi_mac.assign("02:00:00:00:00:01");
    sys.wifi_ap_mode = 1;
    sys.wifi_hostap_hw_mode.assign("a");
    sys.wifi_hostap_essid.assign("Cam <AP> & more");
    sys.wifi_ap_mode_ip.assign("192.168.100.1");
    std::vector<std::string> ap = {"<wifi>",
                                   "<dev_exist>1</dev_exist>",
                                   "<enable>1</enable>",
                                   "<mac>02:00:00:00:00:01</mac>",
                                   "<ap_mode>1</ap_mode>",
                                   "<hw_mode>a</hw_mode>",
                                   "<ssid>Cam &lt;AP&gt; &amp; more</ssid>",
                                   "<ip>192.168.100.1</ip>",
                                   "</wifi>"};
    EXPECT_EQ(ap, block("<wifi>", "</wifi>"));
    // Has to come before the switch to station mode, since the next build does call wifi_status.
    EXPECT_TRUE(figures.calls.empty()) << "wifi_status ran in access-point mode";

    // The access-point fields keep their values, so the station block also proves that they are
    // ignored: its ssid must be the one from the callback.
    sys.wifi_ap_mode = 0;
    std::vector<std::string> station = {"<wifi>",
                                        "<dev_exist>1</dev_exist>",
                                        "<enable>1</enable>",
                                        "<mac>02:00:00:00:00:01</mac>",
                                        "<ap_mode>0</ap_mode>",
                                        "<state>COMPLETED</state>",
                                        "<ssid>Studio &lt;5G&gt; &amp; co</ssid>",
                                        "<ip>192.168.8.20</ip>",
                                        "<freq>5180</freq>",
                                        "<level>-52</level>",
                                        "<generation>5</generation>",
                                        "<ieee80211ac>1</ieee80211ac>",
                                        "</wifi>"};
    EXPECT_EQ(station, block("<wifi>", "</wifi>"));
}

// An interlaced input stores the height of one field, and the document doubles it: 540 becomes
// 1080. Progressive inputs show the stored height, as the whole-document test checks.
TEST_F(StatusDocument, InterlacedInputsShowTheFrameHeight) {
    group_config& g = config_group(0);
    g.vi_hdmi_cap_height = 540;
    g.vi_hdmi_cap_interlaced = 1;
    g.vi_sdi_cap_height = 540;
    g.vi_sdi_cap_interlaced = 1;
    // Index 0 is the opening tag, followed by locked, width, height at 3, framerate at 4 and
    // interlaced at 5.
    EXPECT_EQ("<height>1080</height>", block("<hdmi>", "</hdmi>")[3]);
    EXPECT_EQ("<interlaced>1</interlaced>", block("<hdmi>", "</hdmi>")[5]);
    EXPECT_EQ("<height>1080</height>", block("<sdi>", "</sdi>")[3]);
}

// Turns on all the listed outputs of stream 1 and compares its block exactly. The private and
// unicast flags are set as well, but no line is expected for them, so they must add nothing.
TEST_F(StatusDocument, EveryUrlOfAStreamInOrderWithoutPorts) {
    stream_config& st = config_stream(1);
    for (cfg_u32* f : {&st.http_ts_enable, &st.http_jpg_enable, &st.http_mjpg_enable, &st.http_hls_enable,
                       &st.http_flv_enable, &st.rtsp_enable, &st.rtmp_enable, &st.rtmp_publish_enable,
                       &st.multicast_enable, &st.srt_enable, &st.srt_publish_enable, &st.hls_publish_enable,
                       &st.http_hls_fmp4_enable, &st.http_fmp4_enable, &st.http_private_enable, &st.unicast_enable})
        *f = 1;
    st.http_ts_uri.assign("/1.ts");
    st.http_jpg_uri.assign("/1.jpg");
    st.http_mjpg_uri.assign("/1.mjpg");
    st.http_hls_uri.assign("/1.m3u8");
    st.http_flv_uri.assign("/1.flv");
    // The two URLs treat the same path differently: RTSP uses it as it is, while RTMP puts /live
    // in front, giving /live/1.
    st.rtsp_uri.assign("/1");
    st.rtmp_uri.assign("/1");
    // The publish address is shown as configured apart from the escaping, so & and the angle
    // brackets must come out as entities.
    st.rtmp_publish_uri.assign("rtmp://example.net/app/key?a=1&b=<2>");
    st.multicast_ip.assign("238.0.0.2");
    st.multicast_port = 1235;
    st.srt_port = 9002;
    st.srt_publish_uri.assign("srt://example.net:9000");
    st.hls_publish_uri.assign("https://example.net/hls");
    st.http_hls_fmp4_uri.assign("/1f.m3u8");
    st.http_fmp4_uri.assign("/1.mp4");
    // Values that would be easy to spot in a URL. The HTTP and RTSP lines must leave them out,
    // whereas the multicast and SRT lines do carry their ports.
    config_system().http_port = 8086;
    config_system().rtsp_port = 8554;
    std::vector<std::string> want = stream_fixed_lines(1);
    // Tag names are part of the comparison and are not uniform: rtmp_publish_url has no trailing
    // 0, unlike srt_publish_url0 and hls_publish_url0. Each publish URL is followed directly by
    // its status line.
    for (const char* l : {"<ts_url0>http://10.1.2.3/1.ts</ts_url0>", "<jpg_url0>http://10.1.2.3/1.jpg</jpg_url0>",
                          "<mjpg_url0>http://10.1.2.3/1.mjpg</mjpg_url0>",
                          "<hls_url0>http://10.1.2.3/1.m3u8</hls_url0>",
                          "<flv_url0>http://10.1.2.3/1.flv</flv_url0>", "<rtsp_url0>rtsp://10.1.2.3/1</rtsp_url0>",
                          "<rtmp_url0>rtmp://10.1.2.3/live/1</rtmp_url0>",
                          "<rtmp_publish_url>rtmp://example.net/app/key?a=1&amp;b=&lt;2&gt;</rtmp_publish_url>",
                          "<rtmp_status>-1</rtmp_status>", "<multicast_url0>udp://@238.0.0.2:1235</multicast_url0>",
                          "<srt_url0>srt://10.1.2.3:9002</srt_url0>",
                          "<srt_publish_url0>srt://example.net:9000</srt_publish_url0>",
                          "<srt_publish_status>-5</srt_publish_status>",
                          "<hls_publish_url0>https://example.net/hls</hls_publish_url0>",
                          "<hls_publish_status>202 &lt;ok&gt;</hls_publish_status>",
                          "<hls_fmp4_url0>http://10.1.2.3/1f.m3u8</hls_fmp4_url0>",
                          "<fmp4_url0>http://10.1.2.3/1.mp4</fmp4_url0>", "</venc>"})
        want.push_back(l);
    EXPECT_EQ(want, block("<venc id='1'>", "</venc>"));
    // Stream 0 keeps its block without URLs.
    EXPECT_EQ(stream_fixed_lines(0).size() + 1, block("<venc id='0'>", "</venc>").size());
}

// The values 0 and 1 have schemes of their own, and both 2 and the larger 7 give ptl, so the
// setting is not treated as a plain on/off flag.
TEST_F(StatusDocument, MulticastSchemeFollowsRtpMulticast) {
    config_stream(0).multicast_enable = 1;
    config_stream(0).multicast_ip.assign("238.0.0.1");
    config_stream(0).multicast_port = 1234;
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "udp://@"}, {1, "rtp://@"}, {2, "ptl://@"}, {7, "ptl://@"}};
    for (const auto& c : cases) {
        config_system().rtp_multicast = c.first;
        EXPECT_NE(document().find(std::string("<multicast_url0>") + c.second + "238.0.0.1:1234</multicast_url0>"),
                  std::string::npos)
            << c.first;
    }
}

// Runs a real XML parser over four mixes of devices. State 0 has none, 1 has disk, DHCP and a
// Wi-Fi station, 2 has modem and station, and 3 has disk, DHCP, modem and an access point.
TEST_F(StatusDocument, WellFormedInEveryState) {
    if (system("command -v xmllint > /dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint not installed";
    system_config& sys = config_system();
    char name[] = "/tmp/status_doc_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // mkstemp is used to create a file with a unique name; write_file later opens it by that name,
    // so the descriptor is not needed.
    close(fd);
    for (int state = 0; state < 4; ++state) {
        sys.exist = state & 1;
        sys.dhcp_enable = state & 1;
        sys.g4_dev_exist = state >= 2;
        sys.wifi_dev_exist = state >= 1;
        sys.wifi_ap_mode = state == 3;
        // Appears only in state 3, the access-point case. The publish URL below is enabled in each
        // state, and either text would break the parse if its & were left unescaped.
        sys.wifi_hostap_essid.assign("a<b&c");
        config_stream(0).rtmp_publish_enable = 1;
        config_stream(0).rtmp_publish_uri.assign("rtmp://h/a?x=1&y=2");
        figures.files = {{"/tmpbox/eth0_dhcp_ip", "1.2.3.4\n"}};
        // The document is a series of top-level elements, and XML allows just one root, so the
        // test adds the declaration and a status element around it.
        write_file(name, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<status>\r\n" + document() + "</status>\r\n");
        int status = 0;
        // The error stream is redirected into the output so that a failure shows what the parser
        // complained about.
        std::string messages = test_command_output(std::string("xmllint --noout ") + name + " 2>&1", &status);
        EXPECT_EQ(0, status) << "state " << state << ": " << messages;
    }
    // Reached even after a mismatch, because the loop uses EXPECT and goes on to the remaining
    // states.
    remove(name);
}

}  // namespace
