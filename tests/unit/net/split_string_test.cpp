/*
 * Checks split_string through a table: pieces are appended to the vector and cut from the front of
 * the text, which keeps whatever was not taken.
 */
#include <gtest/gtest.h>

#include "net/split_string.h"

TEST(SplitString, PiecesBeforeEachSeparatorUntilAnEmptyOne) {
    // For "a;;b;" the piece "a" is taken, then the empty piece stops the split and ";b;" stays.
    struct {
        std::string text, sep;
        std::vector<std::string> pieces;
        std::string rest;
    } cases[] = {
        {"a;b;c", ";", {"a", "b"}, "c"},
        {"a;b;", ";", {"a", "b"}, ""},
        {"a;;b;", ";", {"a"}, ";b;"},
        {"\r\nx", "\r\n", {}, "\r\nx"},
        {"one\r\ntwo\r\n", "\r\n", {"one", "two"}, ""},
        {"none", ";", {}, "none"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> pieces = {"old"};
        std::string text = c.text;
        split_string(pieces, text, c.sep.c_str());
        std::vector<std::string> want = {"old"};
        want.insert(want.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(pieces, want) << c.text;
        EXPECT_EQ(text, c.rest) << c.text;
    }
}
