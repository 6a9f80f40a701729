#include "net/http_access.h"

#include "core/config_records.h"
#include "net/http_request.h"
#include "net/http_service.h"

namespace {

bool onvif_changes_settings(const request_params& params) {
    std::string xml;
    if (!find_param(params, "xml", xml)) return false;
    for (const char* op : {"SetSystemDateAndTime", "SetScopes", "SystemReboot", "SetHostname",
                           "SetOSD"})
        if (xml.find(op) != std::string::npos) return true;
    return false;
}

bool is_stream_uri(const std::string& path) {
    for (int s = 0; s < 2; ++s) {
        stream_config& c = config_stream(s);
        for (const cfg_text* uri : {&c.http_ts_uri, &c.http_flv_uri, &c.http_jpg_uri,
                                    &c.http_mjpg_uri, &c.http_hls_uri, &c.http_fmp4_uri,
                                    &c.http_private_uri})
            if (*uri == path) return true;
    }
    return false;
}

bool is_protected_stream_uri(const std::string& path) {
    for (int s = 0; s < 2; ++s)
        if (config_stream(s).http_ts_uri == path || config_stream(s).http_hls_uri == path)
            return true;
    return false;
}

}  // namespace

bool is_public_request(const std::string& path, const request_params& params,
                       const std::string& request, const http_service& router) {
    bool open = false;
    for (const char* suffix : {".ts", ".xml", ".htm", ".html", ".swf", ".jpg", ".png", ".gif",
                               ".css", ".js", ".ico", ".m4s", ".mp4", ".m3u8"})
        if (ends_with(path, suffix)) {
            open = true;
            break;
        }
    if (!open && is_safe_path(path, "/onvif/") && !onvif_changes_settings(params)) open = true;
    if (!open && path == "/" && is_edge_browser(request)) open = true;
    // Only a path that reaches a stream handler: a stream URI set to an API
    // path does not open that path.
    if (!open && router.routes_to_stream(path) && is_stream_uri(path)) open = true;
    if (open && config_system().httpts_password_enable && is_protected_stream_uri(path))
        open = false;
    return open;
}

bool is_state_changing(const std::string& method, const std::string& path,
                       const request_params& params) {
    if (method != "GET" && method != "HEAD") return true;
    if (path.compare(0, 5, "/set_") == 0) return true;
    for (const char* p : {"/reboot", "/reset", "/debug"})
        if (path == p) return true;
    return onvif_changes_settings(params);
}

bool is_cross_site(const std::string& request) {
    std::string origin;
    if (!get_header(request, "Origin", origin)) return false;
    size_t scheme = origin.find("://");
    if (scheme == std::string::npos) return true;  // "null" and the like
    std::string host = origin.substr(scheme + 3);
    size_t slash = host.find('/');
    if (slash != std::string::npos) host.erase(slash);
    std::string target;
    if (!get_header(request, "Host", target)) return true;
    return host != target;
}
