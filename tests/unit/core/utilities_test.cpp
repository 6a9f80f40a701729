/*
 * Checks the small helpers for XML text, request parameters, line splitting, whole files, the
 * program's folder and time texts. Most tests are tables of input and expected output run through
 * one loop, so a new case is usually one more row. Output arguments are filled with a marker
 * beforehand, which shows whether a failed call left them alone. The file tests work in a
 * temporary directory, and a guard pins the time zone where the result depends on it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>

#include "core/file_utils.h"
#include "core/request_params.h"
#include "core/time_utils.h"
#include "core/xml_writer.h"

// The text is escaped in a single pass, so the & of an existing "&amp;" is escaped again and gives
// "&amp;amp;". Tab survives, while CR, LF, 0x01, 0x1f and 0x7f vanish without a replacement.
TEST(XmlEscape, EscapesEachSpecialCharacterOnceAndDropsControlBytes) {
    struct {
        std::string in, out;
    } cases[] = {
        {"a<b&c", "a&lt;b&amp;c"},
        {"\"x'", "&quot;x&apos;"},
        {"a>b", "a&gt;b"},
        {"&amp;", "&amp;amp;"},
        {"plain text 1.2.3", "plain text 1.2.3"},
        {"t\tc\r\nl\x01\x1f\x7f!", "t\tc\r\nl!"},
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},  // UTF-8 passes through
    };
    for (const auto& c : cases) EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

TEST(XmlWriteElement, WritesOneElementAndCrLf) {
    std::ostringstream out;
    xml_write_element(out, "ip", std::string("1.2.3.4"));
    xml_write_element(out, "n", int32_t(-1));
    xml_write_element(out, "u", uint32_t(4294967295u));
    // An atomic can't be copied, so this call shows that the writer takes it by reference and
    // prints the value it holds.
    std::atomic<uint32_t> a{7};
    xml_write_element(out, "a", a);
    xml_write_element(out, "s", "<&>");
    EXPECT_EQ(out.str(),
              "<ip>1.2.3.4</ip>\r\n<n>-1</n>\r\n<u>4294967295</u>\r\n<a>7</a>\r\n<s>&lt;&amp;&gt;</s>\r\n");
}

// Names are compared in full and with case: "other" doesn't find "Other", and "nam" doesn't find
// "name". A miss leaves the output argument as it was.
TEST(FindParam, FirstExactMatchWins) {
    request_params p = {{"name", "first"}, {"name", "second"}, {"Other", "x"}};
    std::string v = "unchanged";
    EXPECT_TRUE(find_param(p, "name", v));
    EXPECT_EQ(v, "first");
    v = "unchanged";
    EXPECT_FALSE(find_param(p, "other", v));
    EXPECT_FALSE(find_param(p, "nam", v));
    EXPECT_EQ(v, "unchanged");
}

// Leading digits count and the rest is ignored, so "12abc" gives 12, while "abc" and the empty
// text are found as 0. A value outside the target type is reported as not found: 2147483648 fails
// as int but passes as uint, and -1 the other way round.
TEST(FindParam, NumbersInRangeOrNotFound) {
    struct {
        const char* value;
        bool int_found;
        int32_t int_value;
        bool uint_found;
        uint32_t uint_value;
    } cases[] = {
        {"42", true, 42, true, 42},
        {"-1", true, -1, false, 0},
        {"12abc", true, 12, true, 12},
        {"abc", true, 0, true, 0},
        {"", true, 0, true, 0},
        {"2147483647", true, 2147483647, true, 2147483647u},
        {"2147483648", false, 0, true, 2147483648u},
        {"-2147483648", true, INT32_MIN, false, 0},
        {"4294967295", false, 0, true, 4294967295u},
        {"4294967473", false, 0, false, 0},  // must not wrap to 177
        {"99999999999999999999", false, 0, false, 0},
        {"-0", true, 0, true, 0},
    };
    for (const auto& c : cases) {
        request_params p = {{"v", c.value}};
        // No row expects 12345, so a result of 0 that was found can be told from an output that
        // was never written.
        int32_t i = 12345;
        uint32_t u = 12345;
        EXPECT_EQ(find_param_int(p, "v", i), c.int_found) << c.value;
        EXPECT_EQ(i, c.int_found ? c.int_value : 12345) << c.value;
        EXPECT_EQ(find_param_uint(p, "v", u), c.uint_found) << c.value;
        EXPECT_EQ(u, c.uint_found ? c.uint_value : 12345u) << c.value;
    }
    int32_t i = 5;
    EXPECT_FALSE(find_param_int({}, "v", i));
    EXPECT_EQ(i, 5);
}

// A line feed ends a line, and a carriage return is dropped just before it or at the end of the
// text; inside a line, as in "a\rb", it stays. A final line feed adds no empty line, but two in a
// row do.
TEST(SplitTextLines, LineEndsAndCarriageReturns) {
    struct {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {std::string("a\r\nb\n\nc\r"), {"a", "b", "", "c"}},
        {"x", {"x"}},
        {"\n", {""}},
        {"x\n", {"x"}},
        {"\nx", {"", "x"}},
        {"a\rb\n", {"a\rb"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        // The existing element proves that lines are appended and the vector isn't cleared first.
        std::vector<std::string> lines = {"kept"};
        split_text_lines(c.text.data(), static_cast<uint32_t>(c.text.size()), lines);
        std::vector<std::string> want = {"kept"};
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(lines, want) << testing::PrintToString(c.text);
    }
}

TEST(Files, ReadAndWriteWholeFiles) {
    // mkdtemp() replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/encoderd-files-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/f";
    std::string big(5000, 'q');
    big[1023] = '\0';  // binary safe, and longer than one chunk
    EXPECT_TRUE(write_file(path, big));
    EXPECT_EQ(read_file(path), big);
    // The file held 5000 bytes before, so this also shows that writing cuts off the old content.
    EXPECT_TRUE(write_file(path, std::string(1024, 'x')));  // exactly one chunk
    EXPECT_EQ(read_file(path), std::string(1024, 'x'));
    EXPECT_EQ(read_file(std::string(dir) + "/missing"), "");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(write_file(std::string(dir) + "/no/such/dir", "x"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open file " + std::string(dir) + "/no/such/dir failed\n");
    // Files under /proc report a size of 0, so this succeeds only if reading goes on to the end of
    // the file instead of trusting the size.
    EXPECT_NE(read_file("/proc/self/status").find("Name:"), std::string::npos);
    // The file must go first, as rmdir() removes only empty directories.
    unlink(path.c_str());
    rmdir(dir);
}

// The slash at the end lets callers append a file name directly, as the access() check does with
// the name of the test binary.
TEST(ProgramDirectory, IsTheExecutablesFolderWithSlash) {
    std::string d = program_directory();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back(), '/');
    EXPECT_EQ(access((d + "unit_tests").c_str(), X_OK), 0) << d;
}

namespace {
// Runs the body with TZ set, restoring the previous zone afterwards.
struct zone_guard {
    explicit zone_guard(const char* tz) {
        const char* old = getenv("TZ");
        had = old != nullptr;
        // The text is copied because the pointer from getenv() may no longer be valid after
        // setenv().
        if (had) saved = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~zone_guard() {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // Tells an unset TZ from an empty one, which mean different things to the C library and must
    // be restored differently.
    bool had;
    std::string saved;
};
}  // namespace

// Times before 2018-06-01 00:00 give -1, as from a clock that was never set; from that second on
// the result is hours * 60 + minutes. For 22:22 that is 22 * 60 + 22 = 1342.
TEST(TimeTexts, MinuteOfDayNeedsAPlausibleClock) {
    zone_guard utc("UTC0");
    struct {
        time_t at;
        int minute;
    } cases[] = {
        {1767236400, 180},   // 2026-01-01 03:00 UTC
        {1514764800, -1},    // 2018-01-01
        {1527811199, -1},    // 2018-05-31 23:59:59
        {1527811200, 0},     // 2018-06-01 00:00
        {1647987742, 1342},  // the fixed start date 2022-03-22 22:22:22
        {86400, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(minute_of_day(c.at), c.minute) << c.at;
}

// The elapsed seconds are read as a date counted from 1970-01-01, with year, month and day all
// starting at 0. Forty days later is February 10, hence month 01 and day 09.
TEST(TimeTexts, UptimeCountsOnTheCalendarOf1970) {
    int64_t start = record_start_time();
    EXPECT_EQ(uptime_text(start), "0000-00-00 00:00:00");
    EXPECT_EQ(uptime_text(start + 86400 + 2 * 3600 + 3), "0000-00-01 02:00:03");
    EXPECT_EQ(uptime_text(start + 40 * 86400), "0000-01-09 00:00:00");
    EXPECT_EQ(start_time(), static_cast<int32_t>(start));
}

// The clock moves on, so the test fixes the length and some separators, not the digits.
TEST(TimeTexts, LocalTimeTextHasTheFixedShape) {
    std::string t = local_time_text();
    ASSERT_EQ(t.size(), 19u);
    EXPECT_EQ(t[4], '-');
    EXPECT_EQ(t[10], ' ');
    EXPECT_EQ(t[16], ':');
}
