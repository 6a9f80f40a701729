// The ONVIF endpoints of the web server: SOAP requests on six exact paths,
// each answered by finding an operation's name in the body. The operations
// that change settings or reboot pass the web server's login first (see
// net/onvif_operations.h); the handlers check no credentials themselves.
#pragma once
#include <cstdint>
#include <string>

#include "net/http_service.h"

class accept_service;

class onvif_service {
public:
    onvif_service(http_service* router, accept_service* service) : router_(router), service_(service) {}

    // "/onvif/services", "/onvif/device_service", "/onvif/Media",
    // "/onvif/imaging", "/onvif/events", "/onvif/ptz".
    void register_uris();

    bool on_device_service(const std::string& path, request_params params, http_reply& reply,
                           const std::string& user, const std::string& password, uint64_t conn_id,
                           int local_port, uint32_t local_ip);
    bool on_media(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                  const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
    bool on_other(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                  const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);

private:
    http_service* router_;
    accept_service* service_;  // kept for the owner; no operation uses it
};

// The dispatchers: each appends the selected operation's reply and returns
// true, or prints its name and returns false when the body names none of
// its operations. `address` is the connection's dotted local address.
bool onvif_device_service(std::string& reply, const std::string& body, const std::string& address);
bool onvif_media(std::string& reply, const std::string& body, const std::string& address);
bool onvif_other(std::string& reply, const std::string& body, const std::string& address);
