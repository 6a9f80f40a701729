/*
 * Writes a fixed tree of codecs, picture formats and profiles as XML text. option_lists holds the
 * table, and write_codec_profile_lists walks it from front to back, so table order is output
 * order. Position also decides the defaults: the first format of a codec, and the profile at
 * default_index within a format. Each profile passes through write_profile_item, which finds its
 * name, and write_profile_element, which writes the tag.
 */
#include "api/codec_option_lists.h"

#include <vector>

#include "media/profile_names.h"

namespace {

struct format_list {
    uint32_t fourcc;  // the four characters as a little-endian word
    const char* text;
    std::vector<uint32_t> profiles;
    // A position in `profiles` counted from 0, not an identifier. The first H.264 list has 5,
    // which selects 100; inserting an entry before that one would move the default unless the
    // index is raised too.
    size_t default_index;
};

struct codec_list {
    uint32_t codec;
    const char* name;
    std::vector<format_list> formats;  // the first one is the codec's default
};

// The first character lands in the lowest byte: 'N','V','1','2' gives 0x3231564E, written to the
// page as 842094158. The inner casts to uint8_t keep a negative char from spreading its sign into
// the higher bytes.
constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}

constexpr uint32_t NV12 = fourcc('N', 'V', '1', '2');
constexpr uint32_t NV16 = fourcc('N', 'V', '1', '6');
constexpr uint32_t XV15 = fourcc('X', 'V', '1', '5');
constexpr uint32_t XV20 = fourcc('X', 'V', '2', '0');
constexpr uint32_t Y800 = fourcc('Y', '8', '0', '0');
constexpr uint32_t XV10 = fourcc('X', 'V', '1', '0');

const std::vector<codec_list>& option_lists() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid; the language makes this first initialisation thread-safe.
    static const std::vector<codec_list> lists = {
        {96,
         "H.264",
         {
             {NV12, "4:2:0 8bit",
              {578, 66, 77, 12388, 4196, 100, 110, 2158, 122, 2170, 1050734, 3147886, 1050746, 3147898, 1048653,
               1048676, 5243002},
              5},
             {NV16, "4:2:2 8bit", {122, 2170, 1050746, 3147898, 5243002}, 0},
             {XV15, "4:2:0 10bit", {110, 2158, 122, 2170, 1050734, 3147886, 1050746, 3147898, 5243002}, 0},
             {XV20, "4:2:2 10bit", {122, 2170, 1050746, 3147898, 5243002}, 0},
         }},
        {265,
         "H.265",
         {
             {NV12, "4:2:0 8bit",
              {16777217, 33161220, 16777218, 31064068, 16777219, 26771460, 32538628, 32636932, 30441476, 30539780,
               26247172, 31490052, 31588356, 29392900, 29491204, 31653892},
              0},
             {NV16, "4:2:2 8bit",
              {26771460, 32538628, 32636932, 30441476, 30539780, 26247172, 31490052, 31588356, 29392900, 29491204,
               31653892},
              1},
             {Y800, "4:0:0 8bit", {33325060, 26771460, 32538628, 30441476, 26247172, 31490052, 29392900}, 0},
             {XV15, "4:2:0 10bit",
              {16777218, 31064068, 26771460, 32538628, 32636932, 30441476, 30539780, 26247172, 31490052, 31588356,
               29392900, 29491204, 31653892},
              0},
             {XV20, "4:2:2 10bit",
              {26771460, 32538628, 32636932, 30441476, 30539780, 26247172, 31490052, 31588356, 29392900, 29491204,
               31653892},
              3},
             {XV10, "4:0:0 10bit", {33325060, 31227908, 26771460, 32538628, 30441476, 26247172, 31490052, 29392900}, 1},
         }},
    };
    return lists;
}

}  // namespace

// The name goes out unescaped, so it must already be fit for XML text.
void write_profile_element(std::ostream& out, const std::string& name, uint32_t profile, bool is_default) {
    out << "<profile" << (is_default ? " default=\"1\"" : "") << " val=\"" << profile << "\">" << name
        << "</profile>\r\n";
}

void write_profile_item(std::ostream& out, uint32_t profile, bool is_default) {
    std::string name = profile_name(profile);
    // The mark is part of the visible name as well as an attribute, so a reader of the text alone
    // sees it too.
    if (is_default) name += " (Default)";
    write_profile_element(out, name, profile, is_default);
}

void write_codec_profile_lists(std::ostream& out) {
    for (const codec_list& codec : option_lists()) {
        // The opening tags carry no line end: the first child follows directly.
        out << "<codec val=\"" << codec.codec << "\" name=\"" << codec.name << "\">";
        for (size_t f = 0; f < codec.formats.size(); ++f) {
            const format_list& format = codec.formats[f];
            out << "<profiles" << (f == 0 ? " default=\"1\"" : "") << " val=\"" << format.fourcc << "\" name=\""
                << format.text << "\">";
            // An index past the end of the list would match no entry and leave the format without
            // a default.
            for (size_t p = 0; p < format.profiles.size(); ++p)
                write_profile_item(out, format.profiles[p], p == format.default_index);
            out << "</profiles>\r\n";
        }
        out << "</codec>\r\n";
    }
}
