// "/set_time" and "/set_misc" (one handler): the clock ("sync_time"), and the
// recording and disk requests for the recorder. The serial-command
// parameters ("index", "tty_cmd") are not handled here yet.
#pragma once
#include <cstdint>
#include <string>

#include "net/http_service.h"

// Content type "text/html", "succeed"; always true.
bool web_set_misc(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                  const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);

// Adds "/set_time" and "/set_misc" to the router.
void register_misc_api(http_service& router);
