// The configuration store: every setting of the appliance and the facts the
// program finds or keeps at run time, in one process-wide set of records.
//
//   config_group()        the input group (capture formats, GB28181) with its
//                         two streams config_group().streams[0|1]
//   config_stream(i)      stream i (0 main, 1 sub) with its three OSD areas
//   config_system()       every unprefixed setting, the three Wi-Fi station
//                         profiles and the twenty serial command lists
//
// Fields are named as their settings keys without prefix. Numbers read and
// assign like plain numbers (relaxed atomics, safe from any thread); texts go
// through get()/set() (copy-out under the store's lock). See config_types.h.
//
//   if (config_stream(0).rtsp_enable) ...
//   std::string uri = config_stream(1).http_ts_uri.get();
//   config_system().udp_ttl.set(32);            // checked like the settings file
//   config_system().hostname.set(value);         // false: refused, unchanged
//
// Writers of many fields follow the pattern: store, config_normalize() where
// stream or capture values changed, config_save(). Settings keys, their checks
// and the key-text setter for request handlers are in config_keys.h; the
// settings files in settings_files.h; the XML views in config_xml.h.
#pragma once
#include <cstdint>
#include <string>

#include "core/config_types.h"

// Capture format of one input: the HDMI and the SDI block have this layout,
// so code working on one input's format takes a reference to its block.
struct capture_config {
    cfg_u32 cap_x{0};
    cfg_u32 cap_y{0};
    cfg_u32 cap_width{3840};
    cfg_u32 cap_height{2160};
    cfg_u32 cap_fourcc{0};  // runtime: FourCC of the captured picture ("XV20")
    cfg_u32 cap_framerate{60};
    cfg_u32 cap_interlaced{0};
    cfg_u32 monochrome{0};
    cfg_u32 rotate{0};
    cfg_u32 flip_mirror{0};
    cfg_u32 crop_enable{0};
    cfg_u32 crop_x{0};
    cfg_u32 crop_y{0};
    cfg_u32 crop_width{0};
    cfg_u32 crop_height{0};
};

// One OSD overlay area.
struct osd_config {
    cfg_i32 enable;
    cfg_i32 type;
    cfg_i32 x;
    cfg_i32 y;
    cfg_i32 alpha;
    cfg_i32 font_size;
    cfg_u32 color;   // text colour 0xRRGGBB
    cfg_u32 bcolor;  // background colour 0xRRGGBB
    cfg_text txt;
    cfg_text bmp;  // logo file name
};

// One output stream.
struct stream_config {
    cfg_u32 aenc_input;  // 10: the HDMI receiver's audio whatever the video input
    cfg_u32 aenc_samplerate;
    cfg_u32 aenc_samplerate_same_as_input;
    cfg_u32 aenc_codec;
    cfg_u32 aenc_bitrate;  // bit/s
    cfg_i32 analog_vol;
    cfg_i32 digital_vol;  // dB
    cfg_u32 rtsp_g711;
    cfg_u32 rtsp_g711_8k;
    cfg_u32 rtsp_g711_mu;
    cfg_u32 audio_left_right;
    cfg_u32 pte_g711;
    cfg_i32 denoise_enable;
    cfg_i32 denoise_db;
    cfg_i32 agc_enable;
    cfg_i32 agc_level;
    cfg_u32 venc_enable;  // runtime: derived by config_normalize
    cfg_u32 venc_input;   // 0 HDMI, 1 SDI
    cfg_u32 no_use;       // runtime: derived by config_normalize
    cfg_u32 venc_codec;   // 96 H.264, 265 H.265, 1002 JPEG
    cfg_u32 venc_profile;
    cfg_u32 venc_fourcc;
    cfg_u32 venc_gop;
    cfg_u32 venc_width_height_same_as_input;
    cfg_u32 venc_width;      // runtime: effective encoder width
    cfg_u32 venc_height;     // runtime: effective encoder height (multiple of 8)
    cfg_u32 venc_framerate;  // runtime: effective frames per second
    cfg_u32 venc_prefer_width;
    cfg_u32 venc_prefer_height;
    cfg_u32 venc_prefer_framerate;  // 3000000, 6000000 and 0 follow the input's rate
    cfg_u32 venc_rc_mode;
    cfg_u32 venc_bitrate;  // kbit/s
    cfg_u32 venc_cbr_stable;
    cfg_u32 venc_ts_muxrate;  // kbit/s
    cfg_u32 venc_max_qp;
    cfg_u32 venc_min_qp;
    cfg_u32 venc_crop_enable;
    cfg_u32 venc_crop_x;
    cfg_u32 venc_crop_y;
    cfg_u32 venc_crop_width;
    cfg_u32 venc_crop_height;
    cfg_u32 venc_csc_enable;
    cfg_u32 venc_csc_brightness;
    cfg_u32 venc_csc_contrast;
    cfg_u32 venc_csc_red_gain;
    cfg_u32 venc_csc_green_gain;
    cfg_u32 venc_csc_blue_gain;
    osd_config osd[3];
    cfg_u32 http_ts_enable;
    cfg_text http_ts_uri;
    cfg_u32 ts_video_pid;
    cfg_u32 ts_audio_pid;
    cfg_u32 http_jpg_enable;
    cfg_text http_jpg_uri;
    cfg_u32 http_mjpg_enable;
    cfg_text http_mjpg_uri;
    cfg_u32 http_hls_enable;
    cfg_text http_hls_uri;
    cfg_u32 http_flv_enable;
    cfg_text http_flv_uri;
    cfg_u32 http_private_enable;
    cfg_text http_private_uri;
    cfg_u32 rtsp_enable;  // 0 off, 1 RTSP, 2 RTSP with multicast delivery
    cfg_text rtsp_uri;
    cfg_text rtsp_multicast_ip;
    cfg_u32 rtsp_multicast_port;
    cfg_u32 rtmp_enable;
    cfg_text rtmp_uri;
    cfg_u32 rtmp_publish_enable;
    cfg_text rtmp_publish_uri;
    cfg_u32 multicast_enable;
    cfg_text multicast_ip;
    cfg_u32 multicast_port;
    cfg_u32 unicast_enable;
    cfg_text unicast_ip;
    cfg_u32 unicast_port;
    cfg_u32 srt_enable;
    cfg_u32 srt_port;
    cfg_u32 srt_publish_enable;
    cfg_text srt_publish_uri;
    cfg_u32 srt_key_enable;
    cfg_text srt_key;  // SRT pass phrase
    cfg_u32 hls_publish_enable;
    cfg_text hls_publish_uri;
    cfg_text sap_name;
    cfg_u32 http_hls_fmp4_enable;
    cfg_text http_hls_fmp4_uri;
    cfg_u32 http_fmp4_enable;
    cfg_text http_fmp4_uri;
};

// The input group.
struct group_config {
    group_config() = default;
    group_config(const group_config&) = delete;
    group_config& operator=(const group_config&) = delete;

    cfg_u32 hdmi_locked;  // runtime: written by the HDMI monitor
    cfg_u32 sdi_locked;   // runtime: written by the SDI monitor
    capture_config vi_hdmi;
    capture_config vi_sdi;
    cfg_u32 ai_samplerate;
    cfg_u32 gb28181_enable;
    cfg_i32 gb28181_local_port;
    cfg_text gb28181_server_id;
    cfg_text gb28181_server_field;
    cfg_text gb28181_server_addr;
    cfg_i32 gb28181_server_port;
    cfg_text gb28181_user_id;
    cfg_text gb28181_user_pwd;
    cfg_i32 gb28181_alive_time;
    cfg_i32 gb28181_heartbeat_time;
    cfg_i32 gb28181_hbt_max_count;
    cfg_i32 gb28181_stream_id;
    stream_config streams[2];

    // The capture block of an input: 0 HDMI, anything else SDI.
    capture_config& capture(uint32_t venc_input) { return venc_input == 0 ? vi_hdmi : vi_sdi; }

    // The capture fields under their settings names.
    cfg_u32& vi_hdmi_cap_x = vi_hdmi.cap_x;
    cfg_u32& vi_hdmi_cap_y = vi_hdmi.cap_y;
    cfg_u32& vi_hdmi_cap_width = vi_hdmi.cap_width;
    cfg_u32& vi_hdmi_cap_height = vi_hdmi.cap_height;
    cfg_u32& vi_hdmi_cap_fourcc = vi_hdmi.cap_fourcc;
    cfg_u32& vi_hdmi_cap_framerate = vi_hdmi.cap_framerate;
    cfg_u32& vi_hdmi_cap_interlaced = vi_hdmi.cap_interlaced;
    cfg_u32& vi_hdmi_monochrome = vi_hdmi.monochrome;
    cfg_u32& vi_hdmi_rotate = vi_hdmi.rotate;
    cfg_u32& vi_hdmi_flip_mirror = vi_hdmi.flip_mirror;
    cfg_u32& vi_hdmi_crop_enable = vi_hdmi.crop_enable;
    cfg_u32& vi_hdmi_crop_x = vi_hdmi.crop_x;
    cfg_u32& vi_hdmi_crop_y = vi_hdmi.crop_y;
    cfg_u32& vi_hdmi_crop_width = vi_hdmi.crop_width;
    cfg_u32& vi_hdmi_crop_height = vi_hdmi.crop_height;
    cfg_u32& vi_sdi_cap_x = vi_sdi.cap_x;
    cfg_u32& vi_sdi_cap_y = vi_sdi.cap_y;
    cfg_u32& vi_sdi_cap_width = vi_sdi.cap_width;
    cfg_u32& vi_sdi_cap_height = vi_sdi.cap_height;
    cfg_u32& vi_sdi_cap_fourcc = vi_sdi.cap_fourcc;
    cfg_u32& vi_sdi_cap_framerate = vi_sdi.cap_framerate;
    cfg_u32& vi_sdi_cap_interlaced = vi_sdi.cap_interlaced;
    cfg_u32& vi_sdi_monochrome = vi_sdi.monochrome;
    cfg_u32& vi_sdi_rotate = vi_sdi.rotate;
    cfg_u32& vi_sdi_flip_mirror = vi_sdi.flip_mirror;
    cfg_u32& vi_sdi_crop_enable = vi_sdi.crop_enable;
    cfg_u32& vi_sdi_crop_x = vi_sdi.crop_x;
    cfg_u32& vi_sdi_crop_y = vi_sdi.crop_y;
    cfg_u32& vi_sdi_crop_width = vi_sdi.crop_width;
    cfg_u32& vi_sdi_crop_height = vi_sdi.crop_height;
};

// One Wi-Fi station profile.
struct wifi_profile {
    cfg_text essid;
    cfg_text psk;
    cfg_text bssid;
    cfg_text ip;
    cfg_text netmask;
    cfg_text gateway;
    cfg_u32 dhcp_enable;
};

constexpr int tty_cmd_count = 20;

// Every unprefixed setting and the unit's runtime facts.
struct system_config {
    system_config() = default;
    system_config(const system_config&) = delete;
    system_config& operator=(const system_config&) = delete;

    cfg_text ip;
    cfg_text netmask;
    cfg_text mac;
    cfg_text gateway;
    cfg_u32 additional_enable;
    cfg_text additional_ip;
    cfg_text additional_mask;
    cfg_u32 dhcp_enable;
    cfg_u32 wifi_enable;
    cfg_u32 wifi_dev_exist;  // runtime: wlan0 was found at start
    cfg_u32 wifi_ap_mode;
    cfg_text wifi_ap_mode_ip;
    cfg_text wifi_interface;  // runtime: "wlan0"
    cfg_text wifi_mac;        // runtime: wlan0's MAC text
    cfg_text wifi_hostap_hw_mode;
    cfg_text wifi_hostap_essid;
    cfg_text wifi_hostap_psk;
    cfg_u32 wifi_hostap_channel;
    cfg_i32 wifi_profile_index;  // runtime: profile the station is associated with
    wifi_profile profiles[3];
    cfg_u32 g4_enable;
    cfg_u32 g4_dev_exist;   // runtime: the modem was found at start
    cfg_text g4_interface;  // runtime: "usb0"
    cfg_text g4_apn;
    cfg_text g4_username;
    cfg_text g4_password;
    cfg_u32 g4_auth_type;
    cfg_text dns0;
    cfg_text dns1;
    cfg_u32 unit_index;  // runtime: 16-bit unit number from the device identifier
    // Runtime, set by the option parser before any thread starts, then only read.
    int32_t option_http_port = 80;
    uint32_t watchdog_enable = 1;
    cfg_u32 http_port;  // second HTTP port; 0 none
    cfg_u32 rtsp_port;  // second RTSP port; 0 none
    cfg_u32 ts_over_rtsp;
    cfg_u32 rtp_multicast;
    cfg_u32 udp_ttl;
    cfg_u32 udp_sock_buf_size;
    cfg_u32 rtsp_udp_sock_buf_size;
    cfg_u32 srt_latency;
    cfg_u32 srt_max_bandwidth;
    cfg_u32 audio_only;
    cfg_u32 video_only;
    cfg_u32 av_sync_strategy;
    cfg_u32 edid_index;
    cfg_u32 mtu_size;
    cfg_u32 kick_all;
    cfg_u32 color_gamut;
    cfg_u32 sdr_hdr;
    cfg_u32 pc_tv;
    cfg_u32 ite_audio_tick_max;
    cfg_u32 hdmi_output_enable;
    cfg_u32 analog_audio_output_enable;
    cfg_i32 vo_intf_sync;
    cfg_u32 debug_off_stream;  // runtime, never saved
    cfg_u32 interlaced_only_bottom;
    cfg_u32 field_to_frame;
    cfg_u32 hls_splitter_time;
    cfg_u32 hls_buffer_number;
    cfg_u32 ts_muxer;
    cfg_u32 ts_once;
    cfg_u32 ts_transport_stream_id;
    cfg_u32 ts_original_network_id;
    cfg_u32 ts_pmt_start_pid;
    cfg_u32 ts_start_pid;
    cfg_u32 ts_tables_version;
    cfg_u32 ts_rc_mode;
    cfg_u32 ts_tdt_enable;
    cfg_u32 ts_service_id;
    cfg_u32 ts_system_b;
    cfg_text ts_service_name;
    cfg_text ts_service_provider;
    cfg_u32 vmix_compatible;
    cfg_u32 sap_enable;
    cfg_u32 sar_present;
    cfg_u32 sar_width;
    cfg_u32 sar_height;
    cfg_u32 auto_super_frame_reencode;
    cfg_u32 slice_split_number;
    cfg_u32 disk_mount;  // runtime: recording state words
    cfg_u32 record;
    cfg_u32 recording;
    cfg_u32 file_split_time;
    cfg_i64 record_start_ts;  // runtime: recording state
    cfg_u32 exist;            // runtime: recording state words
    cfg_u32 unformat;
    cfg_u32 full;
    cfg_u32 slow;
    cfg_u32 is_usb;
    cfg_u32 min_qp;
    cfg_u32 max_qp;
    cfg_u32 i_qp;
    cfg_u32 p_qp;
    cfg_u32 codec_usage;  // runtime
    cfg_u32 schedule_restart_enable;
    cfg_u32 schedule_restart_time;  // minute of the day
    cfg_u32 net_packet_drop_threshold;
    cfg_u32 net_packet_dropped;  // runtime counters of the TCP server
    cfg_u32 net_packet_sent;
    cfg_i32 remserial_server_mode;
    cfg_u32 remserial_baudrate;
    cfg_u32 remserial_tcp_port;
    cfg_text remserial_remote_server;
    cfg_u32 frp_enable;
    cfg_text frp_server_addr;
    cfg_u32 frp_server_port;
    cfg_u32 frp_remote_port;
    cfg_u32 httpts_password_enable;
    cfg_u32 http_no_auth;
    cfg_u32 telnetd_enable;
    cfg_u32 onvif_enable;
    cfg_i32 rtsp_default_stream;
    cfg_bytes tty_cmd[tty_cmd_count];  // serial command byte lists
    cfg_u32 g4_dns_order;
    cfg_i32 time_zone;
    cfg_u32 ntp_enable;
    cfg_text ntp_server;
    cfg_text html_password;  // web login password; never printed
    cfg_text hostname;
    cfg_text language;
    cfg_u32 udp_private_package_size;
};

// The group (there is one; every index selects it).
group_config& config_group(int index = 0);
// Stream by stream index (input * 2 + stream); any index maps onto 0 or 1.
stream_config& config_stream(int stream_index);
system_config& config_system();

// Factory defaults of every setting and the device facts (wlan0, modem,
// identifier). Leaves option_http_port and watchdog_enable alone.
void config_set_defaults();
// The unit's MAC text from its hardware identifier; also sets unit_index.
// "26:99:63:1f:9c:33" when there is no identifier.
std::string default_mac();
// The settings directory "/duv/" (see settings_paths.h for tests).
std::string config_directory();

// Defaults, /duv/duv_persistent.ini, /duv/duv.ini, normalize, save.
int config_load();
// Clamps the settings and derives the encoder sizes, rates and enables.
void config_normalize();
// Writes /duv/duv.ini and the two download copies; 0, or -1 after printing
// "save config failed".
int config_save();
