// The output settings of the web API: "/get_output" (the codec option lists
// and the settings of one stream as XML) and "/set_output" (store, normalize,
// save, restart the media pipeline).
#pragma once
#include <cstdint>
#include <string>

#include "net/http_service.h"

// "/get_output": content type "text/xml", the document; always true.
bool web_get_output(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                    const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);
// "/set_output": content type "text/html", "succeed"; always true. A value
// that fails its rule is left out and the setting keeps its value.
bool web_set_output(const std::string& path, request_params params, http_reply& reply, const std::string& user,
                    const std::string& password, uint64_t conn_id, int local_port, uint32_t local_ip);

// Adds "/get_output" and "/set_output" to the router.
void register_output_api(http_service& router);
