/*
 * Looks up a request parameter, tests it and stores it through the field's set(). A false result
 * means either absent or refused, and only a refusal prints a line.
 */
#include "api/web_params.h"

#include <stdio.h>

#include "api/web_text_rules.h"

namespace web_params {

void refused(const char* name) { printf("%s: value refused\n", name); }

bool signed_range(const request_params& p, const char* name, cfg_i32& field, int32_t lo, int32_t hi) {
    int32_t v;
    if (!find_param_int(p, name, v)) return false;
    // Both bounds are allowed values, and set() runs only for a value within them.
    if (v >= lo && v <= hi && field.set(v)) return true;
    refused(name);
    return false;
}

bool text_acceptable(const char* name, std::string& value, size_t limit, text_rule rule) {
    // The rule runs last, so it only sees text that passed the length and control byte test.
    if (web_text_acceptable(value, limit) && rule(value)) return true;
    refused(name);
    return false;
}

bool text_param(const request_params& p, const char* name, cfg_text& field, size_t limit, text_rule rule) {
    std::string v;
    if (!find_param(p, name, v)) return false;
    if (!text_acceptable(name, v, limit, rule)) return false;
    if (field.set(v)) return true;
    refused(name);
    return false;
}

}  // namespace web_params
