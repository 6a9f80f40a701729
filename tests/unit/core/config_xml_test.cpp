/*
 * Checks the XML views that the configuration store writes for its system, input, output, OSD and
 * advanced pages. Each test sets a few record fields, lets one writer fill a string stream, and
 * compares the element names in document order, then picks out single values. The views carry no
 * root element, so a test wraps them with document before handing them to xmllint. That last check
 * runs only where the tool is installed; the comparisons of names and values do not depend on it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/config_records.h"
#include "core/config_xml.h"
#include "unit/core/config_test_env.h"

namespace {

// Names of the elements in document order, "wifi#0" for a wifi wrapper.
std::vector<std::string> element_names(const std::string& xml) {
    std::vector<std::string> names;
    size_t pos = 0;
    while ((pos = xml.find('<', pos)) != std::string::npos) {
        // If the closing bracket is missing, end is npos, the tag takes the rest of the text and
        // the next search ends the loop.
        size_t end = xml.find('>', pos);
        std::string tag = xml.substr(pos + 1, end - pos - 1);
        pos = end;
        // Closing tags are skipped, so each element counts once, at the place where it opens.
        if (tag[0] == '/') continue;
        // The prefix is 8 characters long and the quote sits at index 8, so index 9 is the number:
        // a wrapper with id="2" becomes wifi#2. Only one digit is taken.
        if (tag.compare(0, 8, "wifi id=") == 0) tag = "wifi#" + tag.substr(9, 1);
        names.push_back(tag);
    }
    return names;
}

// Splits at any run of white space, so the expected lists can be joined with spaces and broken
// over several literals.
std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// What a read request serves: declaration, root, the view, root end.
std::string document(const char* root, const std::string& body) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<") + root + ">\r\n" + body + "</" + root + ">\r\n";
}

// Writes the document to a temporary file and lets xmllint parse it; exit status 0 means it is
// well formed. A failed or short write counts as not well formed.
bool well_formed(const std::string& doc) {
    char path[] = "/tmp/config_xml_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    bool ok = write(fd, doc.data(), doc.size()) == static_cast<ssize_t>(doc.size());
    close(fd);
    std::string cmd = std::string("xmllint --noout ") + path + " 2>/dev/null";
    // The tool is not started when the write failed, and the file is removed in either case.
    ok = ok && system(cmd.c_str()) == 0;
    unlink(path);
    return ok;
}

// The shell returns a non-zero status when the program cannot be found, and the callers then skip
// the parse.
bool have_xmllint() { return system("xmllint --version >/dev/null 2>&1") == 0; }

// The value of the first element of that name.
std::string value_in(const std::string& xml, const std::string& name) {
    // The brackets are part of the search, so asking for x does not match an element whose name
    // merely ends in x.
    size_t a = xml.find("<" + name + ">");
    if (a == std::string::npos) return "<missing>";
    // Steps over the name and its two brackets to the first character of the value. Entities are
    // left as written, so escaping can be checked.
    a += name.size() + 2;
    return xml.substr(a, xml.find("</" + name + ">", a) - a);
}

// The system view in pieces. The modem and wifi parts shrink to their dev_exist element when the
// device is absent, so the test joins the pieces according to the unit.
const char* const sys_head = "ip netmask gateway mac dhcp_enable additional_enable additional_ip additional_mask";
const char* const sys_g4 = "g4_dev_exist g4_enable g4_apn g4_username g4_password g4_auth_type";
const char* const sys_wifi =
    "wifi_dev_exist wifi_enable wifi_ap_mode wifi_ap_mode_ip wifi_hostap_hw_mode wifi_hostap_essid wifi_hostap_psk "
    "wifi_hostap_channel";
// Repeated after each of the three wifi wrappers.
const char* const sys_profile = "wifi_essid wifi_bssid wifi_psk wifi_ip wifi_netmask wifi_gateway wifi_dhcp_enable";
const char* const sys_tail =
    "dns0 dns1 http_port rtsp_port ts_over_rtsp rtp_multicast udp_ttl udp_sock_buf_size rtsp_udp_sock_buf_size "
    "srt_latency srt_max_bandwidth edid_index mtu_size kick_all color_gamut sdr_hdr pc_tv html_password hostname "
    "language";

// The third unit has wifi but no modem, which shows that the two parts depend on their own device
// and not on each other.
TEST(ConfigXml, SysViewFollowsTheDevices) {
    struct {
        bool wlan0, modem;
    } units[] = {{false, false}, {true, true}, {true, false}};
    for (const auto& u : units) {
        SCOPED_TRACE(std::to_string(u.wlan0) + std::to_string(u.modem));
        board_facts f;
        f.wlan0_present = u.wlan0;
        f.modem_present = u.modem;
        config_test_env env(f);
        // Set so that the checks below can show the password is not served: its element must be
        // present but empty, and the text must not turn up anywhere else in the view.
        config_system().html_password.set("s3cret");
        std::ostringstream out;
        write_sys_xml(out);

        std::string expected = std::string(sys_head) + " " + (u.modem ? sys_g4 : "g4_dev_exist") + " " +
                               (u.wlan0 ? sys_wifi : "wifi_dev_exist");
        if (u.wlan0)
            for (int i = 0; i < 3; ++i) expected += " wifi#" + std::to_string(i) + " " + sys_profile;
        expected += std::string(" ") + sys_tail;
        // Vectors are compared, so a changed order fails as well as a missing or extra element.
        EXPECT_EQ(element_names(out.str()), split(expected));
        EXPECT_EQ(value_in(out.str(), "html_password"), "");
        EXPECT_EQ(out.str().find("s3cret"), std::string::npos);
            if (have_xmllint()) {
            EXPECT_TRUE(well_formed(document("sys", out.str())));
        }
    }
}

// The view is asked for group 3 and must answer as group 0, which the input element shows.
TEST(ConfigXml, InputView) {
    config_test_env env;
    config_group().vi_sdi_cap_width = 1280;
    std::ostringstream out;
    write_input_xml(out, 3);
    std::string cap = "cap_x cap_y cap_width cap_height cap_framerate cap_interlaced rotate monochrome flip_mirror "
                      "crop_enable crop_x crop_y crop_width crop_height";
    std::string expected = "input ai_samplerate";
    // The same 14 names are expected under both prefixes, first for HDMI and then for SDI, giving
    // names such as vi_hdmi_cap_x.
    for (const char* in : {"vi_hdmi_", "vi_sdi_"})
        for (const std::string& f : split(cap)) expected += " " + std::string(in) + f;
    expected +=
        " gb28181_enable gb28181_local_port gb28181_server_id gb28181_server_field gb28181_server_addr "
        "gb28181_server_port gb28181_user_id gb28181_user_pwd gb28181_alive_time gb28181_heartbeat_time "
        "gb28181_hbt_max_count gb28181_stream_id";
    EXPECT_EQ(element_names(out.str()), split(expected));
    // value_in gets the bare view. In the wrapped document the first input element would be the
    // root.
    EXPECT_EQ(value_in(out.str(), "input"), "0");
    // Only the SDI width was changed, so this catches a view that fills the SDI element from the
    // HDMI field.
    EXPECT_EQ(value_in(out.str(), "vi_sdi_cap_width"), "1280");
    if (have_xmllint()) {
        EXPECT_TRUE(well_formed(document("input", out.str())));
    }
}

TEST(ConfigXml, OutputView) {
    config_test_env env;
    // Holds all five characters that XML reserves, to show that each is replaced by its entity.
    config_stream(0).sap_name.set("A&B <\"main\"> 'x'");
    config_stream(0).analog_vol = -20;
    std::ostringstream out;
    // Output 5 falls back to output 0, while the later call with 1 stays at 1.
    write_output_xml(out, 0, 5);
    const char* names =
        "input output aenc_input aenc_samplerate aenc_samplerate_same_as_input aenc_bitrate aenc_codec analog_vol "
        "digital_vol denoise_enable denoise_db agc_enable agc_level rtsp_g711 rtsp_g711_8k rtsp_g711_mu "
        "audio_left_right pte_g711 venc_enable venc_codec venc_codec_supported venc_gop venc_input vi_hdmi_cap_width "
        "vi_hdmi_cap_height vi_sdi_cap_width vi_sdi_cap_height venc_width_height_same_as_input venc_width venc_height "
        "venc_prefer_framerate venc_framerate venc_profile venc_fourcc venc_max_qp venc_min_qp venc_rc_mode "
        "venc_bitrate venc_cbr_stable ts_muxrate venc_crop_enable venc_crop_x venc_crop_y venc_crop_width "
        "venc_crop_height venc_csc_enable venc_csc_brightness venc_csc_contrast venc_csc_red_gain venc_csc_green_gain "
        "venc_csc_blue_gain http_private_enable http_private_uri http_ts_enable http_ts_uri ts_video_pid ts_audio_pid "
        "http_jpg_enable http_jpg_uri http_mjpg_enable http_mjpg_uri http_hls_enable http_hls_uri http_flv_enable "
        "http_flv_uri rtsp_enable rtsp_uri rtsp_multicast_ip rtsp_multicast_port rtmp_enable rtmp_uri "
        "rtmp_publish_enable rtmp_publish_uri multicast_enable multicast_ip multicast_port unicast_enable unicast_ip "
        "unicast_port srt_enable srt_port srt_publish_enable srt_publish_uri srt_key_enable srt_key "
        "hls_publish_enable hls_publish_uri http_hls_fmp4_enable http_hls_fmp4_uri http_fmp4_enable http_fmp4_uri "
        "sap_name";
    // Guards the expected list itself against a name lost while editing.
    EXPECT_EQ(split(names).size(), 92u);
    EXPECT_EQ(element_names(out.str()), split(names));
    EXPECT_EQ(value_in(out.str(), "output"), "0");
    EXPECT_EQ(value_in(out.str(), "analog_vol"), "-20");
    EXPECT_EQ(value_in(out.str(), "venc_codec_supported"), "H.265,H.264");
    // The ampersand must be escaped once only; escaping it after the others would turn &lt; into
    // &amp;lt;.
    EXPECT_EQ(value_in(out.str(), "sap_name"), "A&amp;B &lt;&quot;main&quot;&gt; &apos;x&apos;");
    if (have_xmllint()) {
        EXPECT_TRUE(well_formed(document("output", out.str())));
    }

    std::ostringstream sub;
    write_output_xml(sub, 0, 1);
    // The second write uses its own stream, so value_in cannot find the elements of output 0
    // first.
    EXPECT_EQ(value_in(sub.str(), "output"), "1");
    EXPECT_EQ(value_in(sub.str(), "http_ts_uri"), "/1.ts");
}

// Follows the preview element through the MJPEG switches of both streams. Each block has its own
// string stream, because the writer would otherwise append to the earlier view.
TEST(ConfigXml, OsdViewAndPreview) {
    config_test_env env;
    const char* area = "enable type x y alpha font_size color bcolor txt bmp";
    config_stream(0).osd[0].txt.set("<b>");
    config_stream(0).osd[0].x = -3;
    config_stream(0).http_mjpg_enable = 0;
    {
        std::ostringstream out;
        write_osd_xml(out, 0, 0, 7);  // area 7 is area 0
        // With MJPEG off for stream 0 the area's own fields are all there is. The values set on
        // osd[0] prove that area 7 was read as area 0.
        EXPECT_EQ(element_names(out.str()), split(area));
        EXPECT_EQ(value_in(out.str(), "txt"), "&lt;b&gt;");
        EXPECT_EQ(value_in(out.str(), "x"), "-3");
        EXPECT_EQ(value_in(out.str(), "bcolor"), "15856113");
    }
    config_stream(0).http_mjpg_enable = 1;
    config_stream(1).http_mjpg_enable = 1;
    {
        std::ostringstream out;
        write_osd_xml(out, 0, 0, 2);
        // Switching MJPEG on adds exactly one element, at the end.
        EXPECT_EQ(element_names(out.str()), split(std::string(area) + " preview"));
        EXPECT_EQ(value_in(out.str(), "preview"), "http://192.168.1.168/0.mjpg");
        EXPECT_EQ(value_in(out.str(), "y"), "114");
        if (have_xmllint()) {
        EXPECT_TRUE(well_formed(document("osd", out.str())));
    }
    }
    {
        std::ostringstream out;
        write_osd_xml(out, 0, 1, 1);
        // Stream 1 gets no preview here although its own MJPEG output is on.
        EXPECT_EQ(element_names(out.str()), split(area));
    }
    // Stream 1 stays on, so the missing preview below shows that the switch of stream 0 decides.
    config_stream(0).http_mjpg_enable = 0;
    {
        std::ostringstream out;
        write_osd_xml(out, 0, 0, 0);
        EXPECT_EQ(element_names(out.str()), split(area));
    }
}

TEST(ConfigXml, AdvView) {
    config_test_env env;
    // The value 255 checks that bytes are written as unsigned decimals. Each byte is followed by a
    // comma, the last one too, and an empty list gives an empty element.
    config_system().tty_cmd[2].set({1, 2, 255});
    config_system().time_zone = -5;
    // With field_to_frame on and interlaced_only_bottom 0 the view shows 2 instead of the stored
    // 0.
    config_system().field_to_frame = 1;
    config_system().interlaced_only_bottom = 0;
    std::ostringstream out;
    write_adv_xml(out);
    std::string names =
        "interlaced_only_bottom field_to_frame ts_muxer ts_once httpts_password_enable http_no_auth telnetd_enable "
        "onvif_enable rtsp_default_stream g4_dns_order ntp_server ntp_enable time_zone hls_buffer_number "
        "hls_splitter_time ts_transport_stream_id ts_original_network_id ts_pmt_start_pid ts_start_pid "
        "ts_tables_version ts_tdt_enable ts_rc_mode ts_service_id ts_system_b ts_service_name ts_service_provider "
        "vmix_compatible audio_only video_only av_sync_strategy vo_intf_sync hdmi_output_enable "
        "analog_audio_output_enable sap_enable sar_present sar_width sar_height auto_super_frame_reencode "
        "slice_split_number file_split_time min_qp max_qp i_qp p_qp schedule_restart_enable schedule_restart_time "
        "net_packet_drop_threshold remserial_server_mode remserial_baudrate remserial_tcp_port remserial_remote_server "
        "frp_enable frp_server_addr frp_server_port frp_remote_port udp_private_package_size";
    // The command elements are numbered from 0 to 19 and expected even when their lists are empty.
    for (int i = 0; i < 20; ++i) names += " tty_cmd" + std::to_string(i);
    EXPECT_EQ(element_names(out.str()), split(names));
    EXPECT_EQ(value_in(out.str(), "interlaced_only_bottom"), "2");
    EXPECT_EQ(value_in(out.str(), "time_zone"), "-5");
    EXPECT_EQ(value_in(out.str(), "remserial_server_mode"), "-1");
    EXPECT_EQ(value_in(out.str(), "tty_cmd2"), "1,2,255,");
    EXPECT_EQ(value_in(out.str(), "tty_cmd3"), "");
    if (have_xmllint()) {
        EXPECT_TRUE(well_formed(document("adv", out.str())));
    }
    // Only this switch changes for the second write, so the 0 expected there ties the 2 above to
    // field_to_frame.
    config_system().field_to_frame = 0;
    std::ostringstream plain;
    write_adv_xml(plain);
    EXPECT_EQ(value_in(plain.str(), "interlaced_only_bottom"), "0");
}

}  // namespace
