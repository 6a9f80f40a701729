// The HTTP server of the appliance: the configuration and status API, the
// web pages, uploads and the HTTP media streams, on the command-line port
// and the configured second port.
#pragma once
#include <cstdint>
#include <string>

#include "api/onvif_service.h"
#include "net/accept_service.h"
#include "net/http_service.h"
#include "net/http_stream.h"
#include "net/tcp_handle.h"

class web_manager : public tcp_handle {
public:
    // With `media_streams` the stream URIs are served and the media push
    // entry points reach this server (the process's one server does).
    explicit web_manager(bool media_streams = false);

    void on_tcp_accept(uint32_t conn_id, int local_port) override;
    void on_tcp_close(uint32_t conn_id) override;
    void on_tcp_data(uint32_t conn_id, tuft::shared_buffer& event) override;

    int start(int port, int second_port);
    void stop();

    accept_service& tcp() { return service_; }
    http_service& router() { return router_; }
    http_stream& streams() { return streams_; }

    // "/"
    bool index_page(const std::string& path, request_params params, http_reply& reply,
                    const std::string& user, const std::string& password, uint64_t conn_id,
                    int local_port, uint32_t local_ip);
    // "/threads"
    bool threads(const std::string& path, request_params params, http_reply& reply,
                 const std::string& user, const std::string& password, uint64_t conn_id,
                 int local_port, uint32_t local_ip);

    // "/get_status": the status document with the HLS cache and client counts
    bool get_status(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                    const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    // "/get_version"
    bool get_version(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                     const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    // "/reboot": answers "succeed", then restarts the appliance
    bool reboot(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    // "/reset": factory settings, then restarts the appliance
    bool reset(const std::string& path, request_params params, http_reply& reply, const std::string& user,
               const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    // "/debug": a diagnostic command's output as "text/txt"
    bool debug(const std::string& path, request_params params, http_reply& reply, const std::string& user,
               const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    // "/set_sys": system, network, 4G and Wi-Fi settings; saves, restarts Wi-Fi on a change
    bool set_sys(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                 const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    // "/get_sys"
    bool get_sys(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                 const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    // "/get_wifi": the last Wi-Fi scan
    bool get_wifi(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                  const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    // "/set_adv": advanced settings; saves, applies the time zone and NTP
    bool set_adv(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                 const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    // "/get_adv"
    bool get_adv(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                 const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    // "/set_input": capture settings; normalizes, saves, restarts the pipeline
    bool set_input(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                   const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    // "/get_input"
    bool get_input(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                   const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    // "/set_osd": one OSD area; normalizes, saves, redraws the OSD
    bool set_osd(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                 const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    // "/get_osd"
    bool get_osd(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                 const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    // "/set_time" and "/set_misc": clock, recording, disk and serial-command requests
    bool set_misc(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                  const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    // "/up_progress"
    bool up_progress(const std::string& path, request_params params, http_reply& reply,
                     const std::string& user, const std::string& password, uint64_t conn_id,
                     int local_port, uint32_t local_ip);

private:
    // The router outlives the service: the event thread reaches the
    // sessions until the service has stopped.
    http_service router_;
    // Like the router, the streams outlive the service (the event thread
    // reports closed connections to them); they only keep its address.
    http_stream streams_;
    accept_service service_;
    onvif_service onvif_{&router_, &service_};
};

// The reply of "/up_progress" for a percent: "-1", "0", "1" for 100, else "0.NN".
std::string up_progress_text(int percent);

// The one server; null before start_web_manager.
web_manager* the_web_manager();

int start_web_manager();
void web_close_all();
