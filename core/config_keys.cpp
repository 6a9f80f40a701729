/*
 * Turns the records of the configuration store into one ordered table of named settings and routes
 * reads and writes through it. build_keys lists each key with its scope, its check and a function
 * that finds the field for an index. config_for_each_key expands the table into full names such as
 * "g0_s1_osd2_txt", and two maps built from that walk find a key by full name or by field address.
 * Storing parses the text, runs the key's check if it has one and writes the field;
 * config_value_text goes the other way.
 */
#include "core/config_keys.h"

#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <unordered_map>

#include "core/config_records.h"

namespace {

using field_fn = void* (*)(const config_index&);

// F is the declared type of the record member, handed in by the macros below, and it alone decides
// between u32 and i32. The store functions cast the untyped field pointer by that type, so the
// table cannot disagree with the record. Removing the reference lets a reference member be listed
// like a plain one.
template <typename F>
config_key number_key(const char* name, config_scope scope, field_fn field, config_number_check check) {
    using T = std::remove_reference_t<F>;
    // Without this a text or bytes field listed as a number would be labelled i32 and later
    // written through the wrong pointer type.
    static_assert(std::is_same<T, cfg_u32>::value || std::is_same<T, cfg_i32>::value, "number key on a non-number field");
    return {name, scope, std::is_same<T, cfg_u32>::value ? config_type::u32 : config_type::i32, field, check, nullptr,
            false};
}

template <typename F>
config_key text_key(const char* name, config_scope scope, field_fn field, config_text_check check) {
    static_assert(std::is_same<std::remove_reference_t<F>, cfg_text>::value, "text key on a non-text field");
    return {name, scope, config_type::text, field, nullptr, check, false};
}

// Numbers and texts of each record; the field type picks the key type.
#define SYS_N(n, c) number_key<decltype(system_config::n)>(#n, config_scope::system, [](const config_index&) -> void* { return &config_system().n; }, c)
// #n makes the key's name from the member's name, so renaming a record member also renames the
// setting in saved files. The lambda captures nothing, which is what lets it convert to the plain
// function pointer field_fn.
#define SYS_T(n, c) text_key<decltype(system_config::n)>(#n, config_scope::system, [](const config_index&) -> void* { return &config_system().n; }, c)
// The index goes straight into the array, so a caller must pass an item that config_for_each_key
// or config_find_key produced, 0 to 2 for profiles. The index macros below rely on the same rule.
#define AP_N(n, c) number_key<decltype(wifi_profile::n)>(#n, config_scope::profile, [](const config_index& i) -> void* { return &config_system().profiles[i.item].n; }, c)
#define AP_T(n, c) text_key<decltype(wifi_profile::n)>(#n, config_scope::profile, [](const config_index& i) -> void* { return &config_system().profiles[i.item].n; }, c)
#define GRP_N(n, c) number_key<decltype(group_config::n)>(#n, config_scope::group, [](const config_index& i) -> void* { return &config_group(i.group).n; }, c)
#define GRP_T(n, c) text_key<decltype(group_config::n)>(#n, config_scope::group, [](const config_index& i) -> void* { return &config_group(i.group).n; }, c)
#define STR_N(n, c) number_key<decltype(stream_config::n)>(#n, config_scope::stream, [](const config_index& i) -> void* { return &config_group(i.group).streams[i.stream].n; }, c)
#define STR_T(n, c) text_key<decltype(stream_config::n)>(#n, config_scope::stream, [](const config_index& i) -> void* { return &config_group(i.group).streams[i.stream].n; }, c)
// The deepest scope needs three parts of the index: group, stream and area. The item part is not
// used here.
#define OSD_N(n, c) number_key<decltype(osd_config::n)>(#n, config_scope::osd, [](const config_index& i) -> void* { return &config_group(i.group).streams[i.stream].osd[i.area].n; }, c)
#define OSD_T(n, c) text_key<decltype(osd_config::n)>(#n, config_scope::osd, [](const config_index& i) -> void* { return &config_group(i.group).streams[i.stream].osd[i.area].n; }, c)

// Used once with hdmi and once with sdi. Pasting gives a member name such as vi_hdmi_cap_x, which
// GRP_N also turns into the key name, so "g0_vi_hdmi_cap_x" is the full setting. The parentheses
// around check_range<1, 4096> keep the preprocessor from taking its comma as the end of a macro
// argument.
#define CAPTURE_KEYS(in)                                                 \
    GRP_N(vi_##in##_cap_x, check_any_number),                            \
    GRP_N(vi_##in##_cap_y, check_any_number),                            \
    GRP_N(vi_##in##_cap_width, (check_range<1, 4096>)),                  \
    GRP_N(vi_##in##_cap_height, (check_range<1, 2160>)),                 \
    GRP_N(vi_##in##_cap_framerate, (check_range<1, 200>)),               \
    GRP_N(vi_##in##_cap_interlaced, (check_range<0, 1>)),                \
    GRP_N(vi_##in##_rotate, (check_range<0, 3>)),                        \
    GRP_N(vi_##in##_monochrome, (check_range<0, 1>)),                    \
    GRP_N(vi_##in##_flip_mirror, (check_range<0, 3>)),                   \
    GRP_N(vi_##in##_crop_enable, (check_range<0, 1>)),                   \
    GRP_N(vi_##in##_crop_x, (check_range<0, 4096>)),                     \
    GRP_N(vi_##in##_crop_y, (check_range<0, 4096>)),                     \
    GRP_N(vi_##in##_crop_width, (check_range<0, 4096>)),                 \
    GRP_N(vi_##in##_crop_height, (check_range<0, 4096>))

// Naming the instance hides the template's comma, so it can be handed to the macros without extra
// parentheses. The upper bound is 65500, so ports from 65501 to 65535 are refused.
constexpr auto port_range = check_range<1, 65500>;
constexpr auto optional_port = check_range<0, 65500>;  // 0: none
// Stricter than check_bool: a 2 is refused here, while check_bool would store it as 1.
constexpr auto on_off = check_range<0, 1>;

// The order of the table is the order in which config_for_each_key visits the settings, and
// neighbours of one scope are handled there as one run. The OSD keys must directly follow the
// stream keys to be listed with their stream. A profile key placed away from the others would form
// a run of its own and be listed apart from its profile.
std::vector<config_key> build_keys() {
    // tty_cmd is written out by hand because no macro covers lists. It is the one key of type
    // bytes and has null for both checks; config_store_value handles that type in a branch that
    // calls neither.
    std::vector<config_key> k = {
        // Network, 4G and the Wi-Fi access point.
        SYS_T(ip, check_ipv4),
        SYS_T(netmask, check_ipv4),
        SYS_T(gateway, check_ipv4),
        SYS_N(dhcp_enable, check_bool),
        SYS_N(additional_enable, check_bool),
        SYS_T(additional_ip, check_ipv4),
        SYS_T(additional_mask, check_ipv4),
        SYS_N(g4_enable, check_bool),
        SYS_T(g4_apn, check_no_control_quote),
        SYS_T(g4_username, check_no_control_quote),
        SYS_T(g4_password, check_no_control_quote),
        SYS_N(g4_auth_type, check_any_number),
        SYS_N(wifi_enable, check_bool),
        SYS_N(wifi_ap_mode, check_bool),
        SYS_T(wifi_ap_mode_ip, check_ipv4),
        SYS_T(wifi_hostap_hw_mode, check_no_control),
        SYS_T(wifi_hostap_essid, check_no_control),
        SYS_T(wifi_hostap_psk, check_hostap_psk),
        SYS_N(wifi_hostap_channel, (check_range<1, 161>)),
        // Wi-Fi station profiles.
        AP_T(essid, check_no_control),
        AP_T(bssid, check_mac),
        AP_T(psk, check_wpa_psk),
        AP_T(ip, check_ipv4),
        AP_T(netmask, check_ipv4),
        AP_T(gateway, check_ipv4),
        AP_N(dhcp_enable, check_bool),
        // Services, transport stream, time, serial bridge.
        SYS_T(dns0, check_ipv4),
        SYS_T(dns1, check_ipv4),
        SYS_N(http_port, optional_port),
        SYS_N(rtsp_port, optional_port),
        SYS_N(ts_over_rtsp, check_bool),
        SYS_N(rtp_multicast, check_any_number),
        SYS_N(udp_ttl, check_udp_ttl),
        SYS_N(udp_sock_buf_size, check_sock_buf_size),
        SYS_N(rtsp_udp_sock_buf_size, check_sock_buf_size),
        SYS_N(srt_latency, check_srt_latency),
        SYS_N(srt_max_bandwidth, check_any_number),
        SYS_N(audio_only, check_bool),
        SYS_N(video_only, check_bool),
        SYS_N(av_sync_strategy, check_any_number),
        SYS_N(vo_intf_sync, check_any_number),
        SYS_N(edid_index, check_any_number),
        SYS_N(mtu_size, check_any_number),
        SYS_N(kick_all, check_any_number),
        SYS_N(color_gamut, check_any_number),
        SYS_N(sdr_hdr, check_any_number),
        SYS_N(pc_tv, check_any_number),
        SYS_N(ite_audio_tick_max, check_any_number),
        SYS_N(hdmi_output_enable, check_any_number),
        SYS_N(analog_audio_output_enable, check_any_number),
        SYS_T(html_password, check_no_control),
        SYS_T(hostname, check_hostname),
        SYS_T(language, check_language),
        SYS_N(ts_muxer, check_any_number),
        SYS_N(ts_once, check_ts_once),
        SYS_N(httpts_password_enable, check_bool),
        SYS_N(http_no_auth, check_bool),
        SYS_N(telnetd_enable, check_bool),
        SYS_N(onvif_enable, check_bool),
        SYS_N(rtsp_default_stream, check_any_number),
        SYS_N(g4_dns_order, check_any_number),
        SYS_N(time_zone, (check_range<-12, 12>)),
        SYS_N(ntp_enable, check_bool),
        SYS_T(ntp_server, check_host),
        SYS_N(interlaced_only_bottom, check_any_number),
        SYS_N(field_to_frame, check_any_number),
        SYS_N(hls_buffer_number, (check_range<3, 20>)),
        SYS_N(hls_splitter_time, (check_range<3, 20>)),
        SYS_N(ts_transport_stream_id, (check_range<1, 65535>)),
        SYS_N(ts_original_network_id, (check_range<1, 65535>)),
        SYS_N(ts_pmt_start_pid, (check_range<16, 7936>)),
        SYS_N(ts_start_pid, (check_range<32, 3840>)),
        SYS_N(ts_tables_version, (check_range<0, 31>)),
        SYS_N(ts_tdt_enable, check_bool),
        SYS_N(ts_rc_mode, check_any_number),
        SYS_N(ts_service_id, (check_range<1, 65535>)),
        SYS_N(ts_system_b, check_any_number),
        SYS_T(ts_service_name, check_no_control),
        SYS_T(ts_service_provider, check_no_control),
        SYS_N(vmix_compatible, check_bool),
        SYS_N(sap_enable, check_sap_enable),
        SYS_N(sar_present, check_any_number),
        SYS_N(sar_width, check_any_number),
        SYS_N(sar_height, check_any_number),
        SYS_N(auto_super_frame_reencode, check_any_number),
        SYS_N(slice_split_number, check_any_number),
        SYS_N(file_split_time, check_file_split_time),
        SYS_N(min_qp, (check_range<1, 35>)),
        SYS_N(max_qp, (check_range<1, 50>)),
        SYS_N(i_qp, check_any_number),
        SYS_N(p_qp, check_any_number),
        SYS_N(schedule_restart_enable, check_bool),
        SYS_N(schedule_restart_time, (check_range<0, 1439>)),
        SYS_N(net_packet_drop_threshold, (check_range<50, 50000>)),
        SYS_N(remserial_server_mode, check_any_number),
        SYS_N(remserial_baudrate, check_any_number),
        SYS_N(remserial_tcp_port, check_any_number),
        SYS_T(remserial_remote_server, check_host),
        SYS_N(frp_enable, check_bool),
        SYS_T(frp_server_addr, check_host),
        SYS_N(frp_server_port, check_any_number),
        SYS_N(frp_remote_port, check_any_number),
        SYS_N(udp_private_package_size, (check_range<1, 65483>)),
        // Serial command lists.
        {"tty_cmd", config_scope::tty, config_type::bytes,
         [](const config_index& i) -> void* { return &config_system().tty_cmd[i.item]; }, nullptr, nullptr, false},
        // Input group: audio rate, capture formats, GB28181.
        GRP_N(ai_samplerate, check_ai_samplerate),
        CAPTURE_KEYS(hdmi),
        CAPTURE_KEYS(sdi),
        GRP_N(gb28181_enable, on_off),
        GRP_N(gb28181_local_port, port_range),
        GRP_T(gb28181_server_id, check_any_text),
        GRP_T(gb28181_server_field, check_any_text),
        GRP_T(gb28181_server_addr, check_any_text),
        GRP_N(gb28181_server_port, port_range),
        GRP_T(gb28181_user_id, check_any_text),
        GRP_T(gb28181_user_pwd, check_any_text),
        GRP_N(gb28181_alive_time, (check_range<100, 100000>)),
        GRP_N(gb28181_heartbeat_time, (check_range<5, 3600>)),
        GRP_N(gb28181_hbt_max_count, (check_range<3, 255>)),
        GRP_N(gb28181_stream_id, (check_range<0, 2>)),
        // Streams: audio and video encoders, then every output.
        STR_N(aenc_samplerate, check_aenc_samplerate),
        STR_N(aenc_samplerate_same_as_input, check_bool),
        STR_N(aenc_bitrate, (check_range<8000, 640000>)),
        STR_N(aenc_codec, check_aenc_codec),
        STR_N(aenc_input, check_any_number),
        STR_N(analog_vol, (check_range<-87, 86>)),
        STR_N(digital_vol, (check_range<-50, 50>)),
        STR_N(denoise_enable, check_bool),
        STR_N(denoise_db, check_any_number),
        STR_N(agc_enable, check_bool),
        STR_N(agc_level, (check_range<0, 100>)),
        STR_N(rtsp_g711, check_bool),
        STR_N(rtsp_g711_8k, check_bool),
        STR_N(rtsp_g711_mu, check_bool),
        STR_N(audio_left_right, check_any_number),
        STR_N(pte_g711, check_bool),
        STR_N(venc_input, check_bool),
        STR_N(venc_codec, check_venc_codec),
        STR_N(venc_gop, (check_range<1, 300>)),
        STR_N(venc_width_height_same_as_input, check_any_number),
        STR_N(venc_prefer_width, (check_range<176, 4096>)),
        STR_N(venc_prefer_height, (check_range<144, 2160>)),
        STR_N(venc_prefer_framerate, check_any_number),
        STR_N(venc_profile, check_any_number),
        STR_N(venc_fourcc, check_venc_fourcc),
        STR_N(venc_max_qp, (check_range<1, 50>)),
        STR_N(venc_min_qp, (check_range<1, 35>)),
        STR_N(venc_rc_mode, (check_range<0, 10>)),
        STR_N(venc_bitrate, (check_range<32, 90000>)),
        STR_N(venc_cbr_stable, (check_range<1, 10>)),
        STR_N(venc_ts_muxrate, check_any_number),
        STR_N(venc_crop_enable, check_bool),
        STR_N(venc_crop_x, check_any_number),
        STR_N(venc_crop_y, check_any_number),
        STR_N(venc_crop_width, check_any_number),
        STR_N(venc_crop_height, check_any_number),
        STR_N(venc_csc_enable, check_bool),
        STR_N(venc_csc_brightness, check_any_number),
        STR_N(venc_csc_contrast, check_any_number),
        STR_N(venc_csc_red_gain, check_any_number),
        STR_N(venc_csc_green_gain, check_any_number),
        STR_N(venc_csc_blue_gain, check_any_number),
        STR_N(http_private_enable, on_off),
        STR_T(http_private_uri, check_uri_path),
        STR_N(http_ts_enable, on_off),
        STR_N(ts_video_pid, check_any_number),
        STR_N(ts_audio_pid, check_any_number),
        STR_T(http_ts_uri, check_uri_path),
        STR_N(http_jpg_enable, on_off),
        STR_T(http_jpg_uri, check_uri_path),
        STR_N(http_mjpg_enable, on_off),
        STR_T(http_mjpg_uri, check_uri_path),
        STR_N(http_hls_enable, on_off),
        STR_T(http_hls_uri, check_uri_path),
        STR_N(http_flv_enable, on_off),
        STR_T(http_flv_uri, check_uri_path),
        STR_N(rtsp_enable, (check_range<0, 2>)),
        STR_T(rtsp_uri, check_uri_path),
        STR_T(rtsp_multicast_ip, check_any_text),
        STR_N(rtsp_multicast_port, port_range),
        STR_N(rtmp_enable, on_off),
        STR_T(rtmp_uri, check_uri_path),
        STR_N(rtmp_publish_enable, on_off),
        STR_T(rtmp_publish_uri, check_rtmp_publish_uri),
        STR_N(multicast_enable, on_off),
        STR_T(multicast_ip, check_any_text),
        STR_N(multicast_port, port_range),
        STR_N(unicast_enable, on_off),
        STR_T(unicast_ip, check_ipv4),
        STR_N(unicast_port, port_range),
        STR_N(srt_enable, on_off),
        STR_N(srt_port, port_range),
        STR_N(srt_publish_enable, on_off),
        STR_T(srt_publish_uri, check_srt_publish_uri),
        STR_T(srt_key, check_srt_key),
        STR_N(srt_key_enable, on_off),
        STR_N(hls_publish_enable, on_off),
        STR_T(hls_publish_uri, check_https_uri),
        STR_N(http_hls_fmp4_enable, on_off),
        STR_T(http_hls_fmp4_uri, check_uri_path),
        STR_N(http_fmp4_enable, on_off),
        STR_T(http_fmp4_uri, check_uri_path),
        STR_T(sap_name, check_any_text),
        // OSD areas of each stream.
        OSD_N(enable, check_bool),
        OSD_N(type, check_any_number),
        OSD_N(x, check_osd_position),
        OSD_N(y, check_osd_position),
        OSD_N(alpha, check_osd_alpha),
        OSD_N(font_size, check_osd_font_size),
        OSD_N(color, check_osd_color),
        OSD_N(bcolor, check_any_number),
        OSD_T(txt, check_no_control),
        OSD_T(bmp, check_file_name),
        // Only in /duv/duv.ini, last.
        SYS_T(mac, check_mac),
    };
    // Flags whichever key stands last, which is mac. A key added after it would take the flag away
    // from mac, so new keys go above it.
    k.back().settings_file_only = true;
    return k;
}

// Gives the printf-style prefix used for patterns, with one %d for each part of the index. The tty
// scope has no prefix because its number follows the name. config_key_text builds the same
// prefixes with real numbers, so the two must change together.
const char* scope_prefix(config_scope s) {
    switch (s) {
        case config_scope::system: return "";
        case config_scope::profile: return "ap%d_";
        case config_scope::tty: return "";
        case config_scope::group: return "g%d_";
        case config_scope::stream: return "g%d_s%d_";
        case config_scope::osd: return "g%d_s%d_osd%d_";
    }
    return "";
}

// One table key can stand for several settings, such as essid for three profiles, so a full name
// has to lead to both the key and the index. The pointer refers into the vector held by
// config_keys, which is const once built and therefore does not move its elements.
struct key_instance {
    const config_key* key;
    config_index index;
};

// by_field needs no index: it is used to find the check of a field, and that check is the same for
// each instance of the key.
struct key_maps {
    std::unordered_map<std::string, key_instance> by_text;
    std::unordered_map<const void*, const config_key*> by_field;
};

// Filled on first use by walking all settings once; C++ guarantees that the static is initialised
// by one thread while others wait. The field addresses are kept as map keys, so the configuration
// records must stay where they are for the life of the program.
const key_maps& maps() {
    static const key_maps m = [] {
        key_maps out;
        config_for_each_key([&](const config_key& k, const config_index& i, const std::string& text) {
            // emplace keeps the earlier entry if a name turned up twice, so the first key in table
            // order would win.
            out.by_text.emplace(text, key_instance{&k, i});
            out.by_field.emplace(k.field(i), &k);
        });
        return out;
    }();
    return m;
}

// Null means that the field is not a listed setting, as with unit_index. The two field checks at
// the end take this as having no rule to apply.
const config_key* key_of_field(const void* field) {
    const auto& m = maps().by_field;
    auto it = m.find(field);
    return it == m.end() ? nullptr : it->second;
}

}  // namespace

// Built on the first call and kept until exit. Other functions keep or return pointers to its
// elements, so the table must not be changed or rebuilt while the program runs.
const std::vector<config_key>& config_keys() {
    static const std::vector<config_key> keys = build_keys();
    return keys;
}

// Names a whole family of settings, for example "ap%d_essid", "g%d_s%d_venc_gop" or "tty_cmd%d".
std::string config_key_pattern(const config_key& key) {
    if (key.scope == config_scope::tty) return std::string(key.name) + "%d";
    return std::string(scope_prefix(key.scope)) + key.name;
}

// Makes the concrete name: essid with item 2 gives "ap2_essid", tty_cmd with item 3 gives
// "tty_cmd3", and txt with group 0, stream 1 and area 2 gives "g0_s1_osd2_txt". These strings are
// the lookup keys of by_text, so a change here changes which names config_find_key accepts.
std::string config_key_text(const config_key& key, const config_index& i) {
    std::string prefix;
    switch (key.scope) {
        case config_scope::system: break;
        case config_scope::tty: return std::string(key.name) + std::to_string(i.item);
        case config_scope::profile: prefix = "ap" + std::to_string(i.item) + "_"; break;
        case config_scope::group: prefix = "g" + std::to_string(i.group) + "_"; break;
        case config_scope::stream:
            prefix = "g" + std::to_string(i.group) + "_s" + std::to_string(i.stream) + "_";
            break;
        case config_scope::osd:
            prefix = "g" + std::to_string(i.group) + "_s" + std::to_string(i.stream) + "_osd" + std::to_string(i.area) + "_";
            break;
    }
    return prefix + key.name;
}

// Calls visit once for each concrete setting, in an order that keeps the settings of one profile,
// stream or OSD area together. The outer loop looks at the scope of the next key and either
// handles that key alone or takes a whole run and jumps past it. maps() is filled through this
// walk, so visit gets its key as a reference into the permanent table and may keep the address.
void config_for_each_key(const std::function<void(const config_key&, const config_index&, const std::string&)>& visit) {
    const std::vector<config_key>& keys = config_keys();
    size_t n = keys.size();
    // Returns the position just past the neighbours of the given scope. If the key at from has
    // another scope, or from is already n, it returns from itself, which is an empty run.
    auto run_end = [&](size_t from, config_scope scope) {
        size_t to = from;
        while (to < n && keys[to].scope == scope) ++to;
        return to;
    };
    size_t i = 0;
    while (i < n) {
        config_scope scope = keys[i].scope;
        // These keys are visited once with a default index. The walk does not step through groups,
        // so the group part keeps its default here and in the stream branch too.
        if (scope == config_scope::system || scope == config_scope::group) {
            visit(keys[i], config_index{}, config_key_text(keys[i], config_index{}));
            ++i;
        } else if (scope == config_scope::profile || scope == config_scope::tty) {
            // Each index in turn, all keys of the run for one index.
            size_t end = run_end(i, scope);
            // The 3 has to match the number of entries in system_config::profiles, because the
            // field function indexes that array with item.
            int count = scope == config_scope::profile ? 3 : tty_cmd_count;
            // The index is the outer loop, so the order is ap0_essid, ap0_bssid and so on to
            // ap0_dhcp_enable, and only then ap1_essid.
            for (int item = 0; item < count; ++item)
                for (size_t j = i; j < end; ++j) {
                    config_index idx;
                    idx.item = item;
                    visit(keys[j], idx, config_key_text(keys[j], idx));
                }
            i = end;
        } else {
            // A stream's keys, then its three OSD areas; stream 0 first.
            size_t stream_end = run_end(i, config_scope::stream);
            // Starts where the stream run stopped, so it finds the OSD keys only if they come next
            // in the table.
            size_t osd_end = run_end(stream_end, config_scope::osd);
            for (int s = 0; s < 2; ++s) {
                config_index idx;
                idx.stream = s;
                for (size_t j = i; j < stream_end; ++j) visit(keys[j], idx, config_key_text(keys[j], idx));
                // The area is set for the OSD keys alone; the stream keys above were visited with
                // its default, as their field functions do not read it.
                for (int a = 0; a < 3; ++a) {
                    idx.area = a;
                    for (size_t j = stream_end; j < osd_end; ++j) visit(keys[j], idx, config_key_text(keys[j], idx));
                }
            }
            // Both runs are done, so the walk goes on behind them. The key at i was a stream or an
            // OSD key, so at least one of the runs was not empty and the loop moves forward.
            i = osd_end;
        }
    }
}

// Needs the full name with its numbers, such as "g0_s0_srt_port"; the pattern form is not found.
// Either output pointer may be null, and on false neither is written.
bool config_find_key(const std::string& key_text, const config_key** key, config_index* index) {
    const auto& m = maps().by_text;
    auto it = m.find(key_text);
    if (it == m.end()) return false;
    if (key) *key = it->second.key;
    if (index) *index = it->second.index;
    return true;
}

// Looks for the bare name without prefix or number. The scope is needed because ip, netmask,
// gateway and dhcp_enable exist both in the system scope and in the profile scope. A plain scan of
// the table, so config_find_key is the quicker way for a full name.
const config_key* config_find_name(config_scope scope, const std::string& name) {
    for (const config_key& k : config_keys())
        if (k.scope == scope && name == k.name) return &k;
    return nullptr;
}

// Fits the number to the field's type, runs the check and writes what the check left. value is a
// copy, so a caller does not see an adjustment: 300 for udp_ttl returns true and stores 128.
bool config_store_number(const config_key& key, const config_index& index, int64_t value) {
    if (key.type == config_type::u32) {
        // The range test comes first, so the check sees only numbers the field can hold, and the
        // cast below loses nothing. The check must come last, as it may change value.
        if (value < 0 || value > 0xffffffffLL || !key.number_check(value)) return false;
        static_cast<cfg_u32*>(key.field(index))->store(static_cast<uint32_t>(value));
        return true;
    }
    if (key.type == config_type::i32) {
        if (value < INT32_MIN || value > INT32_MAX || !key.number_check(value)) return false;
        static_cast<cfg_i32*>(key.field(index))->store(static_cast<int32_t>(value));
        return true;
    }
    // Text and bytes keys end here, so a number is never written through their pointers.
    return false;
}

bool config_store_text(const config_key& key, const config_index& index, const std::string& value) {
    if (key.type != config_type::text) return false;
    // The check may rewrite its argument, so it works on a copy and the copy is stored: "live" for
    // rtmp_uri becomes "/live".
    std::string v = value;
    // The line test has to come first, since some checks, such as check_any_text, would let a line
    // break through into the settings file.
    if (!config_text_line_safe(v) || !key.text_check(v)) return false;
    static_cast<cfg_text*>(key.field(index))->assign(v);
    return true;
}

// The way in for values that arrive as text. The key's type picks the parser, so "-1" reaches the
// check as 4294967295 for a u32 key and as -1 for an i32 key. A text that is not a whole number
// fails before any field is touched.
bool config_store_value(const config_key& key, const config_index& index, const std::string& value) {
    int64_t n = 0;
    switch (key.type) {
        case config_type::u32:
            return parse_config_u32(value, n) && config_store_number(key, index, n);
        case config_type::i32:
            return parse_config_i32(value, n) && config_store_number(key, index, n);
        case config_type::text:
            return config_store_text(key, index, value);
        case config_type::bytes: {
            std::vector<uint8_t> bytes;
            // This conversion has no failure result, so a bytes key accepts any text; an empty one
            // clears the list.
            csv_to_bytes(value, bytes);
            static_cast<cfg_bytes*>(key.field(index))->set(bytes);
            return true;
        }
    }
    return false;
}

// An unknown name and a refused value both give false; a caller that must tell them apart has to
// call config_find_key itself.
bool config_set_value(const std::string& key_text, const std::string& value) {
    const config_key* key;
    config_index index;
    return config_find_key(key_text, &key, &index) && config_store_value(*key, index, value);
}

// The reverse of config_store_value: its result can be written to a settings file and parsed again
// by the same key. Unsigned fields come out as 0 to 4294967295, even if they were entered with a
// minus sign.
std::string config_value_text(const config_key& key, const config_index& index) {
    void* f = key.field(index);
    switch (key.type) {
        case config_type::u32: return std::to_string(static_cast<cfg_u32*>(f)->load());
        case config_type::i32: return std::to_string(static_cast<cfg_i32*>(f)->load());
        case config_type::bytes: return bytes_to_csv(static_cast<cfg_bytes*>(f)->get());
        case config_type::text: {
            // Last line of defence: nothing may break the line structure.
            std::string v = static_cast<cfg_text*>(f)->get(), out;
            out.reserve(v.size());
            // Values assigned straight to a field, as the factory defaults are, did not pass
            // config_store_text, so the three characters are dropped here as well.
            for (char c : v)
                if (c != '\r' && c != '\n' && c != '\0') out += c;
            return out;
        }
    }
    return "";
}

// Puts a comma after the last number too: the bytes 1, 2 and 255 give "1,2,255,". csv_to_bytes
// skips the empty piece behind that comma, so the list comes back unchanged.
std::string bytes_to_csv(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) {
        out += std::to_string(b);
        out += ',';
    }
    return out;
}

void csv_to_bytes(const std::string& text, std::vector<uint8_t>& bytes) {
    // The result replaces what the caller's vector held; it is not appended.
    bytes.clear();
    size_t start = 0;
    // <= lets one more round run when a comma ends the text; that round finds an empty piece and
    // skips it. For "7,300," the pieces are 7, 300 and an empty one, and the result is 7 and 44,
    // since 300 keeps its low 8 bits.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string piece = text.substr(start, comma - start);
        // For the last piece comma is text.size(), so start ends up past the size and the loop
        // stops.
        start = comma + 1;
        if (piece.empty()) continue;
        // Leading blanks, one sign, digits up to the first other character;
        // no digits gives 0; only the low 8 bits count.
        long v = strtol(piece.c_str(), nullptr, 10);
        bytes.push_back(static_cast<uint8_t>(v));
    }
}

// For code that holds a field's address and not its key name. The value may be adjusted in place,
// so the caller has to store what value holds after the call. A field without a key passes
// unchanged.
bool config_check_field_number(const void* field, int64_t& value) {
    const config_key* k = key_of_field(field);
    if (!k) return true;
    // The same limits as in config_store_number, tested before the check for the same reason.
    if (k->type == config_type::u32 && (value < 0 || value > 0xffffffffLL)) return false;
    if (k->type == config_type::i32 && (value < INT32_MIN || value > INT32_MAX)) return false;
    return k->number_check(value);
}

// The text counterpart: line breaks and NUL are refused even for a field that has no key, while
// the key's own check, which may rewrite value, runs only when a key is found.
bool config_check_field_text(const void* field, std::string& value) {
    if (!config_text_line_safe(value)) return false;
    const config_key* k = key_of_field(field);
    return !k || k->text_check(value);
}
