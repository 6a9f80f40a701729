// "/set_adv" and "/get_adv": interlace handling, HLS and transport-stream
// parameters, service switches, time zone and NTP, recording file length,
// the quantizer window, the serial bridge, frp and the scheduled restart.
#include <sstream>

#include "api/web_manager.h"
#include "api/web_params.h"
#include "api/web_text_rules.h"
#include "core/config_records.h"
#include "core/config_xml.h"
#include "device/serial_ports.h"
#include "device/time_clock.h"

using namespace web_params;

namespace {

constexpr size_t host_limit = 253;

// One value of interlaced_only_bottom sets both switches: 0 neither, 1 only
// bottom fields, 2 both; other values keep what was stored.
void field_rule(system_config& sys) {
    switch (sys.interlaced_only_bottom.load()) {
        case 2:
            sys.interlaced_only_bottom = 1;
            sys.field_to_frame = 1;
            break;
        case 1:
        case 0:
            sys.field_to_frame = 0;
            break;
        default:
            break;
    }
}

void interlace_and_ts(const request_params& p, system_config& sys) {
    uint_param(p, "interlaced_only_bottom", sys.interlaced_only_bottom, any);
    uint_param(p, "field_to_frame", sys.field_to_frame, any);
    // Has to follow both reads: the rule works on the stored interlaced_only_bottom and has the
    // last word on field_to_frame when that is 0, 1 or 2.
    field_rule(sys);
    uint32_t vga;
    // An action, not a setting: only a value of 1 calls the hook, and nothing is stored here.
    // `vga` has no initial value, so it may be read only after find_param_uint has returned true.
    if (find_param_uint(p, "vga_auto_adjust", vga) && vga == 1) tty_config_hook(1);
    // The last argument is the test a value has to pass, in<3, 20> being 3 to 20 with both ends
    // included; `any` leaves the judging to the key itself.
    uint_param(p, "hls_splitter_time", sys.hls_splitter_time, in<3, 20>);
    uint_param(p, "hls_buffer_number", sys.hls_buffer_number, in<3, 20>);
    uint_param(p, "ts_muxer", sys.ts_muxer, any);
    uint_param(p, "ts_once", sys.ts_once, any);  // the key maps it into 3..128
    uint_param(p, "ts_transport_stream_id", sys.ts_transport_stream_id, in<1, 65535>);
    uint_param(p, "ts_original_network_id", sys.ts_original_network_id, in<1, 65535>);
    uint_param(p, "ts_pmt_start_pid", sys.ts_pmt_start_pid, in<16, 7936>);
    uint_param(p, "ts_start_pid", sys.ts_start_pid, in<32, 3840>);
    // The version field of an MPEG-TS table is five bits wide, which gives 31 as the top.
    uint_param(p, "ts_tables_version", sys.ts_tables_version, in<0, 31>);
    uint_bool(p, "ts_tdt_enable", sys.ts_tdt_enable);
    uint_param(p, "ts_rc_mode", sys.ts_rc_mode, any);
    uint_param(p, "ts_service_id", sys.ts_service_id, in<1, 65535>);
    uint_param(p, "ts_system_b", sys.ts_system_b, any);
    text_param(p, "ts_service_name", sys.ts_service_name, web_name_limit, free_text);
    text_param(p, "ts_service_provider", sys.ts_service_provider, web_name_limit, free_text);
    uint_bool(p, "vmix_compatible", sys.vmix_compatible);
}

void media_and_services(const request_params& p, system_config& sys) {
    uint_bool(p, "audio_only", sys.audio_only);
    uint_bool(p, "video_only", sys.video_only);
    // Judged on the stored switches, not on the request alone: with audio_only already 1, a
    // request that carries just video_only=1 ends with both at 0. Both at 1 would ask for neither
    // sound nor picture.
    if (sys.audio_only == 1 && sys.video_only == 1) {
        sys.audio_only = 0;
        sys.video_only = 0;
    }
    uint_param(p, "av_sync_strategy", sys.av_sync_strategy, any);
    int_param(p, "vo_intf_sync", sys.vo_intf_sync, any);
    int_param(p, "hdmi_output_enable", sys.hdmi_output_enable, any);
    int_param(p, "analog_audio_output_enable", sys.analog_audio_output_enable, any);
    uint_bool(p, "httpts_password_enable", sys.httpts_password_enable);
    uint_bool(p, "http_no_auth", sys.http_no_auth);
    uint_bool(p, "onvif_enable", sys.onvif_enable);
    uint_bool(p, "telnetd_enable", sys.telnetd_enable);
    uint_param(p, "rtsp_default_stream", sys.rtsp_default_stream, any);
    uint_param(p, "g4_dns_order", sys.g4_dns_order, any);
}

void time_settings(const request_params& p, system_config& sys) {
    // The zone is applied only when signed_range reports true, so a request without time_zone does
    // not touch it.
    if (signed_range(p, "time_zone", sys.time_zone, -12, 12)) apply_time_zone();
    std::string server;
    // The server comes before ntp_enable because the switch below depends on whether a server is
    // stored.
    if (find_param(p, "ntp_server", server)) {
        // A server of "0" is the request's way of asking for none.
        if (server == "0") server.clear();
        // The key's host rule: never an option of ntpd.
        if (text_acceptable("ntp_server", server, host_limit, free_text) && !sys.ntp_server.set(server))
            refused("ntp_server");
    }
    uint32_t ntp;
    if (find_param_uint(p, "ntp_enable", ntp)) {
        if (ntp == 1) {
            // Asking for 1 while no server is stored saves 0 instead; restart_ntpd is called in
            // both cases.
            sys.ntp_enable = sys.ntp_server.empty() ? 0 : 1;
            restart_ntpd();
        } else {
            sys.ntp_enable = 0;
        }
    }
}

// min_qp 1..35 and max_qp above it, at most 50. A min_qp that would not stay
// below the max_qp this request leaves is refused, so the saved window is
// never inverted.
void qp_window(const request_params& p, system_config& sys) {
    uint32_t min_qp, max_qp;
    // Looked up before min_qp, because the limit for min_qp depends on whether the same request
    // brings a new max_qp.
    bool max_sent = find_param_uint(p, "max_qp", max_qp);
    if (find_param_uint(p, "min_qp", min_qp)) {
        // A max_qp above 50 is refused further down, so the stored one counts instead. With 20..40
        // stored, min_qp=30 and max_qp=25 give a max_left of 25: min_qp is refused, then 25 passes
        // against the stored 20, and the window becomes 20..25.
        uint32_t max_left = max_sent && max_qp <= 50 ? max_qp : sys.max_qp.load();
        // `set` stands last in the chain, so it runs only for a value that has passed the other
        // tests.
        if (!(in<1, 35>(min_qp) && min_qp < max_left && sys.min_qp.set(min_qp))) refused("min_qp");
    }
    if (max_sent && !(max_qp > sys.min_qp && max_qp <= 50 && sys.max_qp.set(max_qp))) refused("max_qp");
}

void other_settings(const request_params& p, system_config& sys) {
    uint_param(p, "sap_enable", sys.sap_enable, any);  // the key keeps 1, anything else is 0
    uint_param(p, "sar_present", sys.sar_present, any);
    uint_param(p, "sar_width", sys.sar_width, any);
    uint_param(p, "sar_height", sys.sar_height, any);
    uint_param(p, "auto_super_frame_reencode", sys.auto_super_frame_reencode, any);
    uint_param(p, "slice_split_number", sys.slice_split_number, any);
    uint_param(p, "file_split_time", sys.file_split_time, any);  // the key wants 60 or more
    qp_window(p, sys);
    // The key wants 1..65483: a chunk and its 24-byte header fit one datagram.
    uint_param(p, "udp_private_package_size", sys.udp_private_package_size, any);
    int_param(p, "remserial_server_mode", sys.remserial_server_mode, any);
    uint_param(p, "remserial_baudrate", sys.remserial_baudrate, any);
    uint_param(p, "remserial_tcp_port", sys.remserial_tcp_port, any);
    text_param(p, "remserial_remote_server", sys.remserial_remote_server, host_limit, free_text);
    uint_bool(p, "frp_enable", sys.frp_enable);
    text_param(p, "frp_server_addr", sys.frp_server_addr, host_limit, free_text);
    uint_param(p, "frp_server_port", sys.frp_server_port, any);
    uint_param(p, "frp_remote_port", sys.frp_remote_port, any);
    uint_bool(p, "schedule_restart_enable", sys.schedule_restart_enable);
    uint_param(p, "schedule_restart_time", sys.schedule_restart_time, in<0, 1439>);
    uint_param(p, "net_packet_drop_threshold", sys.net_packet_drop_threshold, in<50, 50000>);
}

}  // namespace

// Applies the four groups of settings to the live configuration and saves once at the end. A
// refused value does not stop the rest, and the reply is "succeed" all the same, so a client has
// to read "/get_adv" to learn what was stored.
bool web_manager::set_adv(const std::string&, request_params params, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, uint32_t) {
    system_config& sys = config_system();
    interlace_and_ts(params, sys);
    media_and_services(params, sys);
    time_settings(params, sys);
    other_settings(params, sys);
    reply.first = "text/html";
    reply.second = "succeed";
    config_save();
    return true;
}

// Builds the document in memory first, because the reply takes the finished text. The request's
// parameters are not looked at.
bool web_manager::get_adv(const std::string&, request_params, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, uint32_t) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        << "<adv>\r\n";
    write_adv_xml(out);
    out << "</adv>\r\n";
    reply.first = "text/xml";
    reply.second = out.str();
    return true;
}
