/*
 * Checks the text functions under the ONVIF service with literal strings: filling reply templates,
 * finding elements, reading numbers, decoding text, building faults and recognising write
 * operations. None of it needs a device, a configuration or a network. The tables mark where
 * lenient reading ends: a missing element reads as empty or 0, whereas overflow and bad references
 * are reported as failures through the return value.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/onvif_soap.h"
#include "net/onvif_operations.h"

// Replacement goes on behind the inserted value. In the second row the value holds the key twice,
// and both copies must remain; searching the inserted text again would never come to an end.
TEST(OnvifSoap, KeysAreReplacedEverywhereButNotInsideWhatWasPutIn) {
    struct row {
        std::string text, key, value, expect;
    } rows[] = {
        {"<a>%%ip%%</a><b>%%ip%%</b>", "%%ip%%", "10.0.0.1", "<a>10.0.0.1</a><b>10.0.0.1</b>"},
        {"x%%ip%%y", "%%ip%%", "%%ip%%%%ip%%", "x%%ip%%%%ip%%y"},
        {"no key here", "%%ip%%", "1", "no key here"},
        {"%%index%%%%index%%", "%%index%%", "", ""},
    };
    for (const row& r : rows) {
        std::string t = r.text;
        replace_key(t, r.key, r.value);
        EXPECT_EQ(t, r.expect) << r.text;
    }
    // A number can be passed directly and is written in decimal with its sign.
    std::string t = "<n>%%v%%</n>";
    replace_key(t, "%%v%%", int64_t{-5});
    EXPECT_EQ(t, "<n>-5</n>");
    // Slots take values verbatim, a "%s" inside a value is not a slot.
    EXPECT_EQ(fill_slots("<a>%s</a><b>%s</b>%", {"%s", "2"}), "<a>%s</a><b>2</b>%");
}

// The valid results are 0 and 1, and -1 covers a larger index, a second digit, a minus sign and a
// missing prefix. A character that is no digit counts as 0, so "VuskProfileX" selects stream 0
// while "Profile_1" selects none.
TEST(OnvifSoap, StreamIndexFromATokenPrefix) {
    struct row {
        const char* body;
        int expect;
    } rows[] = {
        {"<ProfileToken>VuskProfile0</ProfileToken>", 0},
        {"<x token=\"VuskProfile1\"/>", 1},  // the quote after the digit is dropped
        {"<ProfileToken>VuskProfile2</ProfileToken>", -1},
        {"<ProfileToken>VuskProfile12</ProfileToken>", -1},
        {"<ProfileToken>VuskProfile-1</ProfileToken>", -1},
        {"<ProfileToken>Profile_1</ProfileToken>", -1},  // no prefix
        {"<ProfileToken>VuskProfileX</ProfileToken>", 0},  // no digit reads as 0
        {"...VuskProfile1", 1},  // the body ends after the digit
        {"VuskProfile0 VuskProfile1", 0},  // the first occurrence counts
    };
    for (const row& r : rows) EXPECT_EQ(onvif_stream_index(r.body, "VuskProfile"), r.expect) << r.body;
    EXPECT_EQ(onvif_stream_index("<t>VuskVEncoderToken1</t>", "VuskVEncoderToken"), 1);
}

// The prefix is ignored on both sides, so a search for "tds:Name" finds "d:Name". The first match
// decides: a self-closing element gives an empty value even if a filled one follows. Entities
// declared in a doctype are not expanded.
TEST(OnvifSoap, ElementsAreFoundWithOrWithoutPrefixAndAttributes) {
    struct row {
        const char* what;
        std::string body, tag, expect;
    } rows[] = {
        {"unprefixed", "<SetHostname><Name>cam1</Name></SetHostname>", "Name", "cam1"},
        {"prefixed", "<tds:SetHostname><tds:Name>cam2</tds:Name></tds:SetHostname>", "tds:Name", "cam2"},
        {"other prefix", "<d:Name>cam3</d:Name>", "tds:Name", "cam3"},
        {"default namespace", "<Name xmlns=\"http://www.onvif.org/ver10/device/wsdl\">cam4</Name>", "Name", "cam4"},
        {"attribute holding >", "<Name a=\"x>y\">cam5</Name>", "Name", "cam5"},
        {"longer name is another element", "<NameX>no</NameX><Name>cam6</Name>", "Name", "cam6"},
        {"comment skipped", "<!-- <Name>old</Name> --><Name>cam7</Name>", "Name", "cam7"},
        {"CDATA skipped", "<![CDATA[<Name>old</Name>]]><Name>cam8</Name>", "Name", "cam8"},
        {"doctype stays text", "<!DOCTYPE x [<!ENTITY e \"boom\">]><Name>&e;</Name>", "Name", "&e;"},
        {"self-closing", "<Name/><Name>later</Name>", "Name", ""},
        {"no end tag", "<Name>cam9", "Name", ""},
        {"missing", "<Other>x</Other>", "Name", ""},
        {"blank before >", "<tt:Name >a b</tt:Name >", "Name", "a b"},
    };
    for (const row& r : rows) EXPECT_EQ(xml_tag_value(r.body, 0, r.tag), r.expect) << r.what;

    // The empty string from xml_tag_value() cannot tell a missing element from an unclosed one;
    // found and closed can. SetOSD relies on that difference, as it accepts the first and refuses
    // the second.
    xml_element open = find_xml_element("<PlainText>no end", 0, "PlainText");
    EXPECT_TRUE(open.found);
    EXPECT_FALSE(open.closed);
    // The search starts at the given position.
    EXPECT_EQ(xml_tag_value("<Name>a</Name><Name>b</Name>", 5, "Name"), "b");
}

// Blanks and a sign may come first, and reading stops at the first character that is no digit, so
// "12abc" gives 12. An empty or missing element is a successful 0, so a caller cannot tell it from
// a written 0.
TEST(OnvifSoap, NumbersWithSignsAndOverflow) {
    struct row {
        std::string body;
        bool ok;
        int32_t value;
    } rows[] = {
        {"<Hour>7</Hour>", true, 7},
        {"<tt:Hour> +07</tt:Hour>", true, 7},
        {"<Hour>-3</Hour>", true, -3},
        {"<Hour>12abc</Hour>", true, 12},
        {"<Hour></Hour>", true, 0},
        {"<Minute>1</Minute>", true, 0},  // missing reads 0
        {"<Hour>2147483647</Hour>", true, 2147483647},
        {"<Hour>-2147483648</Hour>", true, INT32_MIN},
        {"<Hour>2147483648</Hour>", false, 0},
        {"<Hour>4294967303</Hour>", false, 0},  // 2^32 + 7 must not wrap to 7
        {"<Hour>99999999999999999999999</Hour>", false, 0},
    };
    for (const row& r : rows) {
        // The start value differs from the results in the table, so a successful call that forgot
        // to write its output would be noticed.
        int32_t v = 123;
        EXPECT_EQ(xml_tag_number(r.body, 0, "Hour", v), r.ok) << r.body;
        if (r.ok) {
            EXPECT_EQ(v, r.value) << r.body;
        }
    }
}

// Numeric references become UTF-8 of one to four bytes: 0x20AC gives e2 82 ac. Zero, surrogates
// such as 0xD800 and values above 0x10FFFF are refused, as are unknown entities, a bare ampersand
// and nested markup.
TEST(OnvifSoap, TextDecoding) {
    struct row {
        std::string raw;
        bool ok;
        std::string text;
    } rows[] = {
        {"A&amp;B &lt;3", true, "A&B <3"},
        {"&quot;&apos;&gt;", true, "\"'>"},
        {"&#65;&#x42;&#xe9;&#x20AC;&#128512;", true, "AB\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"&#10;", true, "\n"},  // allowed by XML; the text rules refuse it later
        {"&#0;", false, ""},
        {"&#xD800;", false, ""},
        {"&#x110000;", false, ""},
        {"&#;", false, ""},
        {"&#x;", false, ""},
        {"&nbsp;", false, ""},
        {"a & b", false, ""},
        {"a<b>c</b>", false, ""},
        {"plain", true, "plain"},
    };
    for (const row& r : rows) {
        std::string out;
        EXPECT_EQ(xml_decode_text(r.raw, out), r.ok) << r.raw;
        if (r.ok) {
            EXPECT_EQ(out, r.text) << r.raw;
        }
    }
    EXPECT_EQ(xml_trim(" \r\n\tname \n"), "name");
}

// Without further arguments the fault blames the receiver; the invalid-argument form blames the
// sender and takes its own last subcode. The reason is escaped, so it may hold markup characters.
TEST(OnvifSoap, FaultsCarryCodeSubcodesAndReason) {
    std::string out;
    onvif_fault(out);
    EXPECT_EQ(out.compare(0, 18, "<SOAP-ENV:Envelope"), 0);
    EXPECT_NE(out.find("<SOAP-ENV:Value>env:Receiver</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>"
                       "ter:ActionNotSupported</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>"
                       "ter:InvalidOperation</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Subcode>"),
              std::string::npos);
    EXPECT_NE(out.find("<SOAP-ENV:Text xml:lang=\"en\">Optional Action Not Implemented</SOAP-ENV:Text>"),
              std::string::npos);
    // Emptied so that the searches below see the second fault alone.
    out.clear();
    onvif_invalid_arg_fault(out, "ter:InvalidHostname", "a < b");
    EXPECT_NE(out.find("env:Sender</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>ter:InvalidArgVal"
                       "</SOAP-ENV:Value><SOAP-ENV:Subcode><SOAP-ENV:Value>ter:InvalidHostname"),
              std::string::npos);
    EXPECT_NE(out.find("a &lt; b"), std::string::npos);
}

// The bodies are the five operations the setter tests call. The get operations share the rest of
// their names with them, so matching on "Scopes" or "Hostname" alone would be wrong.
TEST(OnvifSoap, TheLoginListNamesEveryWriteOperation) {
    for (const char* body : {"<SetSystemDateAndTime/>", "<SetScopes/>", "<SystemReboot/>", "<SetHostname/>",
                             "<SetOSD/>"})
        EXPECT_TRUE(names_onvif_write_operation(body)) << body;
    for (const char* body : {"<GetSystemDateAndTime/>", "<GetScopes/>", "<GetOSDs/>", "<GetHostname/>"})
        EXPECT_FALSE(names_onvif_write_operation(body)) << body;
}
