// OSD areas byte for byte on the simulated board's planes: descriptors,
// pixel offsets, commands, clamps and the clock redraw.
#include "media/osd_overlay.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/config_records.h"
#include "media/encode_pipeline.h"
#include "media/osd_devices.h"
#include "media/osd_text.h"
#include "platform/sim/sim_board.h"
#include "platform/sim/sim_osd.h"
#include "tests/unit/core/config_test_env.h"
#include "tests/unit/media/osd_test_util.h"

using namespace osd_test;

namespace {

// The time the clock areas draw, moved by hand. SetUp puts it back, so a test that advances it
// does not affect the next one.
int64_t g_now = 1700000000;
int64_t fixed_now() { return g_now; }

// Sets up two streams, 1280x720 and 640x360, with their OSD areas off. A test switches areas on
// with set_area, runs a pass with build, then compares the plane's memory, its command log and the
// printed lines with what the settings should give.
struct OsdOverlay : ::testing::Test {
    config_test_env env;
    scoped_work_dir dir;

    void SetUp() override {
        g_now = 1700000000;
        for (int s = 0; s < 2; ++s) {
            stream_config& c = config_stream(s);
            c.venc_input = 0;
            c.venc_width = s == 0 ? 1280 : 640;
            c.venc_height = s == 0 ? 720 : 360;
            for (osd_config& o : c.osd) o.enable = 0;
        }
        // The overlay is a single shared instance that outlives the fixture, so TearDown has to
        // take this function out again.
        osd_overlay::instance().set_seconds_source(fixed_now);
        printed([] { osd_reopen_devices(true); });
    }
    void TearDown() override { osd_overlay::instance().set_seconds_source(nullptr); }

    // Finds the plane through the stream's current input mapping on each call, so after a change
    // of venc_input the same stream number can lead to the other device.
    static sim_osd_plane& plane(int stream) {
        auto p = std::dynamic_pointer_cast<sim_osd_plane>(
            board().device("/dev/osd" + std::to_string(physical_input_index(stream))));
        EXPECT_TRUE(p);
        return *p;
    }
    // The table starts with 8 bytes, followed by three descriptors of 24 bytes each, so area 2 is
    // at 8 + 48 = 56 and the pixels start at 8 + 72 = 80. The result is a copy, which a test can
    // keep and compare after a later pass.
    static osd_area_descriptor descriptor(int stream, int area) {
        osd_area_descriptor d;
        memcpy(&d, plane(stream).memory() + 8 + 24 * area, sizeof d);
        return d;
    }
    // One full pass: the reopen call asks for a rebuild, and osd_init_static_areas carries it out.
    // Without the request the second call changes nothing. Returns what both printed.
    static std::string build() {
        return printed([] {
            osd_reopen_devices(false);
            osd_init_static_areas();
        });
    }
    // Fills in one area of the configuration only; the plane changes at the next build. In these
    // tests type 2 takes its picture from bmp, types 0 and 10 draw txt, and 11 is the clock, which
    // needs neither.
    static void set_area(int stream, int area, int type, int x, int y, const std::string& txt, const std::string& bmp,
                         uint32_t bcolor = k_osd_no_background) {
        osd_config& o = config_stream(stream).osd[area];
        o.enable = 1;
        o.type = type;
        o.x = x;
        o.y = y;
        o.alpha = 200;
        o.font_size = 20;
        o.color = 0xFFFF00;
        o.bcolor = bcolor;
        o.txt.assign(txt);
        o.bmp.assign(bmp);
    }
    // Writes a test logo whose pixels tell their own position. A non-zero cut_to shortens the file
    // while the header keeps the full width and height, so a huge picture can be claimed by a
    // small file.
    static void logo(const char* name, int width, int height, size_t cut_to = 0) {
        bmp_recipe s;
        s.width = width;
        s.height = height;
        s.cut_to = cut_to;
        // Alpha is 0xff, red the row, green the column and blue fixed at 0x5a: row 31, column 3
        // gives 0xff1f035a. Row and column wrap at 256.
        s.pixel = [](int r, int c) { return 0xff000000u | (r & 0xff) << 16 | (c & 0xff) << 8 | 0x5a; };
        write_bytes(name, make_bmp(s));
    }
};

TEST_F(OsdOverlay, ThreeAreasLaidOutOneAfterTheOther) {
    logo("logo.bmp", 64, 32);
    set_area(0, 0, 0, 16, 20, "Encoder 1", "");
    set_area(0, 1, 11, 16, 80, "", "");
    set_area(0, 2, 2, 600, 40, "", "logo.bmp");
    // The command log is counted from here, because SetUp has already opened the planes and only
    // this pass matters.
    const size_t before = plane(0).commands().size();
    std::string out = build();

    const std::vector<uint64_t> cmds = plane(0).commands();
    // One begin and one commit enclose the whole pass, however many areas it writes.
    ASSERT_EQ(cmds.size(), before + 2);
    EXPECT_EQ(cmds[before], k_osd_begin_update);
    EXPECT_EQ(cmds[before + 1], k_osd_commit);
    // The commit's snapshot holds all three descriptors as written.
    const sim_osd_table t = plane(0).table();
    EXPECT_EQ(t.width, 1280u);
    EXPECT_EQ(t.height, 720u);
    const osd_area_descriptor d0 = descriptor(0, 0), d1 = descriptor(0, 1), d2 = descriptor(0, 2);
    EXPECT_EQ(memcmp(t.areas, plane(0).memory() + 8, 72), 0);

    tuft::shared_buffer text;
    // Renders the same text with the size and colours set_area uses, as the reference for both the
    // dimensions and the pixels. A change to those defaults has to be made here too.
    ASSERT_EQ(render_osd_text(20, "Encoder 1", text, 0xFFFF00, k_osd_no_background, 0, "utf-8"), 0);
    EXPECT_EQ(d0.flags, 1);
    EXPECT_EQ(d0.alpha, 200);
    EXPECT_EQ(d0.x, 16);
    EXPECT_EQ(d0.y, 20);
    EXPECT_EQ(d0.shown_width, bitmap_width(text));
    EXPECT_EQ(d0.stride, bitmap_width(text) * 4);
    EXPECT_EQ(d0.shown_height, bitmap_height(text));
    EXPECT_EQ(d0.size, static_cast<uint32_t>(bitmap_width(text) * 4 * bitmap_height(text)));
    // The first pixels follow directly after the table: 8 + 3 * 24 = 80.
    EXPECT_EQ(d0.offset, 80u);
    EXPECT_EQ(memcmp(plane(0).memory() + 80, text.data(), d0.size), 0);

    // The clock's size is taken from its own descriptor instead of being worked out here; what
    // counts is that each area starts where the one before it ends.
    EXPECT_EQ(d1.offset, 80u + d0.size);
    EXPECT_EQ(d2.offset, d1.offset + d1.size);
    EXPECT_EQ(d2.shown_width, 64);
    EXPECT_EQ(d2.shown_height, 32);
    EXPECT_EQ(d2.stride, 256);
    // Logo pixels red, green, blue, alpha: top-left is (0x00, 0x00, 0x5a).
    const uint8_t* p = plane(0).memory() + d2.offset;
    EXPECT_EQ(p[0], 0x00);
    EXPECT_EQ(p[2], 0x5a);
    EXPECT_EQ(p[3], 0xff);
    EXPECT_EQ(p[(31 * 64 + 3) * 4 + 0], 31);  // row 31: red 31, column 3: green 3
    EXPECT_EQ(p[(31 * 64 + 3) * 4 + 1], 3);

    char line[128];
    // The printed offset is the first free byte after the area, not where the area starts, hence
    // 80 plus the text's size.
    snprintf(line, sizeof line, "init_static_txt stream:0 area:0, %dx%d %%4=%d, offset=%u\n", bitmap_width(text),
             bitmap_height(text), bitmap_width(text) % 4, static_cast<unsigned>(80u + d0.size));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    snprintf(line, sizeof line, "init_static_logo stream:0 area:2, 64x32 %%4=0, offset=%u\n", static_cast<unsigned>(d2.offset + d2.size));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    snprintf(line, sizeof line, "osd0 offset: %u, 1280 * 720\n", static_cast<unsigned>(d2.offset + d2.size));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // Stream 1 had nothing enabled: an empty table, still bracketed.
    EXPECT_NE(out.find("osd1 offset: 80, 640 * 360\n"), std::string::npos) << out;
}

TEST_F(OsdOverlay, SwitchedOffAreaKeepsItsOtherFields) {
    set_area(0, 0, 0, 30, 40, "ON", "");
    build();
    osd_area_descriptor on = descriptor(0, 0);
    ASSERT_EQ(on.flags, 1);
    config_stream(0).osd[0].enable = 0;
    build();
    osd_area_descriptor off = descriptor(0, 0);
    EXPECT_EQ(off.flags, 0);
    // With the flag put back, the whole descriptor must match: switching off clears the flag and
    // leaves position, size and offset in place.
    off.flags = 1;
    EXPECT_EQ(memcmp(&on, &off, sizeof on), 0);
}

// A logo's real size and position, then the descriptor fields expected from them. An empty line
// means that the output is not checked.
struct clamp_case {
    const char* name;
    int width, height;  // logo
    int x, y;
    int shown_width, stride, shown_height, flags;
    const char* line;
};

TEST_F(OsdOverlay, LogoClampsAndLimits) {
    // Clamping changes what is shown, not how the pixels are stored: a 2000 wide logo shows 1280
    // columns but keeps a stride of 2000 * 4 = 8000. At y 710 of 720 lines, 10 of 40 rows remain.
    // A position equal to the width or height already leaves nothing to show. The cases reuse area
    // 0, so the zeros of the last one must replace the values of the case before.
    const clamp_case cases[] = {
        {"2000 wide", 2000, 4, 0, 0, 1280, 8000, 4, 1, ""},
        {"2000 wide on a 1920 plane", 2000, 4, 0, 0, 1920, 8000, 4, 1, ""},
        {"101 x 51 -> 100 x 50", 101, 51, 10, 10, 100, 400, 50, 1, ""},
        {"past the bottom", 40, 40, 10, 710, 40, 160, 10, 1, "new_height:10\n"},
        {"x beyond the width", 40, 40, 1280, 10, 0, 160, 40, 0, ""},
        {"y beyond the height", 40, 40, 10, 720, 40, 160, 0, 0, ""},
        {"16384 wide", 16384, 2, 0, 0, 0, 0, 0, 0, "does not fit the plane, not shown\n"},
    };
    for (const clamp_case& c : cases) {
        // The plane's width is picked by the text of the case name, so renaming a case can change
        // what it tests.
        config_stream(0).venc_width = strstr(c.name, "1920") ? 1920 : 1280;
        // The widest files are cut short: the missing rows are transparent.
        logo("l.bmp", c.width, c.height, c.width >= 2000 ? 4000 : 0);
        set_area(0, 0, 2, c.x, c.y, "", "l.bmp");
        std::string out = build();
        const osd_area_descriptor d = descriptor(0, 0);
        EXPECT_EQ(d.flags & 1, c.flags) << c.name;
        EXPECT_EQ(d.shown_width, c.shown_width) << c.name;
        EXPECT_EQ(d.stride, c.stride) << c.name;
        EXPECT_EQ(d.shown_height, c.shown_height) << c.name;
        if (*c.line) {
            EXPECT_NE(out.find(c.line), std::string::npos) << c.name << ": " << out;
        }
        // The size still covers all 40 rows of 160 bytes, 6400 in total, although only 10 are
        // shown.
        if (c.shown_height == 10) {
            EXPECT_EQ(d.size, 160u * 40);
        }
    }
}

TEST_F(OsdOverlay, TextPastTheBottomIsShortened) {
    tuft::shared_buffer text;
    ASSERT_EQ(render_osd_text(20, "Low", text, 0xFFFF00, k_osd_no_background, 0, "utf-8"), 0);
    // The text must be taller than the 10 lines left below y 710, or the clamp would have nothing
    // to cut.
    ASSERT_GT(bitmap_height(text), 10);
    set_area(0, 0, 10, 8, 720 - 10, "Low", "");
    std::string out = build();
    EXPECT_EQ(descriptor(0, 0).shown_height, 10);
    EXPECT_NE(out.find("new_height:10\n"), std::string::npos) << out;
}

TEST_F(OsdOverlay, AreasPastTheMappingAreNotShown) {
    // Two logos whose headers claim 1920 x 4000 (30.7 MB of pixels each):
    // the first fits, the second would end past the mapping.
    logo("big.bmp", 1920, 4000, 6000);
    set_area(0, 0, 2, 0, 0, "", "big.bmp");
    set_area(0, 1, 2, 0, 0, "", "big.bmp");
    std::string out = build();
    EXPECT_EQ(descriptor(0, 0).flags & 1, 1);
    EXPECT_EQ(descriptor(0, 1).flags & 1, 0);
    EXPECT_NE(out.find("osd0 area 1: 1920x4000 does not fit the plane, not shown\n"), std::string::npos) << out;
    // A refused area takes no space: the final offset is 80 + 30720000 = 30720080, the end of the
    // first logo alone.
    EXPECT_NE(out.find("osd0 offset: " + std::to_string(80 + 1920 * 4000 * 4)), std::string::npos) << out;
}

// Two clocks on one stream, with their pixels and descriptors saved after the build. Once the time
// moves on by a second, the first must differ from its copy and the second must not.
TEST_F(OsdOverlay, OnlyTheFirstClockOfAStreamAdvances) {
    set_area(0, 0, 11, 10, 10, "", "", 0x000000);
    set_area(0, 1, 11, 10, 100, "", "", 0x000000);
    build();
    const osd_area_descriptor a = descriptor(0, 0), b = descriptor(0, 1);
    std::vector<uint8_t> a0(plane(0).memory() + a.offset, plane(0).memory() + a.offset + a.size);
    std::vector<uint8_t> b0(plane(0).memory() + b.offset, plane(0).memory() + b.offset + b.size);
    const size_t commands = plane(0).commands().size();

    osd_refresh_clock();  // same second: nothing drawn
    EXPECT_EQ(memcmp(plane(0).memory() + a.offset, a0.data(), a0.size()), 0);
    g_now += 1;
    osd_refresh_clock();
    EXPECT_NE(memcmp(plane(0).memory() + a.offset, a0.data(), a0.size()), 0);
    EXPECT_EQ(memcmp(plane(0).memory() + b.offset, b0.data(), b0.size()), 0);
    EXPECT_EQ(plane(0).commands().size(), commands);  // redraws write no command
    // The redraw replaces pixels in place; the descriptor, with its offset and size, stays as the
    // build left it.
    EXPECT_EQ(memcmp(&a, plane(0).memory() + 8, sizeof a), 0);
}

TEST_F(OsdOverlay, RebuildRequestTakesTheCurrentSettings) {
    set_area(1, 2, 0, 10, 10, "first", "");
    build();
    const osd_area_descriptor before = descriptor(1, 2);
    config_stream(1).osd[2].txt.assign("a longer second text");
    // The request made in build was used up by that pass, so the new text in the configuration has
    // no effect yet.
    osd_init_static_areas();  // nothing asked: nothing rebuilt
    // Area 2 starts 48 bytes into the descriptors, two times 24.
    EXPECT_EQ(memcmp(&before, plane(1).memory() + 8 + 48, sizeof before), 0);
    const size_t commands = plane(1).commands().size();
    osd_reopen_devices(false);
    printed([] { osd_init_static_areas(); });
    EXPECT_GT(descriptor(1, 2).shown_width, before.shown_width);
    EXPECT_EQ(plane(1).commands().size(), commands + 2);
}

// Stream 0 on SDI and stream 1 on HDMI swap the chains: a pass reopens the
// planes so that each stream's table lands on the chain it uses.
TEST_F(OsdOverlay, ReopenFollowsTheStreamToChainMapping) {
    // Each stream takes the other chain, so the two table widths, 1280 and 640, tell which stream
    // wrote to which plane.
    config_stream(0).venc_input = 1;
    config_stream(1).venc_input = 0;
    printed([] { osd_reopen_devices(true); });
    set_area(0, 0, 0, 10, 10, "main", "");
    build();
    auto osd1 = std::dynamic_pointer_cast<sim_osd_plane>(board().device("/dev/osd1"));
    auto osd0 = std::dynamic_pointer_cast<sim_osd_plane>(board().device("/dev/osd0"));
    EXPECT_EQ(osd1->table().width, 1280u);  // stream 0's table on chain 1
    EXPECT_EQ(osd0->table().width, 640u);
    // Back to the inputs SetUp chose, where stream 0 uses chain 0. The last check reads through
    // the pointer taken before this reopen, so the simulated device has to stay the same object.
    config_stream(0).venc_input = 0;
    config_stream(1).venc_input = 0;
    printed([] { osd_reopen_devices(true); });
    build();
    EXPECT_EQ(osd0->table().width, 1280u);
}

TEST_F(OsdOverlay, UnreadableInputLeavesAreasAsTheyWere) {
    logo("good.bmp", 8, 8);
    set_area(0, 0, 2, 0, 0, "", "good.bmp");
    build();
    const osd_area_descriptor good = descriptor(0, 0);
    // A broken logo leaves the descriptor; a path is never opened.
    write_bytes("good.bmp", std::vector<uint8_t>{'B', 'M', 0, 0});
    build();
    // The area stays switched on with its old position, size and offset, because a logo that
    // cannot be read changes nothing in the descriptor.
    EXPECT_EQ(memcmp(&good, plane(0).memory() + 8, sizeof good), 0);
    set_area(0, 0, 2, 0, 0, "", "../good.bmp");
    std::string out = build();
    EXPECT_NE(out.find("not a plain file name"), std::string::npos) << out;
    // A text without a font: shown with zero size, the line still printed.
    unlink("font.ttf");
    set_area(0, 1, 0, 5, 6, "text", "");
    out = build();
    const osd_area_descriptor t = descriptor(0, 1);
    EXPECT_EQ(t.flags, 1);
    EXPECT_EQ(t.x, 5);
    EXPECT_EQ(t.size, 0u);
    EXPECT_EQ(t.shown_width, 0);
    // The refused logo in area 0 takes no space in this pass, so area 1 starts at 80, and with a
    // size of zero the next free byte is still 80.
    EXPECT_NE(out.find("init_static_txt stream:0 area:1, 0x0 %4=0, offset=80\n"), std::string::npos) << out;
}

}  // namespace
