/*
 * Finds a request parameter by linear search and turns its text into a range-checked 32-bit
 * number. Both number readers go through find_param, parse in a wider type and write only after
 * the checks, so a false result leaves the caller's number as it was.
 */
#include "core/request_params.h"

#include <errno.h>
#include <stdlib.h>

#include <climits>

bool find_param(const request_params& params, const std::string& name, std::string& value) {
    for (const auto& p : params) {
        if (p.first == name) {
            value = p.second;
            return true;
        }
    }
    return false;
}

bool find_param_int(const request_params& params, const std::string& name, int32_t& number) {
    std::string v;
    if (!find_param(params, name, v)) return false;
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would spoil the
    // check.
    errno = 0;
    long long n = strtoll(v.c_str(), nullptr, 10);
    if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX) return false;
    number = static_cast<int32_t>(n);
    return true;
}

bool find_param_uint(const request_params& params, const std::string& name, uint32_t& number) {
    std::string v;
    if (!find_param(params, name, v)) return false;
    // strtoul would turn "-1" into the largest value; a sign is out of range.
    size_t i = v.find_first_not_of(" \t\n\v\f\r");
    if (i != std::string::npos && v[i] == '-') {
        // A lone "-" holds no number and reads as 0, like other text without digits.
        bool digits = i + 1 < v.size() && v[i + 1] >= '0' && v[i + 1] <= '9';
        if (!digits) {
            number = 0;
            return true;
        }
        // "-0" gets through and reads as 0, "-5" is refused.
        if (strtoull(v.c_str() + i + 1, nullptr, 10) != 0) return false;
    }
    errno = 0;
    unsigned long long n = strtoull(v.c_str(), nullptr, 10);
    if (errno == ERANGE || n > UINT32_MAX) return false;
    number = static_cast<uint32_t>(n);
    return true;
}
