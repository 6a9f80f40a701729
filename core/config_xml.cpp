/*
 * Turns the configuration store into XML elements on a caller's stream, in five views: system,
 * input, output stream, OSD area and advanced. The functions only read the records and emit
 * sibling elements without a root, so a complete document needs a wrapper from the caller. Numbers
 * are loaded and texts copied one at a time, with no lock held across a view, so a view written
 * during a change can mix old and new values. Nothing iterates over the fields of a record: a new
 * field shows up only once a line for it is added here.
 */
#include "core/config_xml.h"

#include <string>

#include "core/config_keys.h"
#include "core/config_records.h"
#include "core/file_utils.h"
#include "core/xml_writer.h"

namespace {

// get() returns a copy, so the text lock is already released when the element goes to the stream,
// and a slow stream does not hold up writers of the store. Numbers need no such helper because
// loading them does not take that lock.
void text(std::ostream& out, const char* tag, const cfg_text& value) { xml_write_element(out, tag, value.get()); }

}  // namespace

// Writes the network, port and display settings of system_config; write_adv_xml covers further
// settings of the same record. Recording state and packet counters are in neither view.
void write_sys_xml(std::ostream& out) {
    const system_config& c = config_system();
    text(out, "ip", c.ip);
    text(out, "netmask", c.netmask);
    text(out, "gateway", c.gateway);
    text(out, "mac", c.mac);
    xml_write_element(out, "dhcp_enable", c.dhcp_enable);
    xml_write_element(out, "additional_enable", c.additional_enable);
    text(out, "additional_ip", c.additional_ip);
    text(out, "additional_mask", c.additional_mask);
    xml_write_element(out, "g4_dev_exist", c.g4_dev_exist);
    // Without a modem the g4 settings are missing altogether rather than empty. g4_dev_exist is
    // written before the test, so a reader can tell why they are absent.
    if (c.g4_dev_exist) {
        xml_write_element(out, "g4_enable", c.g4_enable);
        text(out, "g4_apn", c.g4_apn);
        text(out, "g4_username", c.g4_username);
        text(out, "g4_password", c.g4_password);
        xml_write_element(out, "g4_auth_type", c.g4_auth_type);
    }
    xml_write_element(out, "wifi_dev_exist", c.wifi_dev_exist);
    // Same pattern as the modem: with wifi_dev_exist at 0, both the access point settings and the
    // station profiles are left out.
    if (c.wifi_dev_exist) {
        xml_write_element(out, "wifi_enable", c.wifi_enable);
        xml_write_element(out, "wifi_ap_mode", c.wifi_ap_mode);
        text(out, "wifi_ap_mode_ip", c.wifi_ap_mode_ip);
        text(out, "wifi_hostap_hw_mode", c.wifi_hostap_hw_mode);
        text(out, "wifi_hostap_essid", c.wifi_hostap_essid);
        text(out, "wifi_hostap_psk", c.wifi_hostap_psk);
        xml_write_element(out, "wifi_hostap_channel", c.wifi_hostap_channel);
        // The bound must match the size of system_config::profiles, which is 3, giving ids 0 to 2.
        for (int i = 0; i < 3; ++i) {
            const wifi_profile& p = c.profiles[i];
            // The wrapper is written by hand because it carries an attribute. The tags inside are
            // the same for the three profiles, so the id is what tells them apart: i = 1 wraps
            // profiles[1] in an element with id 1. The closing tag at the end of the loop body
            // must stay paired with this one.
            out << "<wifi id=\"" << i << "\">\r\n";
            text(out, "wifi_essid", p.essid);
            text(out, "wifi_bssid", p.bssid);
            text(out, "wifi_psk", p.psk);
            text(out, "wifi_ip", p.ip);
            text(out, "wifi_netmask", p.netmask);
            text(out, "wifi_gateway", p.gateway);
            xml_write_element(out, "wifi_dhcp_enable", p.dhcp_enable);
            out << "</wifi>\r\n";
        }
    }
    // From here on the elements no longer depend on the hardware found.
    text(out, "dns0", c.dns0);
    text(out, "dns1", c.dns1);
    // This is the second HTTP port, where 0 means there is none. The port held in
    // option_http_port, 80 unless the option parser changes it, does not appear in this view.
    xml_write_element(out, "http_port", c.http_port);
    xml_write_element(out, "rtsp_port", c.rtsp_port);
    xml_write_element(out, "ts_over_rtsp", c.ts_over_rtsp);
    xml_write_element(out, "rtp_multicast", c.rtp_multicast);
    xml_write_element(out, "udp_ttl", c.udp_ttl);
    xml_write_element(out, "udp_sock_buf_size", c.udp_sock_buf_size);
    xml_write_element(out, "rtsp_udp_sock_buf_size", c.rtsp_udp_sock_buf_size);
    xml_write_element(out, "srt_latency", c.srt_latency);
    xml_write_element(out, "srt_max_bandwidth", c.srt_max_bandwidth);
    xml_write_element(out, "edid_index", c.edid_index);
    xml_write_element(out, "mtu_size", c.mtu_size);
    xml_write_element(out, "kick_all", c.kick_all);
    xml_write_element(out, "color_gamut", c.color_gamut);
    xml_write_element(out, "sdr_hdr", c.sdr_hdr);
    xml_write_element(out, "pc_tv", c.pc_tv);
    // The login password is never disclosed.
    xml_write_element(out, "html_password", "");
    text(out, "hostname", c.hostname);
    text(out, "language", c.language);
}

// Writes the group's settings: the capture formats of both inputs, then GB28181. The index
// argument is ignored, since there is one group, and the input element is 0 whatever the caller
// passes.
void write_input_xml(std::ostream& out, unsigned) {
    const group_config& g = config_group(0);
    xml_write_element(out, "input", int32_t{0});
    xml_write_element(out, "ai_samplerate", g.ai_samplerate);
    // Pairs each capture block with its tag prefix, so one loop serves both inputs. The member is
    // a reference because the fields of a block cannot be copied; it reads the live store, not a
    // snapshot.
    const struct {
        const char* prefix;
        const capture_config& cap;
    } inputs[] = {{"vi_hdmi_", g.vi_hdmi}, {"vi_sdi_", g.vi_sdi}};
    for (const auto& in : inputs) {
        // Joins prefix and name, so "vi_sdi_" and "crop_x" give vi_sdi_crop_x. The joined string
        // is a temporary that lives until the end of the full expression, which keeps the c_str()
        // pointer valid during the call. Of the block's fields, only cap_fourcc is not passed
        // through here.
        auto el = [&](const char* name, const cfg_u32& v) {
            xml_write_element(out, (std::string(in.prefix) + name).c_str(), v);
        };
        el("cap_x", in.cap.cap_x);
        el("cap_y", in.cap.cap_y);
        el("cap_width", in.cap.cap_width);
        el("cap_height", in.cap.cap_height);
        el("cap_framerate", in.cap.cap_framerate);
        el("cap_interlaced", in.cap.cap_interlaced);
        el("rotate", in.cap.rotate);
        el("monochrome", in.cap.monochrome);
        el("flip_mirror", in.cap.flip_mirror);
        el("crop_enable", in.cap.crop_enable);
        el("crop_x", in.cap.crop_x);
        el("crop_y", in.cap.crop_y);
        el("crop_width", in.cap.crop_width);
        el("crop_height", in.cap.crop_height);
    }
    // These fields belong to the group and not to one input, so they are written once, after the
    // loop, and without a vi_ prefix.
    xml_write_element(out, "gb28181_enable", g.gb28181_enable);
    xml_write_element(out, "gb28181_local_port", g.gb28181_local_port);
    text(out, "gb28181_server_id", g.gb28181_server_id);
    text(out, "gb28181_server_field", g.gb28181_server_field);
    text(out, "gb28181_server_addr", g.gb28181_server_addr);
    xml_write_element(out, "gb28181_server_port", g.gb28181_server_port);
    text(out, "gb28181_user_id", g.gb28181_user_id);
    text(out, "gb28181_user_pwd", g.gb28181_user_pwd);
    xml_write_element(out, "gb28181_alive_time", g.gb28181_alive_time);
    xml_write_element(out, "gb28181_heartbeat_time", g.gb28181_heartbeat_time);
    xml_write_element(out, "gb28181_hbt_max_count", g.gb28181_hbt_max_count);
    xml_write_element(out, "gb28181_stream_id", g.gb28181_stream_id);
}

// Writes one stream's audio, encoder and delivery settings, together with the capture sizes of the
// inputs. The first index is ignored, as in write_input_xml.
void write_output_xml(std::ostream& out, unsigned, unsigned stream) {
    // Only 1 selects the sub stream; other values fall back to the main stream, which keeps the
    // index inside streams[2]. This differs from config_stream(), which takes the remainder: 3
    // gives stream 0 here but stream 1 there. The output element reports the stream chosen, not
    // the number asked for.
    int index = stream == 1 ? 1 : 0;
    const group_config& g = config_group(0);
    const stream_config& s = g.streams[index];
    xml_write_element(out, "input", int32_t{0});
    xml_write_element(out, "output", int32_t{index});
    xml_write_element(out, "aenc_input", s.aenc_input);
    xml_write_element(out, "aenc_samplerate", s.aenc_samplerate);
    xml_write_element(out, "aenc_samplerate_same_as_input", s.aenc_samplerate_same_as_input);
    xml_write_element(out, "aenc_bitrate", s.aenc_bitrate);
    xml_write_element(out, "aenc_codec", s.aenc_codec);
    xml_write_element(out, "analog_vol", s.analog_vol);
    xml_write_element(out, "digital_vol", s.digital_vol);
    xml_write_element(out, "denoise_enable", s.denoise_enable);
    xml_write_element(out, "denoise_db", s.denoise_db);
    xml_write_element(out, "agc_enable", s.agc_enable);
    xml_write_element(out, "agc_level", s.agc_level);
    xml_write_element(out, "rtsp_g711", s.rtsp_g711);
    xml_write_element(out, "rtsp_g711_8k", s.rtsp_g711_8k);
    xml_write_element(out, "rtsp_g711_mu", s.rtsp_g711_mu);
    xml_write_element(out, "audio_left_right", s.audio_left_right);
    xml_write_element(out, "pte_g711", s.pte_g711);
    // Derived by config_normalize and not set by the user, so after a change to stream or capture
    // values it is current only once that has run.
    xml_write_element(out, "venc_enable", s.venc_enable);
    xml_write_element(out, "venc_codec", s.venc_codec);
    // Fixed text, the same for both streams and not taken from a field. It lists names, whereas
    // venc_codec is a number, such as 96 for H.264 or 265 for H.265.
    xml_write_element(out, "venc_codec_supported", "H.265,H.264");
    xml_write_element(out, "venc_gop", s.venc_gop);
    xml_write_element(out, "venc_input", s.venc_input);
    // Both inputs' sizes are written, whichever of them venc_input selects.
    xml_write_element(out, "vi_hdmi_cap_width", g.vi_hdmi.cap_width);
    xml_write_element(out, "vi_hdmi_cap_height", g.vi_hdmi.cap_height);
    xml_write_element(out, "vi_sdi_cap_width", g.vi_sdi.cap_width);
    xml_write_element(out, "vi_sdi_cap_height", g.vi_sdi.cap_height);
    xml_write_element(out, "venc_width_height_same_as_input", s.venc_width_height_same_as_input);
    // The effective encoder size. The requested size, venc_prefer_width and venc_prefer_height, is
    // not part of this view.
    xml_write_element(out, "venc_width", s.venc_width);
    xml_write_element(out, "venc_height", s.venc_height);
    // Here both the request and the result are written. The request may be 0, 3000000 or 6000000,
    // which stand for following the input's rate, so the actual frames per second must be read
    // from venc_framerate.
    xml_write_element(out, "venc_prefer_framerate", s.venc_prefer_framerate);
    xml_write_element(out, "venc_framerate", s.venc_framerate);
    xml_write_element(out, "venc_profile", s.venc_profile);
    xml_write_element(out, "venc_fourcc", s.venc_fourcc);
    xml_write_element(out, "venc_max_qp", s.venc_max_qp);
    xml_write_element(out, "venc_min_qp", s.venc_min_qp);
    xml_write_element(out, "venc_rc_mode", s.venc_rc_mode);
    xml_write_element(out, "venc_bitrate", s.venc_bitrate);
    xml_write_element(out, "venc_cbr_stable", s.venc_cbr_stable);
    // The tag drops the venc_ prefix of its field, unlike its neighbours.
    xml_write_element(out, "ts_muxrate", s.venc_ts_muxrate);
    xml_write_element(out, "venc_crop_enable", s.venc_crop_enable);
    xml_write_element(out, "venc_crop_x", s.venc_crop_x);
    xml_write_element(out, "venc_crop_y", s.venc_crop_y);
    xml_write_element(out, "venc_crop_width", s.venc_crop_width);
    xml_write_element(out, "venc_crop_height", s.venc_crop_height);
    xml_write_element(out, "venc_csc_enable", s.venc_csc_enable);
    xml_write_element(out, "venc_csc_brightness", s.venc_csc_brightness);
    xml_write_element(out, "venc_csc_contrast", s.venc_csc_contrast);
    xml_write_element(out, "venc_csc_red_gain", s.venc_csc_red_gain);
    xml_write_element(out, "venc_csc_green_gain", s.venc_csc_green_gain);
    xml_write_element(out, "venc_csc_blue_gain", s.venc_csc_blue_gain);
    // The delivery settings from here on are written whether or not their enable is set, so a URI
    // or address being present does not mean that the output is running.
    xml_write_element(out, "http_private_enable", s.http_private_enable);
    text(out, "http_private_uri", s.http_private_uri);
    xml_write_element(out, "http_ts_enable", s.http_ts_enable);
    text(out, "http_ts_uri", s.http_ts_uri);
    xml_write_element(out, "ts_video_pid", s.ts_video_pid);
    xml_write_element(out, "ts_audio_pid", s.ts_audio_pid);
    xml_write_element(out, "http_jpg_enable", s.http_jpg_enable);
    text(out, "http_jpg_uri", s.http_jpg_uri);
    xml_write_element(out, "http_mjpg_enable", s.http_mjpg_enable);
    text(out, "http_mjpg_uri", s.http_mjpg_uri);
    xml_write_element(out, "http_hls_enable", s.http_hls_enable);
    text(out, "http_hls_uri", s.http_hls_uri);
    xml_write_element(out, "http_flv_enable", s.http_flv_enable);
    text(out, "http_flv_uri", s.http_flv_uri);
    // A mode rather than a switch: 0 is off, 1 is RTSP and 2 adds multicast delivery. The
    // multicast address and port are written in all three cases.
    xml_write_element(out, "rtsp_enable", s.rtsp_enable);
    text(out, "rtsp_uri", s.rtsp_uri);
    text(out, "rtsp_multicast_ip", s.rtsp_multicast_ip);
    xml_write_element(out, "rtsp_multicast_port", s.rtsp_multicast_port);
    xml_write_element(out, "rtmp_enable", s.rtmp_enable);
    text(out, "rtmp_uri", s.rtmp_uri);
    xml_write_element(out, "rtmp_publish_enable", s.rtmp_publish_enable);
    text(out, "rtmp_publish_uri", s.rtmp_publish_uri);
    xml_write_element(out, "multicast_enable", s.multicast_enable);
    text(out, "multicast_ip", s.multicast_ip);
    xml_write_element(out, "multicast_port", s.multicast_port);
    xml_write_element(out, "unicast_enable", s.unicast_enable);
    text(out, "unicast_ip", s.unicast_ip);
    xml_write_element(out, "unicast_port", s.unicast_port);
    xml_write_element(out, "srt_enable", s.srt_enable);
    xml_write_element(out, "srt_port", s.srt_port);
    xml_write_element(out, "srt_publish_enable", s.srt_publish_enable);
    text(out, "srt_publish_uri", s.srt_publish_uri);
    xml_write_element(out, "srt_key_enable", s.srt_key_enable);
    text(out, "srt_key", s.srt_key);
    xml_write_element(out, "hls_publish_enable", s.hls_publish_enable);
    text(out, "hls_publish_uri", s.hls_publish_uri);
    xml_write_element(out, "http_hls_fmp4_enable", s.http_hls_fmp4_enable);
    text(out, "http_hls_fmp4_uri", s.http_hls_fmp4_uri);
    xml_write_element(out, "http_fmp4_enable", s.http_fmp4_enable);
    text(out, "http_fmp4_uri", s.http_fmp4_uri);
    text(out, "sap_name", s.sap_name);
}

// Writes one OSD area of one stream, plus a preview address for the main stream. The first index
// is ignored.
void write_osd_xml(std::ostream& out, int, int stream, int area) {
    int s_index = stream == 1 ? 1 : 0;
    // An area outside 0 to 2 falls back to area 0, so -1 and 3 both show the first area and osd[3]
    // is never indexed past its end. The view holds no stream or area number, so a caller cannot
    // see from the output that a fallback took place.
    int a_index = area >= 0 && area <= 2 ? area : 0;
    const osd_config& o = config_stream(s_index).osd[a_index];
    xml_write_element(out, "enable", o.enable);
    xml_write_element(out, "type", o.type);
    xml_write_element(out, "x", o.x);
    xml_write_element(out, "y", o.y);
    xml_write_element(out, "alpha", o.alpha);
    xml_write_element(out, "font_size", o.font_size);
    xml_write_element(out, "color", o.color);
    xml_write_element(out, "bcolor", o.bcolor);
    text(out, "txt", o.txt);
    text(out, "bmp", o.bmp);
    const stream_config& main = config_stream(0);
    // The preview element exists only for the main stream and only while its MJPEG output is
    // enabled, so a reader must cope with its absence. Address and URI are joined with nothing
    // between them, so the URI has to bring its own leading slash.
    if (s_index == 0 && main.http_mjpg_enable)
        xml_write_element(out, "preview", "http://" + eth0_dhcp_address() + main.http_mjpg_uri.get());
}

// Writes further fields of system_config: transport stream, service, output, QP and serial
// settings. It takes no index because they apply to the whole unit.
void write_adv_xml(std::ostream& out) {
    const system_config& c = config_system();
    // Folds two settings into one value: 2 when field_to_frame is set, otherwise the stored
    // interlaced_only_bottom. With field_to_frame 1 and interlaced_only_bottom 0 the element reads
    // 2, while the store keeps 0. The load() is required: the wrapper and a plain number convert
    // into each other, so without it the conditional has no single type and does not compile.
    xml_write_element(out, "interlaced_only_bottom", c.field_to_frame ? 2u : c.interlaced_only_bottom.load());
    xml_write_element(out, "field_to_frame", c.field_to_frame);
    xml_write_element(out, "ts_muxer", c.ts_muxer);
    xml_write_element(out, "ts_once", c.ts_once);
    xml_write_element(out, "httpts_password_enable", c.httpts_password_enable);
    xml_write_element(out, "http_no_auth", c.http_no_auth);
    xml_write_element(out, "telnetd_enable", c.telnetd_enable);
    xml_write_element(out, "onvif_enable", c.onvif_enable);
    xml_write_element(out, "rtsp_default_stream", c.rtsp_default_stream);
    xml_write_element(out, "g4_dns_order", c.g4_dns_order);
    text(out, "ntp_server", c.ntp_server);
    xml_write_element(out, "ntp_enable", c.ntp_enable);
    xml_write_element(out, "time_zone", c.time_zone);
    xml_write_element(out, "hls_buffer_number", c.hls_buffer_number);
    xml_write_element(out, "hls_splitter_time", c.hls_splitter_time);
    xml_write_element(out, "ts_transport_stream_id", c.ts_transport_stream_id);
    xml_write_element(out, "ts_original_network_id", c.ts_original_network_id);
    xml_write_element(out, "ts_pmt_start_pid", c.ts_pmt_start_pid);
    xml_write_element(out, "ts_start_pid", c.ts_start_pid);
    xml_write_element(out, "ts_tables_version", c.ts_tables_version);
    xml_write_element(out, "ts_tdt_enable", c.ts_tdt_enable);
    xml_write_element(out, "ts_rc_mode", c.ts_rc_mode);
    xml_write_element(out, "ts_service_id", c.ts_service_id);
    xml_write_element(out, "ts_system_b", c.ts_system_b);
    text(out, "ts_service_name", c.ts_service_name);
    text(out, "ts_service_provider", c.ts_service_provider);
    xml_write_element(out, "vmix_compatible", c.vmix_compatible);
    xml_write_element(out, "audio_only", c.audio_only);
    xml_write_element(out, "video_only", c.video_only);
    xml_write_element(out, "av_sync_strategy", c.av_sync_strategy);
    xml_write_element(out, "vo_intf_sync", c.vo_intf_sync);
    xml_write_element(out, "hdmi_output_enable", c.hdmi_output_enable);
    xml_write_element(out, "analog_audio_output_enable", c.analog_audio_output_enable);
    xml_write_element(out, "sap_enable", c.sap_enable);
    xml_write_element(out, "sar_present", c.sar_present);
    xml_write_element(out, "sar_width", c.sar_width);
    xml_write_element(out, "sar_height", c.sar_height);
    xml_write_element(out, "auto_super_frame_reencode", c.auto_super_frame_reencode);
    xml_write_element(out, "slice_split_number", c.slice_split_number);
    xml_write_element(out, "file_split_time", c.file_split_time);
    // The unit-wide QP fields; the per-stream limits are venc_min_qp and venc_max_qp in
    // write_output_xml.
    xml_write_element(out, "min_qp", c.min_qp);
    xml_write_element(out, "max_qp", c.max_qp);
    xml_write_element(out, "i_qp", c.i_qp);
    xml_write_element(out, "p_qp", c.p_qp);
    xml_write_element(out, "schedule_restart_enable", c.schedule_restart_enable);
    // Written as the raw minute of the day, so 90 stands for 01:30.
    xml_write_element(out, "schedule_restart_time", c.schedule_restart_time);
    xml_write_element(out, "net_packet_drop_threshold", c.net_packet_drop_threshold);
    xml_write_element(out, "remserial_server_mode", c.remserial_server_mode);
    xml_write_element(out, "remserial_baudrate", c.remserial_baudrate);
    xml_write_element(out, "remserial_tcp_port", c.remserial_tcp_port);
    text(out, "remserial_remote_server", c.remserial_remote_server);
    xml_write_element(out, "frp_enable", c.frp_enable);
    text(out, "frp_server_addr", c.frp_server_addr);
    xml_write_element(out, "frp_server_port", c.frp_server_port);
    xml_write_element(out, "frp_remote_port", c.frp_remote_port);
    xml_write_element(out, "udp_private_package_size", c.udp_private_package_size);
    // Tags run from tty_cmd0 to tty_cmd19. An element is written for an empty list too, so the
    // number of elements stays at tty_cmd_count. get() copies the bytes under the text lock, and
    // the conversion to text works on that copy.
    for (int i = 0; i < tty_cmd_count; ++i)
        xml_write_element(out, ("tty_cmd" + std::to_string(i)).c_str(), bytes_to_csv(c.tty_cmd[i].get()));
}
