// Which requests the web server answers without a login, and which
// cross-site requests it refuses.
#pragma once
#include <string>

#include "core/request_params.h"

class http_service;

// The access rule for a cleaned path; `request` is the request text (for
// the User-Agent) and `params` its parameters (for ONVIF bodies).
bool is_public_request(const std::string& path, const request_params& params,
                       const std::string& request, const http_service& router);
// Requests that change settings or the device's state.
bool is_state_changing(const std::string& method, const std::string& path,
                       const request_params& params);
// The request comes from another site's page: Sec-Fetch-Site says
// "cross-site" or "same-site", or the Origin (or, without one, the Referer)
// names a host other than the one the request was sent to.
bool is_cross_site(const std::string& request);
