/*
 * Declares a lookup that turns a profile, passed by pointer, into text.
 */
#pragma once
#include <cstdint>

const char* profile_name(const uint32_t* profile);
