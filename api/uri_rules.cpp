/*
 * Decides which paths a stream output may be published under. normalize_uri brings a path into its
 * stored form and refuses unusable ones; stream_uri_taken then compares that form with the paths
 * of both streams. A path has to be normalized first, or "live" would not be seen to clash with a
 * stored "/live".
 */
#include "api/uri_rules.h"

#include <cctype>
#include <vector>

#include "api/web_text_rules.h"
#include "core/config_records.h"

namespace {

// Paths the web server routes before any stream path.
const char* const k_server_paths[] = {
    "/reboot",    "/reset",    "/get_version", "/get_sys",     "/set_sys",  "/get_adv",
    "/set_adv",   "/get_input", "/set_input",  "/get_output",  "/set_output", "/get_osd",
    "/set_osd",   "/get_status", "/get_wifi",  "/set_time",    "/set_misc", "/up_progress",
    "/threads",   "/debug",    "/up.rar",      "/up.bin",
};

bool allowed_char(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '~' || c == '/' || c == '-';
}

bool has_dot_segment(const std::string& uri) {
    size_t start = 0;
    // `<=` lets the empty piece after a trailing slash through, where substr at size() is still
    // valid. "/a/../b" is cut into "", "a" and "..", which ends the search.
    while (start <= uri.size()) {
        size_t end = uri.find('/', start);
        if (end == std::string::npos) end = uri.size();
        std::string segment = uri.substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

std::vector<const cfg_text*> space_fields(uri_space space) {
    std::vector<const cfg_text*> fields;
    for (int s = 0; s < 2; ++s) {
        const stream_config& c = config_stream(s);
        switch (space) {
            case uri_space::http:
                for (const cfg_text* f : {&c.http_ts_uri, &c.http_jpg_uri, &c.http_mjpg_uri, &c.http_hls_uri,
                                          &c.http_flv_uri, &c.http_private_uri, &c.http_fmp4_uri,
                                          &c.http_hls_fmp4_uri})
                    fields.push_back(f);
                break;
            case uri_space::rtsp: fields.push_back(&c.rtsp_uri); break;
            case uri_space::rtmp: fields.push_back(&c.rtmp_uri); break;
        }
    }
    return fields;
}

}  // namespace

bool normalize_uri(std::string& uri) {
    if (uri.empty()) return false;
    std::string path = uri[0] == '/' ? uri : "/" + uri;
    if (path.size() < 2 || path.size() > web_uri_path_limit) return false;
    for (unsigned char c : path)
        if (!allowed_char(c)) return false;
    if (path.compare(0, 7, "/onvif/") == 0 || has_dot_segment(path)) return false;
    for (const char* reserved : k_server_paths)
        if (path == reserved) return false;
    uri = path;
    return true;
}

bool stream_uri_taken(const std::string& uri, uri_space space, const cfg_text* self) {
    // `self` is told apart by address, not by text, so saving a setting's own path again is no
    // clash. The enable switches are not looked at: an output that is off still holds its path.
    for (const cfg_text* field : space_fields(space))
        if (field != self && *field == uri) return true;
    return false;
}
