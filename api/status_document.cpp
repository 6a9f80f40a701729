/*
 * Writes the device status to a stream as a run of XML elements, combining stored settings with
 * live figures asked of a status_sources object. build_status_xml writes the general lines first,
 * then the disk, network, modem and Wi-Fi blocks, and last the "vi" block with two inputs and two
 * streams. It adds no root element or XML declaration around them. Optional parts are left out
 * rather than written empty, so a reader must expect missing elements. Settings are loaded one by
 * one during the writing, so a change made meanwhile can show in one part and not in another.
 */
#include "api/status_document.h"

#include <string>

#include "core/config_records.h"
#include "core/xml_writer.h"
#include "media/encoder_settings.h"
#include "net/tcp_counters.h"

namespace {

constexpr uint32_t fourcc_nv12 = 842094158;

// The name is written unescaped, and each opened block needs a close_block with the same name,
// since nothing tracks the nesting.
void open_block(std::ostream& out, const char* name) { out << '<' << name << ">\r\n"; }
void close_block(std::ostream& out, const char* name) { out << "</" << name << ">\r\n"; }

// Drops every CR and LF, not only those at the end, because a line break inside the host would
// split the URLs built from it.
std::string without_line_breaks(std::string text) {
    std::string out;
    for (char c : text)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

// The wired address every URL names: the `ip` setting, or the DHCP lease
// address while DHCP is on and a lease was written.
std::string status_host(const status_sources& src) {
    const system_config& sys = config_system();
    if (sys.dhcp_enable) {
        std::string lease = without_line_breaks(src.read_file("/tmpbox/eth0_dhcp_ip"));
        // A text of line breaks only counts as no lease, so the URLs fall back to the `ip` setting
        // instead of naming an empty host.
        if (!lease.empty()) return lease;
    }
    return sys.ip.get();
}

void disk_block(std::ostream& out, const std::string& host, const status_sources& src) {
    const system_config& sys = config_system();
    open_block(out, "disk");
    xml_write_element(out, "exist", sys.exist.load());
    xml_write_element(out, "unformat", sys.unformat.load());
    // Without a disk the block holds only "exist" and "unformat", and the sizes are not asked for.
    if (sys.exist) {
        xml_write_element(out, "full", sys.full.load());
        xml_write_element(out, "slow", sys.slow.load());
        xml_write_element(out, "totalspace", src.disk_total_mb());
        xml_write_element(out, "freespace", src.disk_free_mb());
        xml_write_element(out, "disk_mount", sys.disk_mount.load());
        xml_write_element(out, "is_usb", sys.is_usb.load());
        xml_write_element(out, "record", sys.record.load());
        xml_write_element(out, "recording", sys.recording.load());
        xml_write_element(out, "samba_server", "\\\\" + host + "\\encoder\\");
    }
    close_block(out, "disk");
}

void dhcp_block(std::ostream& out, const status_sources& src) {
    const system_config& sys = config_system();
    open_block(out, "lan_dhcp");
    xml_write_element(out, "enable", sys.dhcp_enable.load());
    if (sys.dhcp_enable) {
        // The lease texts are handed on as read; only the host used in the URLs has its line
        // breaks removed.
        xml_write_element(out, "ip", src.read_file("/tmpbox/eth0_dhcp_ip"));
        xml_write_element(out, "mask", src.read_file("/tmpbox/eth0_dhcp_mask"));
        xml_write_element(out, "route", src.read_file("/tmpbox/eth0_dhcp_route"));
    }
    close_block(out, "lan_dhcp");
}

void modem_block(std::ostream& out, const status_sources& src) {
    const system_config& sys = config_system();
    open_block(out, "g4");
    xml_write_element(out, "dev_exist", sys.g4_dev_exist.load());
    // Depends on the device being present, not on it being enabled: a disabled modem is still
    // queried and reported, with "enable" telling the difference.
    if (sys.g4_dev_exist) {
        // The modem's figures are gathered before its lines are written.
        modem_state modem;
        src.modem_status(modem);
        std::string imei = src.modem_imei();
        // Start at 0, so the lines below have a defined value even where the call sets nothing.
        uint32_t in_kb = 0, out_kb = 0;
        src.modem_traffic(in_kb, out_kb);
        std::string address = src.modem_address();
        std::string gateway = src.modem_gateway();
        xml_write_element(out, "enable", sys.g4_enable.load());
        xml_write_element(out, "imei", imei);
        xml_write_element(out, "mode", modem.mode);
        xml_write_element(out, "strength", modem.signal);
        xml_write_element(out, "status", modem.ndis_state);
        xml_write_element(out, "cme_err", modem.cme_error);
        xml_write_element(out, "online_time", modem.online_seconds);
        xml_write_element(out, "in_kbyte", in_kb);
        xml_write_element(out, "out_kbyte", out_kb);
        xml_write_element(out, "gateway", gateway);
        xml_write_element(out, "ip", address);
    }
    close_block(out, "g4");
}

void wifi_block(std::ostream& out, const status_sources& src) {
    const system_config& sys = config_system();
    open_block(out, "wifi");
    xml_write_element(out, "dev_exist", sys.wifi_dev_exist.load());
    if (sys.wifi_dev_exist) {
        xml_write_element(out, "enable", sys.wifi_enable.load());
        xml_write_element(out, "mac", sys.wifi_mac.get());
        xml_write_element(out, "ap_mode", sys.wifi_ap_mode.load());
        // Both branches write "ssid" and "ip", but from different places: as an access point the
        // device reports its own settings, as a station it reports the live state of its
        // connection. A reader needs "ap_mode" to tell which is meant.
        if (sys.wifi_ap_mode) {
            xml_write_element(out, "hw_mode", sys.wifi_hostap_hw_mode.get());
            xml_write_element(out, "ssid", sys.wifi_hostap_essid.get());
            xml_write_element(out, "ip", sys.wifi_ap_mode_ip.get());
        } else {
            wifi_station_state w;
            src.wifi_status(w);
            xml_write_element(out, "state", w.state);
            xml_write_element(out, "ssid", w.ssid);
            xml_write_element(out, "ip", w.ip);
            xml_write_element(out, "freq", w.freq);
            xml_write_element(out, "level", w.level);
            xml_write_element(out, "generation", w.generation);
            xml_write_element(out, "ieee80211ac", w.ieee80211ac);
        }
    }
    close_block(out, "wifi");
}

// An interlaced input reports its field height; the document shows the frame.
uint32_t frame_height(const capture_config& cap) {
    uint32_t height = cap.cap_height.load();
    return cap.cap_interlaced ? height * 2 : height;
}

// Leaves the block open on purpose: the caller adds the lines particular to that input and must
// then call close_block with the same name.
void input_block(std::ostream& out, const char* name, const cfg_u32& locked, const capture_config& cap) {
    open_block(out, name);
    xml_write_element(out, "locked", locked.load());
    xml_write_element(out, "width", cap.cap_width.load());
    xml_write_element(out, "height", frame_height(cap));
    xml_write_element(out, "framerate", cap.cap_framerate.load());
    xml_write_element(out, "interlaced", cap.cap_interlaced.load());
}

const char* multicast_scheme(uint32_t rtp_multicast) {
    if (rtp_multicast == 0) return "udp://@";
    if (rtp_multicast == 1) return "rtp://@";
    // Every value other than 0 and 1 ends here.
    return "ptl://@";
}

// `s` serves both as the id in the document and as the index into the group's streams, so it must
// be a valid index; the caller passes 0 and 1.
void stream_block(std::ostream& out, int s, const std::string& host, const status_sources& src) {
    const stream_config& st = config_group(0).streams[s];
    // Written by hand because open_block takes no attributes; close_block at the end of the
    // function supplies the matching end tag.
    out << "<venc id='" << s << "'>\r\n";
    // This line and the three after it are constants, not measurements.
    xml_write_element(out, "left_pics", 0);
    xml_write_element(out, "left_stream_bytes", 0);
    xml_write_element(out, "left_stream_frames", 0);
    xml_write_element(out, "packs", 0);
    xml_write_element(out, "enable", st.venc_enable.load());
    xml_write_element(out, "input", st.venc_input.load());
    // Defaults for a call that sets nothing: the stream then shows a rate of 0 and not stable.
    uint32_t fps100 = 0;
    int stable = 0;
    src.pts_status(s, fps100, stable);
    xml_write_element(out, "enc_fps", fps100);
    xml_write_element(out, "enc_fps_stable", static_cast<int32_t>(stable));
    // Shifting by 7 divides by 128, which is times 8 and over 1024, so a count of bytes becomes
    // units of 1024 bits: 512000 gives 4000.
    xml_write_element(out, "enc_kbps", src.video_bitrate(s) >> 7);
    xml_write_element(out, "no_use", st.no_use.load());
    xml_write_element(out, "codec", st.venc_codec.load());
    xml_write_element(out, "codec_string", profile_description(st));
    xml_write_element(out, "width", st.venc_width.load());
    xml_write_element(out, "height", st.venc_height.load());
    xml_write_element(out, "framerate", st.venc_framerate.load());
    // Read once into a local so that the test and the output use the same value. A mux rate other
    // than 0 takes the place of the encoder's bitrate: 6000 and 4000 show 6000, 0 and 4000 show
    // 4000.
    uint32_t muxrate = st.venc_ts_muxrate;
    xml_write_element(out, "bitrate", muxrate != 0 ? muxrate : st.venc_bitrate.load());
    xml_write_element(out, "h5_player", static_cast<int32_t>(st.venc_fourcc == fourcc_nv12 ? 1 : 0));

    const std::string http = "http://" + host;
    if (st.http_ts_enable) xml_write_element(out, "ts_url0", http + st.http_ts_uri.get());
    if (st.http_jpg_enable) xml_write_element(out, "jpg_url0", http + st.http_jpg_uri.get());
    if (st.http_mjpg_enable) xml_write_element(out, "mjpg_url0", http + st.http_mjpg_uri.get());
    if (st.http_hls_enable) xml_write_element(out, "hls_url0", http + st.http_hls_uri.get());
    if (st.http_flv_enable) xml_write_element(out, "flv_url0", http + st.http_flv_uri.get());
    if (st.rtsp_enable) xml_write_element(out, "rtsp_url0", "rtsp://" + host + st.rtsp_uri.get());
    if (st.rtmp_enable) xml_write_element(out, "rtmp_url0", "rtmp://" + host + "/live" + st.rtmp_uri.get());
    // Publishing has its own switch, independent of rtmp_enable. Its target is written as stored,
    // without this device's host, and is followed by the live status of that stream.
    if (st.rtmp_publish_enable) {
        xml_write_element(out, "rtmp_publish_url", st.rtmp_publish_uri.get());
        xml_write_element(out, "rtmp_status", static_cast<int32_t>(src.rtmp_status(s)));
    }
    if (st.multicast_enable)
        xml_write_element(out, "multicast_url0", multicast_scheme(config_system().rtp_multicast) +
                                                     st.multicast_ip.get() + ":" +
                                                     std::to_string(st.multicast_port.load()));
    // This URL has no path, so only the port tells one stream from another.
    if (st.srt_enable) xml_write_element(out, "srt_url0", "srt://" + host + ":" + std::to_string(st.srt_port.load()));
    if (st.srt_publish_enable) {
        xml_write_element(out, "srt_publish_url0", st.srt_publish_uri.get());
        xml_write_element(out, "srt_publish_status", static_cast<int32_t>(src.srt_status(s)));
    }
    if (st.hls_publish_enable) {
        xml_write_element(out, "hls_publish_url0", st.hls_publish_uri.get());
        xml_write_element(out, "hls_publish_status", src.hls_publish_status(s));
    }
    if (st.http_hls_fmp4_enable) xml_write_element(out, "hls_fmp4_url0", http + st.http_hls_fmp4_uri.get());
    if (st.http_fmp4_enable) xml_write_element(out, "fmp4_url0", http + st.http_fmp4_uri.get());
    close_block(out, "venc");
}

}  // namespace

// Live figures come through `src`, so a caller can supply its own source. The settings and the TCP
// counters do not pass through it and are read from the process itself.
void build_status_xml(std::ostream& out, const status_sources& src) {
    group_config& group = config_group(0);
    std::string runtime = src.runtime();
    std::string systime = src.systime();
    std::string buildtime = src.buildtime();

    out << "<version>1.07</version>\r\n";
    xml_write_element(out, "runtime", runtime);
    xml_write_element(out, "systime", systime);
    xml_write_element(out, "buildtime", buildtime);
    xml_write_element(out, "cpuinfo", "Xilinx ZU4EV");
    xml_write_element(out, "vga_input", 0);
    xml_write_element(out, "cpuusage", static_cast<int32_t>(src.cpu_usage()));
    xml_write_element(out, "cpu_junction_temperature_ps1", static_cast<int32_t>(src.ps_temperature()));
    xml_write_element(out, "cpu_junction_temperature_ps2", static_cast<int32_t>(src.remote_temperature()));
    xml_write_element(out, "cpu_junction_temperature_pl", static_cast<int32_t>(src.pl_temperature()));
    // Both are passed by reference and start at 0, which is what the document shows if meminfo
    // leaves them unset.
    uint32_t free_kb = 0, total_kb = 0;
    src.meminfo(free_kb, total_kb);
    xml_write_element(out, "memoryfree", static_cast<int32_t>(free_kb));
    xml_write_element(out, "memorytotal", static_cast<int32_t>(total_kb));
    xml_write_element(out, "codec_usage", 0);
    // Determined once, so that the disk share and the stream URLs of one document name the same
    // address even if the lease changes during the writing.
    const std::string host = status_host(src);

    disk_block(out, host, src);
    xml_write_element(out, "net_status", static_cast<int32_t>(src.ping_status()));
    xml_write_element(out, "net_packet_sent", tcp_sent_count());
    xml_write_element(out, "net_packet_dropped", tcp_dropped_count());
    dhcp_block(out, src);
    modem_block(out, src);
    wifi_block(out, src);

    out << "<vi id='0'>\r\n";
    // The block is still open after this call, which places "samplerate" inside "hdmi"; the "sdi"
    // block works the same way.
    input_block(out, "hdmi", group.hdmi_locked, group.vi_hdmi);
    xml_write_element(out, "samplerate", group.ai_samplerate.load());
    close_block(out, "hdmi");
    input_block(out, "sdi", group.sdi_locked, group.vi_sdi);
    // A constant for this input, whereas the HDMI rate above comes from the group's settings.
    xml_write_element(out, "samplerate", 48000);
    xml_write_element(out, "crc_error", static_cast<int32_t>(src.sdi_crc_errors()));
    close_block(out, "sdi");
    // The streams are nested inside "vi", so its end tag may follow only after this loop.
    for (int s = 0; s < 2; ++s) stream_block(out, s, host, src);
    close_block(out, "vi");
}

// The pointer is dereferenced without a test, so a source must be in place before this overload is
// called.
void build_status_xml(std::ostream& out) { build_status_xml(out, *current_status_sources()); }
