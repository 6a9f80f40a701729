/*
 * Runs the web server of the appliance: the constructor fills the router with URL handlers, and
 * the TCP callbacks then feed it. An accepted connection opens a session in the router, incoming
 * data goes to that session, and a close ends the session and is passed on to the media streams. A
 * single server is created by start_web_manager and shared through a pointer guarded by a mutex.
 * Handlers fill a reply pair with the content type first and the body second.
 */
#include "api/web_manager.h"

#include <stdio.h>

#include <functional>
#include <mutex>

#include "api/http_upload.h"
#include "api/web_api_misc.h"
#include "api/web_api_output.h"
#include "core/config_records.h"
#include "core/thread_registry.h"
#include "device/long_progress.h"
#include "device/progress_table.h"
#include "device/shell_commands.h"
#include "media/bmp_file.h"
#include "net/http_session.h"
#include "net/http_static.h"

namespace {
// Set once in start_web_manager and not deleted in this file, which is why callers may go on using
// the pointer after the lock is released.
web_manager* instance = nullptr;
std::mutex instance_mutex;

// Binds a member handler of the web manager as a url_handler.
template <typename Member>
url_handler bind_handler(web_manager* self, Member member) {
    using namespace std::placeholders;
    // The eight placeholders match the eight handler parameters in order. The manager's plain
    // address is kept in the result, so the manager must stay at that address while the router can
    // call it.
    return std::bind(member, self, _1, _2, _3, _4, _5, _6, _7, _8);
}
}  // namespace

// service_ is declared after streams_ and is therefore not constructed yet when its reference is
// passed here; the streams may keep the address but not use the service during construction.
web_manager::web_manager(bool media_streams) : streams_(router_, service_) {
    router_.add_handler("/threads", bind_handler(this, &web_manager::threads));
    router_.add_handler("/get_status", bind_handler(this, &web_manager::get_status));
    router_.add_handler("/get_version", bind_handler(this, &web_manager::get_version));
    router_.add_handler("/reboot", bind_handler(this, &web_manager::reboot));
    router_.add_handler("/reset", bind_handler(this, &web_manager::reset));
    router_.add_handler("/debug", bind_handler(this, &web_manager::debug));
    router_.add_handler("/set_sys", bind_handler(this, &web_manager::set_sys));
    router_.add_handler("/get_sys", bind_handler(this, &web_manager::get_sys));
    router_.add_handler("/get_wifi", bind_handler(this, &web_manager::get_wifi));
    router_.add_handler("/set_adv", bind_handler(this, &web_manager::set_adv));
    router_.add_handler("/get_adv", bind_handler(this, &web_manager::get_adv));
    router_.add_handler("/set_input", bind_handler(this, &web_manager::set_input));
    router_.add_handler("/get_input", bind_handler(this, &web_manager::get_input));
    router_.add_handler("/set_osd", bind_handler(this, &web_manager::set_osd));
    router_.add_handler("/get_osd", bind_handler(this, &web_manager::get_osd));
    // Both paths lead to the same handler, so a change to set_misc affects "/set_time" as well.
    router_.add_handler("/set_time", bind_handler(this, &web_manager::set_misc));
    router_.add_handler("/set_misc", bind_handler(this, &web_manager::set_misc));
    router_.add_handler("/up_progress", bind_handler(this, &web_manager::up_progress));
    router_.set_upload_handler([](http_session& session) { upload_step(session); });
    // check_bmp also reports the bit depth, which this callback has no place for, so it goes into
    // a local and is dropped.
    set_logo_bitmap_check([](const std::string& path, int64_t& width, int64_t& height) {
        int64_t bits = 0;
        return check_bmp(path, width, height, bits);
    });
    register_output_api(router_);
    register_misc_api(router_);
    onvif_.register_uris();
    router_.add_handler("/", bind_handler(this, &web_manager::index_page));
    // Media streams after the web API: an API path keeps its handler.
    if (media_streams) streams_.register_uris();
}

void web_manager::on_tcp_accept(uint32_t conn_id, int local_port) {
    printf("on_tcp_accept %u, port:%d\n", conn_id, local_port);
    router_.open_session(conn_id, local_port, &service_);
}

void web_manager::on_tcp_close(uint32_t conn_id) {
    printf("on_tcp_close %u\n", conn_id);
    router_.close_session(conn_id);
    streams_.on_close(conn_id);
}

// Data for a connection without a session is dropped.
void web_manager::on_tcp_data(uint32_t conn_id, tuft::shared_buffer& event) {
    if (http_session* session = router_.find_session(conn_id)) session->on_data(conn_id, event);
}

// The handle is set before the service starts, so the first connection already finds its receiver.
// A second port equal to the first is passed as 0, meaning none: start(80, 80) listens on 80 once
// instead of trying to open it twice.
int web_manager::start(int port, int second_port) {
    service_.set_handle(this);
    return service_.start(port, second_port == port ? 0 : second_port) ? 0 : -1;
}

void web_manager::stop() { service_.stop(); }

bool web_manager::index_page(const std::string&, request_params, http_reply& reply,
                             const std::string&, const std::string&, uint64_t, int, uint32_t) {
    // The file name is one of two fixed names and does not depend on the requested path. Any
    // language other than "english" gets index.html. If the file cannot be read, the result is
    // false and the reply is left untouched.
    std::string name =
        config_system().language == "english" ? "indexE.html" : "index.html";
    std::string root = web_directory();
    std::string bytes;
    if (!read_static_file(root + name, root, bytes)) return false;
    reply.first = "text/html";
    reply.second = bytes;
    return true;
}

bool web_manager::threads(const std::string&, request_params, http_reply& reply,
                          const std::string&, const std::string&, uint64_t, int, uint32_t) {
    reply.first = "text/xml";
    reply.second = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + thread_list_xml();
    return true;
}

bool web_manager::up_progress(const std::string&, request_params params, http_reply& reply, const std::string&,
                              const std::string&, uint64_t, int, uint32_t) {
    std::string id;
    find_param(params, "id", id);
    const int p = long_progress_get(id);
    printf("session id (%s) = %d\n", id.c_str(), p);
    reply.first = "text/html";
    reply.second = up_progress_text(p);
    return true;
}

// Zero and negative values go out as plain numbers, so -1 stays "-1". From 1 to 99 the two-digit
// padding matters: 5 becomes "0.05", where an unpadded number would read as one half. Expects no
// more than 100.
std::string up_progress_text(int percent) {
    if (percent <= 0) return std::to_string(percent);
    if (percent == 100) return "1";
    char text[16];
    snprintf(text, sizeof text, "0.%02d", percent);
    return text;
}

web_manager* the_web_manager() {
    std::lock_guard<std::mutex> lock(instance_mutex);
    return instance;
}

// Safe to call again: a later call finds the instance and returns 0 without starting anything. The
// lock covers only the creation, so that the_web_manager can be called from other threads while
// the ports are being opened.
int start_web_manager() {
    web_manager* server;
    {
        std::lock_guard<std::mutex> lock(instance_mutex);
        if (instance) return 0;
        instance = new web_manager(true);
        server = instance;
    }
    int port = config_system().option_http_port;
    int second = static_cast<int>(config_system().http_port.load());
    // If the pair of ports cannot be opened, the command-line port is tried alone, so a bad
    // configured second port does not cut off the web pages. Only when that fails too is the
    // device rebooted.
    if (server->start(port, second) != 0) {
        if (server->start(port, 0) != 0) {
            puts("start web_manager failed");
            reboot_device();
        }
        puts("start web_manager 80 only");
    }
    printf("http:%d\n", port);
    return 0;
}

// Does nothing before the server has been created.
void web_close_all() {
    if (web_manager* server = the_web_manager()) server->tcp().close_all();
}
