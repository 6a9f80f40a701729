// Parameter lookup of the settings requests: each value is looked up, checked
// by the request's rule and stored through the field's checked set(), so the
// settings key's own check applies too. A value that fails is left out (the
// setting keeps its value) with one line naming the parameter; the value is
// never printed, as it may be a password or a key.
#pragma once
#include <cstdint>
#include <string>

#include "core/config_types.h"
#include "core/request_params.h"

namespace web_params {

// "int" parameters are read as signed decimal numbers, "uint" ones as
// unsigned; unless a rule says signed, the 32-bit value is compared as
// unsigned, so a negative value fails every range from 0 up.
using unsigned_rule = bool (*)(uint32_t);

template <uint32_t lo, uint32_t hi>
bool in(uint32_t v) {
    return v >= lo && v <= hi;
}
inline bool any(uint32_t) { return true; }
inline bool on_off(uint32_t v) { return v <= 1; }

// Prints "<name>: value refused".
void refused(const char* name);

// Stores the value through the field's own check as well.
template <typename Field>
bool store(Field& field, uint32_t bits) {
    return field.set(static_cast<int64_t>(static_cast<typename Field::value_type>(bits)));
}

// Each returns true when the parameter was present and its value stored.
template <typename Field>
bool int_param(const request_params& p, const char* name, Field& field, unsigned_rule rule) {
    int32_t v;
    if (!find_param_int(p, name, v)) return false;
    if (rule(static_cast<uint32_t>(v)) && store(field, static_cast<uint32_t>(v))) return true;
    refused(name);
    return false;
}

template <typename Field>
bool uint_param(const request_params& p, const char* name, Field& field, unsigned_rule rule) {
    uint32_t v;
    if (!find_param_uint(p, name, v)) return false;
    if (rule(v) && store(field, v)) return true;
    refused(name);
    return false;
}

// Any value other than 0 is stored as 1.
template <typename Field>
bool int_bool(const request_params& p, const char* name, Field& field) {
    int32_t v;
    if (!find_param_int(p, name, v)) return false;
    if (store(field, v != 0)) return true;
    refused(name);
    return false;
}

template <typename Field>
bool uint_bool(const request_params& p, const char* name, Field& field) {
    uint32_t v;
    if (!find_param_uint(p, name, v)) return false;
    if (store(field, v != 0)) return true;
    refused(name);
    return false;
}

bool signed_range(const request_params& p, const char* name, cfg_i32& field, int32_t lo, int32_t hi);

// Texts: no control byte, at most `limit` bytes, then the rule (which may
// adjust the value), then the field's key check.
using text_rule = bool (*)(std::string&);
inline bool free_text(std::string&) { return true; }
bool text_param(const request_params& p, const char* name, cfg_text& field, size_t limit, text_rule rule);
// The checks of text_param alone, for values a handler stores itself.
bool text_acceptable(const char* name, std::string& value, size_t limit, text_rule rule);

}  // namespace web_params
