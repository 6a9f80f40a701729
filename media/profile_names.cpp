/*
 * Looks up a display name for a profile identifier by linear search in a constant table. The names
 * are string literals, so callers may keep the pointers and must not free them.
 */
#include "media/profile_names.h"

namespace {

// The whole word is compared, because variants of a profile differ in the higher bits: 66 is the
// baseline profile, 578 (66 + 512) the constrained one.
struct profile_entry {
    uint32_t id;
    const char* name;
};

// H.264 identifiers lie below 0x1000000, H.265 above.
constexpr profile_entry k_profiles[] = {
    {66, "AVC Baseline"},
    {77, "AVC Main"},
    {100, "AVC High"},
    {110, "AVC High 10"},
    {122, "AVC High 4:2:2"},
    {578, "AVC Constrained Baseline"},
    {2158, "AVC High 10 Intra"},
    {2170, "AVC High 4:2:2 Intra"},
    {4196, "AVC Progressive High"},
    {12388, "AVC Constrained High"},
    {1048653, "Sony XAVC Main"},
    {1048676, "Sony XAVC High"},
    {1050734, "Sony XAVC High 10 Intra CBG"},
    {1050746, "Sony XAVC High 4:2:2 Intra CBG"},
    {3147886, "Sony XAVC High 10 Intra VBR"},
    {3147898, "Sony XAVC High 4:2:2 Intra VBR"},
    {5243002, "Sony XAVC High 4:2:2"},
    {16777217, "HEVC Main"},
    {16777218, "HEVC Main 10"},
    {16777219, "HEVC Main Still Picture"},
    {26247172, "HEVC Main 4:2:2 12"},
    {26771460, "HEVC Main 12"},
    {29392900, "HEVC Main 4:4:4 10"},
    {29491204, "HEVC Main 4:4:4 10 Intra"},
    {30441476, "HEVC Main 4:2:2 10"},
    {30539780, "HEVC Main 4:2:2 10 Intra"},
    {31064068, "HEVC Main 10 Intra"},
    {31227908, "HEVC Monochrome 10"},
    {31490052, "HEVC Main 4:4:4"},
    {31588356, "HEVC Main 4:4:4 Intra"},
    {31653892, "HEVC Main 4:4:4 Still Picture"},
    {32538628, "HEVC Main 4:2:2"},
    {32636932, "HEVC Main 4:2:2 Intra"},
    {33161220, "HEVC Main Intra"},
    {33325060, "HEVC Monochrome"},
};

}  // namespace

// An identifier missing from the table, such as 0, falls through to the fallback text; a new
// profile needs only a new table row.
const char* profile_name(uint32_t profile) {
    for (const profile_entry& e : k_profiles)
        if (e.id == profile) return e.name;
    return "Unknow";
}

// The null check comes before the dereference.
const char* profile_name(const uint32_t* profile) { return profile ? profile_name(*profile) : "Unknow"; }
