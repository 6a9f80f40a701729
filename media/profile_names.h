// Display names of the encoder profile identifiers (the VCU library's 32-bit
// profile words that `venc_profile` holds).
#pragma once
#include <cstdint>

// The profile's name; "Unknow" for an identifier without one. Never null.
const char* profile_name(uint32_t profile);
// The same through the address of the identifier (null gives "Unknow").
const char* profile_name(const uint32_t* profile);
