/*
 * Checks the codec and profile lists that are written as markup text, and the profile names they
 * contain. The whole output is compared with a stored golden text, while further tests look at
 * single rules, so that a failure points to the rule that broke. Those rules cover where line ends
 * fall, which entries are defaults and which formats belong to which codec. The helpers write the
 * lists into a string and cut out one codec's part, so the checks are plain substring searches.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "api/codec_option_lists.h"
#include "core/file_utils.h"
#include "media/profile_names.h"

namespace {

// The directory is a macro set by the build, so the tests don't depend on the working directory.
std::string fixture(const std::string& name) {
    return std::string(ENCODERD_TESTS_DIR) + "/fixtures/webapi/" + name;
}

std::string lists_text() {
    std::ostringstream out;
    write_codec_profile_lists(out);
    return out.str();
}

// The text of one codec element ("<codec val=\"96\"" up to its "</codec>").
std::string codec_element(const std::string& all, const std::string& codec) {
    // The closing quote is part of the search, so a codec value that merely begins with the same
    // digits doesn't match. An absent codec gives an empty string.
    size_t start = all.find("<codec val=\"" + codec + "\"");
    if (start == std::string::npos) return "";
    size_t end = all.find("</codec>", start);
    return all.substr(start, end - start);
}

}  // namespace

TEST(ProfileName, NamesKnownIdentifiersAndUnknowForOthers) {
    const struct {
        uint32_t id;
        const char* name;
    } cases[] = {
        {0u, "Unknow"},
        {1u, "Unknow"},
        {101u, "Unknow"},
        {16777216u, "Unknow"},  // the bare H.265 base value
        {0xffffffffu, "Unknow"},
        {66u, "AVC Baseline"},
        {110u, "AVC High 10"},
        {578u, "AVC Constrained Baseline"},
        {12388u, "AVC Constrained High"},
        {1048653u, "Sony XAVC Main"},
        {3147898u, "Sony XAVC High 4:2:2 Intra VBR"},
        {5243002u, "Sony XAVC High 4:2:2"},
        {16777217u, "HEVC Main"},
        {16777219u, "HEVC Main Still Picture"},
        {26247172u, "HEVC Main 4:2:2 12"},
        {31227908u, "HEVC Monochrome 10"},
        {31653892u, "HEVC Main 4:4:4 Still Picture"},
        {33325060u, "HEVC Monochrome"},
    };
    // The value and pointer overloads must agree for each identifier.
    for (const auto& c : cases) {
        EXPECT_STREQ(c.name, profile_name(c.id)) << c.id;
        EXPECT_STREQ(c.name, profile_name(&c.id)) << c.id;
    }
    // A null pointer gets the same name as an unknown identifier.
    EXPECT_STREQ("Unknow", profile_name(static_cast<const uint32_t*>(nullptr)));
}

TEST(CodecProfileLists, MatchGoldenTextByteForByte) {
    std::string golden = read_file(fixture("codec_profile_lists.txt"));
    // Stops here if the fixture gave no text, instead of reporting a mismatch against nothing.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(golden, lists_text());
}

TEST(CodecProfileLists, DefaultsAndLineEndsSitWhereThePageExpectsThem) {
    std::string all = lists_text();
    // Opening tags run straight into their first child; every close ends a line.
    EXPECT_EQ(0u, all.find("<codec val=\"96\" name=\"H.264\"><profiles default=\"1\" val=\"842094158\" "
                           "name=\"4:2:0 8bit\"><profile val=\"578\">"));
    EXPECT_NE(std::string::npos, all.find("<profile default=\"1\" val=\"100\">AVC High (Default)</profile>\r\n"));
    // The character after the tag's closing bracket must already begin the first entry. The space
    // in the search keeps the list tag apart from the entry tag, whose name is its prefix.
    for (size_t at = all.find("<profiles "); at != std::string::npos; at = all.find("<profiles ", at + 1))
        EXPECT_EQ(all.find(">", at) + 1, all.find("<profile ", at)) << "a line end before the list at " << at;
    for (size_t at = all.find("<codec "); at != std::string::npos; at = all.find("<codec ", at + 1))
        EXPECT_EQ(all.find(">", at) + 1, all.find("<profiles ", at)) << "a line end before the codec's lists";
    // The two closing tags with their line ends are 13 and 10 characters, 23 in all.
    EXPECT_EQ("</profiles>\r\n</codec>\r\n", all.substr(all.size() - 23));

    std::string h264 = codec_element(all, "96"), h265 = codec_element(all, "265");
    // Without these, an absent codec would pass the "not found" checks below on an empty string.
    ASSERT_FALSE(h264.empty());
    ASSERT_FALSE(h265.empty());
    // One default format per codec: its first.
    for (const std::string* codec : {&h264, &h265}) {
        // The first list must be the one marked as default, and the search from one character
        // further on must find no second mark.
        size_t first = codec->find("<profiles default=\"1\"");
        EXPECT_EQ(codec->find("<profiles"), first);
        EXPECT_EQ(std::string::npos, codec->find("<profiles default=\"1\"", first + 1));
    }
    // H.265 4:2:2 8bit: the second entry is the default, not the first.
    EXPECT_NE(std::string::npos,
              h265.find("name=\"4:2:2 8bit\"><profile val=\"26771460\">HEVC Main 12</profile>\r\n"
                        "<profile default=\"1\" val=\"32538628\">HEVC Main 4:2:2 (Default)</profile>\r\n"));
    // 4:0:0 formats exist only under H.265.
    EXPECT_EQ(std::string::npos, h264.find("4:0:0"));
    EXPECT_NE(std::string::npos, h265.find("val=\"808466521\" name=\"4:0:0 8bit\""));
    EXPECT_NE(std::string::npos, h265.find("val=\"808539736\" name=\"4:0:0 10bit\""));
    // Every list has exactly one default entry.
    size_t lists = 0, defaults = 0;
    // The space before "default" in the second search keeps list tags out of the entry count, so
    // both totals can be compared.
    for (size_t at = all.find("<profiles"); at != std::string::npos; at = all.find("<profiles", at + 1)) ++lists;
    for (size_t at = all.find("<profile default"); at != std::string::npos; at = all.find("<profile default", at + 1))
        ++defaults;
    EXPECT_EQ(10u, lists);
    EXPECT_EQ(10u, defaults);
    // Every identifier used in the lists must have a name.
    EXPECT_EQ(std::string::npos, all.find("Unknow"));
}

TEST(CodecProfileLists, ProfileItemMarksTheDefault) {
    std::ostringstream out;
    write_profile_item(out, 16777218u, true);
    write_profile_item(out, 66u, false);
    // An identifier without a name is still written, with the fallback text. The "(Default)"
    // suffix and the attribute appear together, on the first item only.
    write_profile_item(out, 7u, false);
    EXPECT_EQ("<profile default=\"1\" val=\"16777218\">HEVC Main 10 (Default)</profile>\r\n"
              "<profile val=\"66\">AVC Baseline</profile>\r\n"
              "<profile val=\"7\">Unknow</profile>\r\n",
              out.str());
}
