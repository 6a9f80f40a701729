// The read and device-command requests of the web API.
#include <unistd.h>

#include <sstream>

#include "api/debug_command.h"
#include "api/status_document.h"
#include "api/web_manager.h"
#include "core/config_records.h"
#include "device/shell_commands.h"
#include "net/rtsp_manager.h"
#include "platform/command_runner.h"

namespace {
// Shared by the version and status replies, so both begin with the same declaration and the line
// break after it.
const char xml_declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n";
}

// The leading std::string makes the plus signs join text, as two character arrays can't be added
// to each other. The version is a constant, and the request's parameters play no part in the
// answer.
bool web_manager::get_version(const std::string&, request_params, http_reply& reply, const std::string&,
                              const std::string&, uint64_t, int, uint32_t) {
    reply.first = "text/xml";
    reply.second = std::string(xml_declaration) + "<version>\r\n" + "1.07" + "</version>\r\n";
    return true;
}

bool web_manager::get_status(const std::string&, request_params, http_reply& reply, const std::string&,
                             const std::string&, uint64_t, int, uint32_t) {
    // The document is written by hand into one stream. build_status_xml adds its elements inside
    // the status element opened just before, which is closed after the user counts, so a new
    // section has to go between those two points to keep the XML well formed.
    std::ostringstream out;
    out << xml_declaration << "<status>\r\n";
    build_status_xml(out);
    out << "<hls_cache>\r\n";
    for (int s = 0; s < 2; ++s) {
        // A single status() call supplies the three figures of a stream, so they come from the
        // same reading.
        hls_playlist::counts counts = streams_.playlist(s).status();
        out << "<stream id='" << s << "'>\r\n";
        out << "<list_size>" << static_cast<uint32_t>(counts.listed) << "</list_size>\r\n";
        out << "<delay_list_size>" << static_cast<uint32_t>(counts.retired) << "</delay_list_size>\r\n";
        out << "<cached_size>" << counts.bytes << "</cached_size>\r\n";
        out << "</stream>\r\n";
    }
    out << "</hls_cache>\r\n";
    out << "<user>\r\n";
    // The ts, flv and private counts are those of stream 0 alone, while the web and rtsp counts
    // take no stream number.
    out << "<ts0>" << static_cast<uint64_t>(streams_.client_count(stream_kind_ts, 0)) << "</ts0>\r\n";
    out << "<flv0>" << static_cast<uint64_t>(streams_.client_count(stream_kind_flv, 0)) << "</flv0>\r\n";
    out << "<pri0>" << static_cast<uint64_t>(streams_.client_count(stream_kind_private, 0)) << "</pri0>\r\n";
    out << "<web>" << static_cast<uint64_t>(router_.session_count()) << "</web>\r\n";
    out << "<rtsp>" << static_cast<uint64_t>(rtsp_user_count()) << "</rtsp>\r\n";
    out << "</user>\r\n";
    out << "</status>\r\n";
    reply.first = "text/xml";
    reply.second = out.str();
    return true;
}

bool web_manager::reboot(const std::string&, request_params, http_reply& reply, const std::string&,
                         const std::string&, uint64_t, int, uint32_t) {
    reply.first = "text/html";
    reply.second = "succeed";
    // The reply goes out while the system is going down.
    restart_device();
    return true;
}

bool web_manager::reset(const std::string&, request_params, http_reply& reply, const std::string&,
                        const std::string&, uint64_t, int, uint32_t) {
    // The settings file and the logos are dealt with before the restart, so that the next start
    // finds the result. The logo pattern needs a dot in the name: logo1.png matches, logo1 does
    // not.
    unlink((config_directory() + "duv.ini").c_str());
    auto runner = commands();
    runner->run("cp /tmpbox/duv.ini /duv/duv.ini");
    runner->run("rm /duv/logo*.*");
    reply.first = "text/html";
    reply.second = "succeed";
    restart_device();
    return true;
}

bool web_manager::debug(const std::string&, request_params params, http_reply& reply, const std::string&,
                        const std::string&, uint64_t, int, uint32_t) {
    std::string cmd, file;
    find_param(params, "cmd", cmd);
    find_param(params, "file", file);
    reply.first = "text/txt";
    // What debug_command_output returns is the whole body, with no XML around it.
    reply.second = debug_command_output(cmd, file);
    return true;
}
