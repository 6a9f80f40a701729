/*
 * Answers three separate questions about a request from its path, parameters and header text, and
 * keeps no state of its own. The public rule collects reasons to open a path and ends with one
 * that closes it again. The state rule goes by method, path and ONVIF operation. The cross-site
 * rule compares the host names in the headers.
 */
#include "net/http_access.h"

#include <vector>

#include "core/config_records.h"
#include "net/http_request.h"
#include "net/http_service.h"
#include "net/onvif_operations.h"

namespace {

bool onvif_changes_settings(const request_params& params) {
    std::string xml;
    // parse_request stores an XML body under "xml"; without that parameter nothing counts as a
    // write.
    return find_param(params, "xml", xml) && names_onvif_write_operation(xml);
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
    // An ONVIF request stays closed when its XML names a write operation.
    if (!open && is_safe_path(path, "/onvif/") && !onvif_changes_settings(params)) open = true;
    if (!open && path == "/" && is_edge_browser(request)) open = true;
    // Only a path that reaches a stream handler: a stream URI set to an API
    // path does not open that path.
    if (!open && router.routes_to_stream(path) && is_stream_uri(path)) open = true;
    // Has to come last, because it takes back what the rules above opened: with the password
    // enabled, a configured http_ts_uri of "/a.ts" is opened by its suffix and closed here.
    if (open && config_system().httpts_password_enable && is_protected_stream_uri(path))
        open = false;
    return open;
}

bool is_state_changing(const std::string& method, const std::string& path,
                       const request_params& params) {
    // Any method but GET and HEAD counts as a change, whatever the path; the tests below are for
    // those two.
    if (method != "GET" && method != "HEAD") return true;
    if (path.compare(0, 5, "/set_") == 0) return true;
    for (const char* p : {"/reboot", "/reset", "/debug"})
        if (path == p) return true;
    // Also catches a GET that carries the XML in its query.
    return onvif_changes_settings(params);
}

namespace {

// The host (and port) of an absolute URL; "" when it has none.
std::string url_host(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return "";
    std::string host = url.substr(scheme + 3);
    size_t end = host.find_first_of("/?#");
    if (end != std::string::npos) host.erase(end);
    return host;
}

bool header_value(const std::string& request, const char* name, std::string& value) {
    std::vector<std::string> values;
    if (!get_header_values(request, name, values)) return false;
    // When a header is repeated, the first one counts.
    value = values.front();
    return true;
}

}  // namespace

bool is_cross_site(const std::string& request) {
    // A browser says where the request comes from; clients that do not
    // (curl, scripts, ONVIF clients) send none of these headers.
    std::string site;
    // Other values, such as "same-origin" and "none", do not settle it; the host comparison below
    // still runs.
    if (header_value(request, "Sec-Fetch-Site", site) && (site == "cross-site" || site == "same-site"))
        return true;
    std::string host;
    const bool has_host = header_value(request, "Host", host);
    std::string origin;
    // An Origin decides alone, so the Referer is read only without one. The hosts are compared as
    // text with their ports: "box" and "box:8080" differ.
    if (header_value(request, "Origin", origin)) {
        std::string from = url_host(origin);
        return from.empty() || !has_host || from != host;  // "null" and the like too
    }
    std::string referer;
    if (header_value(request, "Referer", referer)) {
        std::string from = url_host(referer);
        return from.empty() || !has_host || from != host;
    }
    return false;
}
