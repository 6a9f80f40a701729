// Lookup of the (name, value) pairs the HTTP layer parses from a request.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using request_params = std::vector<std::pair<std::string, std::string>>;

// The first pair named exactly `name`.
bool find_param(const request_params& params, const std::string& name, std::string& value);
// As find_param, the value read as a decimal number (leading digits; 0 when
// there are none). A value beyond the target type is not found.
bool find_param_int(const request_params& params, const std::string& name, int32_t& number);
bool find_param_uint(const request_params& params, const std::string& name, uint32_t& number);
