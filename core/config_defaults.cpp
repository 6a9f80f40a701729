// Factory defaults of the configuration store.
#include <stdio.h>

#include "core/config_device_facts.h"
#include "core/config_records.h"
#include "core/interface_facts.h"

namespace {

constexpr uint32_t fourcc_xv20 = 0x30325658;  // "XV20" in memory order
constexpr uint32_t fourcc_nv12 = 0x3231564E;  // "NV12"

// format goes to snprintf as it is, so it must hold exactly one int conversion such as %d. A
// result longer than 127 characters is cut.
std::string with_index(const char* format, int value) {
    char text[128];
    snprintf(text, sizeof text, format, value);
    return text;
}

// Assigns the fields directly, without config_store_value and its key checks, so a changed default
// has to be checked by hand against the range its key accepts. Host name, MAC address, Wi-Fi and
// modem presence depend on the unit and are filled in by config_set_defaults afterwards.
void system_defaults(system_config& c) {
    c.ip.assign("192.168.1.168");
    c.netmask.assign("255.255.255.0");
    c.gateway.assign("192.168.1.1");
    c.additional_enable = 0;
    c.additional_ip.assign("0.0.0.0");
    c.additional_mask.assign("255.255.255.0");
    c.dhcp_enable = 0;
    c.g4_apn.assign("");
    c.g4_username.assign("");
    c.g4_password.assign("");
    c.dns0.assign("8.8.8.8");
    c.dns1.assign("192.168.1.1");
    c.http_port = 8086;
    c.rtsp_port = 8554;
    c.ts_over_rtsp = 0;
    c.rtp_multicast = 0;
    c.udp_ttl = 64;
    // This is the largest size check_sock_buf_size lets through; a higher default could not be
    // stored again through its key.
    c.udp_sock_buf_size = 20971520;
    c.rtsp_udp_sock_buf_size = 20971520;
    c.srt_latency = 150;
    c.srt_max_bandwidth = 0;
    c.audio_only = 0;
    c.video_only = 0;
    c.av_sync_strategy = 1;
    c.edid_index = 0;
    c.mtu_size = 1500;
    c.kick_all = 0;
    c.color_gamut = 1;
    c.sdr_hdr = 1;
    c.pc_tv = 1;
    c.ite_audio_tick_max = 5;
    c.hdmi_output_enable = 1;
    c.analog_audio_output_enable = 1;
    c.vo_intf_sync = -1;
    c.debug_off_stream = 0;
    c.interlaced_only_bottom = 1;
    c.field_to_frame = 0;
    c.hls_splitter_time = 10;
    c.hls_buffer_number = 5;
    c.ts_muxer = 1;
    c.ts_once = 7;
    c.ts_transport_stream_id = 101;
    c.ts_original_network_id = 65281;
    c.ts_pmt_start_pid = 480;
    c.ts_start_pid = 481;
    c.ts_tables_version = 6;
    c.ts_rc_mode = 0;
    c.ts_tdt_enable = 0;
    c.ts_service_id = 1;
    c.ts_system_b = 0;
    c.ts_service_name.assign("Live");
    c.ts_service_provider.assign("Encoder");
    c.vmix_compatible = 0;
    c.sap_enable = 1;
    c.sar_present = 0;
    c.sar_width = 1;
    c.sar_height = 1;
    c.auto_super_frame_reencode = 1;
    c.slice_split_number = 1;
    c.disk_mount = 0;
    c.record = 0;
    c.recording = 0;
    c.file_split_time = 1800;
    c.record_start_ts = 0;
    c.exist = 0;
    c.unformat = 0;
    c.full = 0;
    c.slow = 0;
    c.is_usb = 1;
    c.min_qp = 5;
    c.max_qp = 42;
    c.i_qp = 25;
    c.p_qp = 25;
    c.codec_usage = 0;
    c.schedule_restart_enable = 0;
    c.schedule_restart_time = 180;
    c.net_packet_drop_threshold = 5000;
    c.net_packet_dropped = 0;
    c.net_packet_sent = 0;
    c.remserial_server_mode = -1;
    c.remserial_baudrate = 9600;
    c.remserial_tcp_port = 5150;
    c.remserial_remote_server.assign("192.168.1.169");
    c.frp_enable = 0;
    c.frp_server_addr.assign("192.168.1.100");
    c.frp_server_port = 7000;
    c.frp_remote_port = 7077;
    c.httpts_password_enable = 0;
    c.http_no_auth = 0;
    c.telnetd_enable = 0;
    c.onvif_enable = 1;
    c.rtsp_default_stream = 0;
    // An empty list is written out as an empty text, and csv_to_bytes turns that back into an
    // empty list.
    for (cfg_bytes& list : c.tty_cmd) list.set({});
    c.g4_dns_order = 0;
    c.time_zone = 8;
    c.ntp_enable = 0;
    c.ntp_server.assign("pool.ntp.org");
    c.html_password.assign("daviv");
    c.language.assign("chinese");
    c.udp_private_package_size = 1400;
}

// Shared by the HDMI and the SDI input, so both start from the same picture format, and a change
// here reaches both.
void capture_defaults(capture_config& cap) {
    cap.cap_x = 0;
    cap.cap_y = 0;
    cap.cap_width = 3840;
    cap.cap_height = 2160;
    cap.cap_fourcc = fourcc_xv20;
    cap.cap_framerate = 60;
    cap.cap_interlaced = 0;
    cap.monochrome = 0;
    cap.rotate = 0;
    cap.flip_mirror = 0;
    cap.crop_enable = 0;
    cap.crop_x = 0;
    cap.crop_y = 0;
    cap.crop_width = 0;
    cap.crop_height = 0;
}

// Has to run before stream_defaults, which reads the capture size set here through vi_hdmi.
void group_defaults(group_config& g) {
    g.hdmi_locked = 0;
    g.sdi_locked = 0;
    g.ai_samplerate = 48000;
    capture_defaults(g.vi_hdmi);
    capture_defaults(g.vi_sdi);
    g.gb28181_enable = 0;
    g.gb28181_local_port = 5060;
    g.gb28181_server_id.assign("34020000002000000001");
    g.gb28181_server_field.assign("3402000000");
    g.gb28181_server_addr.assign("192.168.20.177");
    g.gb28181_server_port = 5061;
    g.gb28181_user_id.assign("34020000001320000002");
    g.gb28181_user_pwd.assign("40719263");
    g.gb28181_alive_time = 86400;
    g.gb28181_heartbeat_time = 60;
    g.gb28181_hbt_max_count = 3;
    g.gb28181_stream_id = 0;
}

void osd_defaults(osd_config& o, int area) {
    o.enable = 0;
    o.type = 0;
    o.x = 10;
    // Areas are stacked 52 apart so that they do not start on the same line: y is 10, 62 and 114
    // for areas 0, 1 and 2.
    o.y = 10 + 52 * area;
    o.alpha = 200;
    o.font_size = 36;
    o.color = 0;
    // 15856113 is 0xF1F1F1, the key colour that check_osd_color keeps out of color. bcolor has no
    // such check and may hold it.
    o.bcolor = 15856113;
    o.txt.assign("");
    o.bmp.assign("logo1.bmp");
}

// s picks the record and is also the number in the stream's paths, ports and name, so the two
// streams start without clashing paths. group goes into the SAP name alone and must be the number
// of the group that g refers to.
void stream_defaults(group_config& g, int group, int s) {
    stream_config& c = g.streams[s];
    c.aenc_input = 0;
    c.aenc_samplerate = 48000;
    c.aenc_samplerate_same_as_input = 0;
    c.aenc_codec = 0;
    c.aenc_bitrate = 128000;
    c.analog_vol = 10;
    c.digital_vol = 0;
    c.rtsp_g711 = 0;
    c.rtsp_g711_8k = 1;
    c.rtsp_g711_mu = 0;
    c.audio_left_right = 0;
    c.pte_g711 = 1;
    c.denoise_enable = 0;
    c.denoise_db = 15;
    c.agc_enable = 0;
    c.agc_level = 80;
    c.venc_enable = 1;
    c.venc_input = 0;
    c.no_use = 0;
    c.venc_codec = 265;
    c.venc_profile = 0x01000001;
    c.venc_fourcc = fourcc_nv12;
    c.venc_gop = 60;
    if (s == 0) {
        // Stream 0 starts at the size of the HDMI capture defaults, 3840 x 2160, and follows them
        // if they change. Before group_defaults has run this would copy whatever the record held.
        c.venc_width = g.vi_hdmi.cap_width.load();
        c.venc_height = g.vi_hdmi.cap_height.load();
        c.venc_width_height_same_as_input = 1;
    } else {
        c.venc_width = 1920;
        c.venc_height = 1080;
        c.venc_width_height_same_as_input = 0;
    }
    c.venc_framerate = 3000000;
    // The preferred values are copied from the three fields set just above, so these lines must
    // stay below them. Stream 0 gets 3840 x 2160 and stream 1 gets 1920 x 1080.
    c.venc_prefer_width = c.venc_width.load();
    c.venc_prefer_height = c.venc_height.load();
    c.venc_prefer_framerate = c.venc_framerate.load();
    c.venc_rc_mode = 1;
    c.venc_bitrate = 8000;
    c.venc_cbr_stable = 1;
    c.venc_ts_muxrate = 0;
    c.venc_max_qp = 38;
    c.venc_min_qp = 5;
    c.venc_crop_enable = 0;
    c.venc_crop_x = 0;
    c.venc_crop_y = 0;
    c.venc_crop_width = 0;
    c.venc_crop_height = 0;
    c.venc_csc_enable = 0;
    c.venc_csc_brightness = 50;
    c.venc_csc_contrast = 50;
    c.venc_csc_red_gain = 50;
    c.venc_csc_green_gain = 50;
    c.venc_csc_blue_gain = 50;
    c.http_ts_enable = 1;
    c.http_ts_uri.assign(with_index("/%d.ts", s));
    c.ts_video_pid = 100;
    c.ts_audio_pid = 200;
    c.http_jpg_enable = 1;
    c.http_jpg_uri.assign(with_index("/%d.jpg", s));
    c.http_mjpg_enable = 1;
    c.http_mjpg_uri.assign(with_index("/%d.mjpg", s));
    c.http_hls_enable = 0;
    c.http_hls_uri.assign(with_index("/%d.m3u8", s));
    c.http_flv_enable = 1;
    c.http_flv_uri.assign(with_index("/%d.flv", s));
    c.http_private_enable = 1;
    c.http_private_uri.assign(with_index("/%d.pte", s));
    c.rtsp_enable = 1;
    c.rtsp_uri.assign(with_index("/%d", s));
    c.rtsp_multicast_ip.assign("238.0.0.2");
    // Both streams send to the same multicast address here, so the port tells them apart: 1234 for
    // stream 0 and 1238 for stream 1. The plain multicast output further down does the same with
    // 1234 and 1235.
    c.rtsp_multicast_port = s == 0 ? 1234 : 1238;
    c.rtmp_enable = 0;
    c.rtmp_uri.assign(with_index("/%d", s));
    c.rtmp_publish_enable = 0;
    c.rtmp_publish_uri.assign(with_index("rtmp://192.168.1.169/live/%d", s));
    c.multicast_enable = 0;
    c.multicast_ip.assign("238.0.0.1");
    c.multicast_port = 1234 + s;
    c.unicast_enable = 0;
    c.unicast_ip.assign("");
    c.unicast_port = 1000;
    c.srt_enable = 0;
    // 9000 for stream 0 and 9001 for stream 1. The publish address below uses the same sum, so
    // change both together if the numbers are to match.
    c.srt_port = 9000 + s;
    c.srt_publish_enable = 0;
    c.srt_publish_uri.assign(with_index("srt://192.168.1.169:%d", 9000 + s));
    c.srt_key_enable = 0;
    c.srt_key.assign("5820374196");
    c.hls_publish_enable = 0;
    c.hls_publish_uri.assign("https://a.upload.youtube.com/http_upload_hls?cid=2468-3579-5802-7913-6047&copy=0&file=");
    // For group 0 and stream 1 this gives "GROUP0_STREAM1".
    c.sap_name.assign("GROUP" + std::to_string(group) + "_STREAM" + std::to_string(s));
    c.http_hls_fmp4_enable = 0;
    c.http_hls_fmp4_uri.assign(with_index("/%d_mp4.m3u8", s));
    c.http_fmp4_enable = 1;
    c.http_fmp4_uri.assign(with_index("/%d.mp4", s));
    // Three areas, the same count that config_for_each_key walks for a stream.
    for (int o = 0; o < 3; ++o) osd_defaults(c.osd[o], o);
}

// 64-bit FNV-1a: spreads any identifier over the address bytes.
uint64_t fnv1a(const std::string& bytes) {
    uint64_t h = 1469598103934665603ULL;
    // The unsigned type keeps a byte of 0x80 or more from being sign-extended, which would flip
    // the upper 56 bits of h in the xor.
    for (unsigned char b : bytes) {
        h ^= b;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

// Besides returning the address this sets unit_index in the system record, but not on the fallback
// path. A caller that wants 0 there for a unit without an identifier must clear it first, as
// config_set_defaults does.
std::string default_mac() {
    std::string id;
    if (!read_device_identifier(id)) return "26:99:63:1f:9c:33";
    uint64_t h = fnv1a(id);
    // A locally administered unicast address (first byte 0x26, like the
    // fallback); the last two bytes are the unit number.
    unsigned char mac[6] = {0x26};
    // Takes the low five bytes of the hash, lowest first: mac[1] is bits 0 to 7 and mac[5] is bits
    // 32 to 39. The same identifier therefore gives the same address at each reset to defaults.
    for (int i = 1; i < 6; ++i) mac[i] = static_cast<unsigned char>(h >> (8 * (i - 1)));
    // With last bytes 0x12 and 0x34 the unit number is 0x1234, or 4660, and the host name becomes
    // "Encoder_4660".
    config_system().unit_index = static_cast<uint32_t>(mac[4]) << 8 | mac[5];
    return mac_to_string(mac);
}

// Resets the system record and group 0 in an order that matters: the MAC address settles the unit
// number, the number settles the names, and the capture defaults settle the size of stream 0. It
// probes the hardware as it goes, so the result can differ from one unit to the next.
void config_set_defaults() {
    system_config& c = config_system();
    system_defaults(c);

    // Cleared before default_mac, which may replace it. With the fallback address it stays 0, and
    // the names below then get no suffix.
    c.unit_index = 0;
    c.mac.assign(default_mac());
    std::string suffix = c.unit_index ? "_" + std::to_string(c.unit_index.load()) : "";
    c.hostname.assign("Encoder" + suffix);
    c.wifi_hostap_essid.assign("AP_Encoder" + suffix);

    c.wifi_interface.assign("wlan0");
    std::string wifi_mac;
    // The probe's 0 or 1 is stored both as presence and as the enable switch, so Wi-Fi starts
    // enabled just where wlan0 was found.
    int wifi = probe_wifi_mac(wifi_mac);
    c.wifi_mac.assign(wifi ? wifi_mac : "");
    c.wifi_dev_exist = wifi;
    c.wifi_enable = wifi;

    // Station profiles start with DHCP on, unlike the wired interface, whose dhcp_enable starts at
    // 0.
    for (wifi_profile& p : c.profiles) {
        p.essid.assign("");
        p.psk.assign("");
        p.bssid.assign("");
        p.ip.assign("192.168.0.168");
        p.netmask.assign("255.255.255.0");
        p.gateway.assign("192.168.0.1");
        p.dhcp_enable = 1;
    }
    c.wifi_ap_mode = 0;
    c.wifi_ap_mode_ip.assign("192.168.8.8");
    c.wifi_hostap_hw_mode.assign("g");
    c.wifi_hostap_channel = 6;
    c.wifi_hostap_psk.assign("40719263");
    c.wifi_profile_index = 0;

    c.g4_interface.assign("usb0");
    int modem = probe_modem();
    c.g4_dev_exist = modem;
    c.g4_enable = modem;
    c.g4_auth_type = 0;

    group_config& g = config_group(0);
    group_defaults(g);
    // Comes after group_defaults because stream 0 takes its size from the capture record.
    for (int s = 0; s < 2; ++s) stream_defaults(g, 0, s);
}
