// "/set_sys", "/get_sys" and "/get_wifi": service ports, transport options,
// the web password, the wired network, the 4G modem's dial-up values and the
// Wi-Fi access point and station profiles.
#include <sstream>

#include "api/web_manager.h"
#include "api/web_params.h"
#include "api/web_text_rules.h"
#include "core/config_checks.h"
#include "core/config_records.h"
#include "core/config_xml.h"
#include "device/shell_commands.h"
#include "device/wifi.h"

using namespace web_params;

namespace {

// Adapts check_ipv4 to the rule form that text_param takes. The reference is not const, so the
// rule works on the text itself before it is stored.
bool ipv4(std::string& v) { return check_ipv4(v); }
bool mac(std::string& v) { return check_mac(v); }

// Texts stored as sent, except that "0" empties the setting.
bool zero_empties(const request_params& p, const char* name, cfg_text& field) {
    // The "0" is turned into an empty text before the length and content check, so the check sees
    // what will really be stored. The result is true only when the field took the value; an absent
    // parameter gives false and leaves the field alone.
    std::string v;
    if (!find_param(p, name, v)) return false;
    if (v == "0") v.clear();
    if (!text_acceptable(name, v, web_name_limit, free_text)) return false;
    if (field.set(v)) return true;
    refused(name);
    return false;
}

// Each row stands alone: results are ignored, so a refused value does not hold back the rows after
// it. Ports are held to 1 through 65500, so http_port=0 or http_port=65535 leaves the stored port
// as it was.
void service_settings(const request_params& p, system_config& sys) {
    text_param(p, "dns0", sys.dns0, web_name_limit, ipv4);
    text_param(p, "dns1", sys.dns1, web_name_limit, ipv4);
    uint_param(p, "http_port", sys.http_port, in<1, 65500>);
    uint_param(p, "rtsp_port", sys.rtsp_port, in<1, 65500>);
    uint_bool(p, "ts_over_rtsp", sys.ts_over_rtsp);
    uint_param(p, "rtp_multicast", sys.rtp_multicast, any);
    // The keys map 0 and too large values onto usable ones.
    uint_param(p, "udp_ttl", sys.udp_ttl, any);
    uint_param(p, "udp_sock_buf_size", sys.udp_sock_buf_size, any);
    uint_param(p, "rtsp_udp_sock_buf_size", sys.rtsp_udp_sock_buf_size, any);
    uint_param(p, "srt_latency", sys.srt_latency, any);
    uint_param(p, "srt_max_bandwidth", sys.srt_max_bandwidth, any);
    uint_bool(p, "debug_off_stream", sys.debug_off_stream);
    uint_param(p, "edid_index", sys.edid_index, any);
    uint_param(p, "mtu_size", sys.mtu_size, any);
    uint_param(p, "kick_all", sys.kick_all, any);
    uint_param(p, "color_gamut", sys.color_gamut, any);
    uint_param(p, "sdr_hdr", sys.sdr_hdr, any);
    uint_param(p, "pc_tv", sys.pc_tv, any);
}

// False when a change was asked for and not made.
bool password_change(const request_params& p, system_config& sys) {
    // Both parameters must be present to count as a request for a change. With one or none of them
    // the result is true, so a plain settings form still gets "succeed". The old password is
    // compared before the new one is checked, and a failure at either step leaves the stored
    // password in place.
    std::string old_password, new_password;
    if (!find_param(p, "old_password", old_password) || !find_param(p, "html_password", new_password)) return true;
    if (old_password != sys.html_password.get()) return false;
    if (!text_acceptable("html_password", new_password, web_name_limit, free_text)) return false;
    if (sys.html_password.set(new_password)) return true;
    refused("html_password");
    return false;
}

// Runs whatever password_change returned, so a reply of "failed" does not mean that these values
// were left out.
void network_settings(const request_params& p, system_config& sys) {
    text_param(p, "language", sys.language, web_name_limit, free_text);
    text_param(p, "hostname", sys.hostname, web_name_limit, free_text);
    text_param(p, "ip", sys.ip, web_name_limit, ipv4);
    text_param(p, "netmask", sys.netmask, web_name_limit, ipv4);
    text_param(p, "gateway", sys.gateway, web_name_limit, ipv4);
    text_param(p, "mac", sys.mac, web_name_limit, mac);
    uint_bool(p, "dhcp_enable", sys.dhcp_enable);
    text_param(p, "additional_ip", sys.additional_ip, web_name_limit, ipv4);
    text_param(p, "additional_mask", sys.additional_mask, web_name_limit, ipv4);
    uint_bool(p, "additional_enable", sys.additional_enable);
}

// The user name must be stored before the password is looked at, because the test below reads the
// stored name, not the request. For example, g4_username=0 empties the name, and the password is
// then emptied even if g4_password came in the same request. When the request has no g4_username,
// the name stored earlier decides.
void modem_settings(const request_params& p, system_config& sys) {
    uint_bool(p, "g4_enable", sys.g4_enable);
    zero_empties(p, "g4_apn", sys.g4_apn);
    zero_empties(p, "g4_username", sys.g4_username);
    // A password without a user name means nothing to the modem.
    if (sys.g4_username.empty())
        sys.g4_password.assign("");
    else
        text_param(p, "g4_password", sys.g4_password, web_name_limit, free_text);
    uint_param(p, "g4_auth_type", sys.g4_auth_type, any);
}

// Rows that restart Wi-Fi when they change a value.
struct change_mark {
    // Once true it stays true, so one object can collect the result of many rows.
    bool set = false;

    // The store call stands first in the condition because it must run even when counts is false;
    // with counts in front, the values of profiles 1 and 2 would never be stored. The field passed
    // in must be the one that store writes. Sending channel 6 while 6 is stored leaves the mark
    // unset, since before and after are equal.
    template <typename Store>
    void number(cfg_u32& field, bool counts, Store store) {
        // Read before store runs, as the old value is gone afterwards.
        uint32_t before = field.load();
        if (store() && counts && field.load() != before) set = true;
    }
    // The same rule as for numbers, with a copy of the old text taken for the comparison.
    template <typename Store>
    void text(cfg_text& field, bool counts, Store store) {
        std::string before = field.get();
        if (store() && counts && field.get() != before) set = true;
    }
};

// True when a value of the access point or of station profile 0 changed.
bool wifi_settings(const request_params& p, system_config& sys) {
    // One mark is shared by the access point rows and the profile rows, so a single changed value
    // anywhere is enough for a restart.
    change_mark mark;
    mark.number(sys.wifi_enable, true, [&] { return uint_bool(p, "wifi_enable", sys.wifi_enable); });
    mark.number(sys.wifi_ap_mode, true, [&] { return uint_bool(p, "wifi_ap_mode", sys.wifi_ap_mode); });
    mark.text(sys.wifi_hostap_hw_mode, true,
              [&] { return text_param(p, "wifi_hostap_hw_mode", sys.wifi_hostap_hw_mode, web_name_limit, free_text); });
    mark.text(sys.wifi_hostap_essid, true,
              [&] { return text_param(p, "wifi_hostap_essid", sys.wifi_hostap_essid, web_name_limit, free_text); });
    mark.text(sys.wifi_hostap_psk, true,
              [&] { return text_param(p, "wifi_hostap_psk", sys.wifi_hostap_psk, web_name_limit, free_text); });
    mark.number(sys.wifi_hostap_channel, true,
                [&] { return uint_param(p, "wifi_hostap_channel", sys.wifi_hostap_channel, in<1, 161>); });

    // The index is held to 0 through 2 before it is used on the profile array. Anything else falls
    // back to profile 0: wifi_index=5 edits profile 0, and a change there counts towards the
    // restart.
    int32_t k = 0;
    find_param_int(p, "wifi_index", k);
    if (k < 0 || k > 2) k = 0;
    wifi_profile& ap = sys.profiles[k];
    // Only profile 0 is running; the others are read at the next Wi-Fi start.
    const bool counts = k == 0;
    mark.text(ap.ip, counts, [&] { return text_param(p, "wifi_ip", ap.ip, web_name_limit, ipv4); });
    mark.text(ap.netmask, counts, [&] { return text_param(p, "wifi_netmask", ap.netmask, web_name_limit, ipv4); });
    mark.text(ap.gateway, counts, [&] { return text_param(p, "wifi_gateway", ap.gateway, web_name_limit, ipv4); });
    mark.number(ap.dhcp_enable, counts, [&] { return uint_bool(p, "wifi_dhcp_enable", ap.dhcp_enable); });
    mark.text(ap.bssid, counts, [&] { return text_param(p, "wifi_bssid", ap.bssid, web_name_limit, mac); });
    // Read here only to learn whether a network name was sent; text_param below fetches and checks
    // the value again. Name and password belong together: a name sent without wifi_psk empties the
    // stored password, so the old one is not kept for a different network.
    std::string essid;
    if (find_param(p, "wifi_essid", essid)) {
        mark.text(ap.essid, counts, [&] { return text_param(p, "wifi_essid", ap.essid, web_name_limit, free_text); });
        std::string psk;
        if (find_param(p, "wifi_psk", psk))
            mark.text(ap.psk, counts, [&] { return text_param(p, "wifi_psk", ap.psk, web_name_limit, free_text); });
        else
            ap.psk.assign("");
    } else if (k != 0) {
        // Profiles 1 and 2 without a network name leave the station list.
        ap.essid.assign("");
        // The password goes with the name. Profile 0 does not come through this branch, so a
        // request without wifi_essid leaves its name and password as they are.
        ap.psk.assign("");
    }
    return mark.set;
}

}  // namespace

// Stores the groups one after another in the shared configuration and saves once at the end, on
// either way out. The reply text reports the password change alone; values refused in other rows
// do not show in it. Modem and Wi-Fi parameters are passed over when the device is not present.
bool web_manager::set_sys(const std::string&, request_params params, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, uint32_t) {
    system_config& sys = config_system();
    service_settings(params, sys);
    reply.first = "text/html";
    reply.second = password_change(params, sys) ? "succeed" : "failed";
    network_settings(params, sys);
    if (sys.g4_dev_exist) modem_settings(params, sys);
    if (!sys.wifi_dev_exist) {
        config_save();
        return true;
    }
    // Must come before the save, so that the Wi-Fi values are part of what is written.
    bool restart_wifi = wifi_settings(params, sys);
    config_save();
    // Stopping and starting only on a real change keeps Wi-Fi clients connected when a form is
    // sent again with the same values. The stop comes first so that the services come up again
    // with the new settings.
    if (restart_wifi) {
        stop_wifi_services();
        start_wifi();
    }
    return true;
}

// write_sys_xml supplies only the content; the XML declaration and the enclosing sys element are
// added here, so the two must stay matched.
bool web_manager::get_sys(const std::string&, request_params, http_reply& reply, const std::string&,
                          const std::string&, uint64_t, int, uint32_t) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        << "<sys>\r\n";
    write_sys_xml(out);
    out << "</sys>\r\n";
    reply.first = "text/xml";
    reply.second = out.str();
    return true;
}

// Besides returning the scan, each request resets the route check counter, so this read has a side
// effect and cannot be replaced by a cached answer.
bool web_manager::get_wifi(const std::string&, request_params, http_reply& reply, const std::string&,
                           const std::string&, uint64_t, int, uint32_t) {
    reply.first = "text/xml";
    reply.second = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + write_wifi_scan_xml();
    reset_route_check_counter();
    return true;
}
