/*
 * Checks three text helpers for RTSP requests on fixed inputs: header lookup in a list of lines,
 * parsing of number pairs in a Transport value, and the tests for control bytes and session ids.
 * The first two are table-driven, with output variables preset to a marker so that a failed or
 * empty lookup shows whether they changed.
 */
#include <gtest/gtest.h>

#include "net/rtsp_text.h"

TEST(RtspText, FindLineValueTakesTheRestOfTheFirstMatchingLine) {
    // The key may match inside a line as well as at its start: "RTP/AVP;" is found within the
    // Transport line and yields "unicast". Of the two CSeq lines the first wins, so the value is
    // 4, not 9.
    const std::vector<std::string> lines = {"SETUP rtsp://h/0/track2 RTSP/1.0", "CSeq: 4",
                                            "Session: ", "Transport: RTP/AVP;unicast", "CSeq: 9"};
    struct {
        const char* key;
        bool found;
        const char* value;  // what the value holds afterwards (it starts as "old")
    } cases[] = {
        {"CSeq: ", true, "4"},
        {"Session: ", true, "old"},  // empty rest: found, value untouched
        {"SETUP rtsp://", true, "h/0/track2 RTSP/1.0"},
        {"cseq: ", true, "4"},  // header names in any case
        {"SESSION: ", true, "old"},
        {"Range: ", false, "old"},
        {"RTP/AVP;", true, "unicast"},
    };
    for (const auto& c : cases) {
        std::string value = "old";
        EXPECT_EQ(find_line_value(lines, c.key, value), c.found) << c.key;
        EXPECT_EQ(value, c.value) << c.key;
    }
}

// A lone number n stands for n and n+1, and both must lie within low..high. Thus 5000 gives
// 5000-5001, while 65535 fails because 65536 is out of range. A dangling "5000-" is an error, not
// a lone number.
TEST(RtspText, NumberPairsAreCheckedAndASingleNumberMeansThePair) {
    struct {
        const char* transport;
        const char* key;
        int low, high;
        bool ok;
        int first, second;
    } cases[] = {
        {"RTP/AVP;unicast;client_port=5000-5001", "client_port=", 1, 65535, true, 5000, 5001},
        {"RTP/AVP;unicast;client_port=5000", "client_port=", 1, 65535, true, 5000, 5001},
        {"RTP/AVP;unicast;client_port=5000;mode=play", "client_port=", 1, 65535, true, 5000, 5001},
        {"RTP/AVP/TCP;interleaved=0", "interleaved=", 0, 255, true, 0, 1},
        {"RTP/AVP/TCP;interleaved=2-3", "interleaved=", 0, 255, true, 2, 3},
        {"RTP/AVP/TCP;interleaved=254-255", "interleaved=", 0, 255, true, 254, 255},
        {"RTP/AVP/TCP;interleaved=255", "interleaved=", 0, 255, false, -1, -1},  // 256 implied
        {"RTP/AVP/TCP;interleaved=256-257", "interleaved=", 0, 255, false, -1, -1},
        {"client_port=0-1", "client_port=", 1, 65535, false, -1, -1},
        {"client_port=65535-65536", "client_port=", 1, 65535, false, -1, -1},
        {"client_port=65535", "client_port=", 1, 65535, false, -1, -1},
        {"client_port=-5-6", "client_port=", 1, 65535, false, -1, -1},
        {"client_port=5000-", "client_port=", 1, 65535, false, -1, -1},
        {"client_port=99999999999999999999", "client_port=", 1, 65535, false, -1, -1},
        {"client_port=abc", "client_port=", 1, 65535, false, -1, -1},
        {"RTP/AVP;multicast", "client_port=", 1, 65535, false, -1, -1},
    };
    for (const auto& c : cases) {
        // Rejected cases must end with both outputs still at -1, so a half-parsed pair never
        // shows.
        int first = -1, second = -1;
        EXPECT_EQ(parse_number_pair(c.transport, c.key, c.low, c.high, first, second), c.ok)
            << c.transport;
        EXPECT_EQ(first, c.first) << c.transport;
        EXPECT_EQ(second, c.second) << c.transport;
    }
}

TEST(RtspText, ControlBytesAndSessionIds) {
    EXPECT_FALSE(has_control_bytes("rtsp://10.0.0.1:554/0 ~!"));
    EXPECT_TRUE(has_control_bytes(std::string("a\nb")));
    EXPECT_TRUE(has_control_bytes(std::string("a\tb")));
    EXPECT_TRUE(has_control_bytes(std::string("a\x7f")));
    // The explicit length keeps the NUL; built from the bare literal, the string would end at "a".
    EXPECT_TRUE(has_control_bytes(std::string("a\0b", 3)));
    const std::string id = make_session_id();
    // An empty id would pass the digit check below, since find_first_not_of finds nothing in it,
    // so this comes first.
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
}
