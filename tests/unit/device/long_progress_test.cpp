// The background writer of uploads in a temporary directory, with the
// recording command runner: progress, replacement, modes, one writer at a
// time, and the upgrade and logo post-processing command lines.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/file_utils.h"
#include "device/long_progress.h"
#include "device/progress_table.h"
#include "media/bmp_file.h"
#include "platform/command_runner.h"
#include "unit/test_tools.h"

namespace {

// Guards seen, because the background writer can report progress while the test's thread reads it.
std::mutex seen_mutex;
std::vector<std::pair<std::string, int>> seen;
void observe(const std::string& item, int percent) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    seen.emplace_back(item, percent);
}
std::vector<int> values_of(const std::string& item) {
    std::lock_guard<std::mutex> lock(seen_mutex);
    std::vector<int> out;
    for (auto& e : seen)
        if (e.first == item) out.push_back(e.second);
    return out;
}

tuft::shared_buffer bytes_of(const std::string& text) {
    tuft::shared_buffer b;
    if (!text.empty()) b.assign(text.data(), text.size());
    return b;
}

// lstat looks at a link itself, not its target. A path that does not exist gives -1, which the
// tests use to show that a file is gone; 07777 drops the file type bits.
int mode_of(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool bitmap_size(const std::string& path, int64_t& width, int64_t& height) {
    int64_t bits = 0;
    return check_bmp(path, width, height, bits);
}

// Builds only the 54 bytes of header and no pixels. Width and height go in low byte first at
// offsets 18 and 22, so 801 (0x321) is stored as 21 03 00 00, and the 24 bits per pixel at 28.
std::string bitmap(int32_t width, int32_t height) {
    std::string b(54, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(18, static_cast<uint32_t>(width));
    put32(22, static_cast<uint32_t>(height));
    b[28] = 24;
    return b;
}

// A recording runner whose "sync" waits until the test opens the gate.
class gated_runner : public recording_runner {
public:
    int run(const std::string& command) override {
        if (command == "sync") {
            // The predicate lets "sync" through at once if the gate was opened before it arrives.
            // The lock ends with this block, so it is not held while the command is recorded.
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return open_; });
        }
        return recording_runner::run(command);
    }
    // The gate stays open, so the "sync" of a later upload does not wait.
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Gives each test a directory and a writer of its own. The progress table, the observer and seen
// are shared by the whole process, so they are set up afresh each time.
class Writer : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it cannot be a literal. The slash
        // added after it lets the tests append file names directly.
        char templ[] = "/tmp/writer_XXXXXX";
        dir = std::string(mkdtemp(templ)) + "/";
        long_progress_clear();
        {
            std::lock_guard<std::mutex> lock(seen_mutex);
            seen.clear();
        }
        set_progress_observer(observe);
        set_logo_bitmap_check(bitmap_size);
        // An upload to this path is handled as an upgrade; the other paths used here are only
        // written, apart from the PNG logos.
        writer.set_upgrade_archive(dir + "uk.rar", dir);
    }
    void TearDown() override {
        // The writer must be idle before the observer is taken away and the directory removed, as
        // it could still be using both.
        EXPECT_TRUE(writer.wait_idle(10000));
        set_progress_observer(nullptr);
        test_command_output("rm -rf '" + dir + "'");
    }
    // Runs one writer to its end, its output captured.
    void write(const std::string& item, const std::string& path, const std::string& text) {
        testing::internal::CaptureStdout();
        writer.start(item, path, bytes_of(text));
        EXPECT_TRUE(writer.wait_idle(10000));
        out = testing::internal::GetCapturedStdout();
    }
    std::string dir, out;
    long_progress writer;
};

}  // namespace

TEST_F(Writer, ProgressReplacementAndModes) {
    scoped_recording_runner runner;
    write("a", dir + "image", std::string(25600, 'x'));
    EXPECT_EQ(values_of("a"), (std::vector<int>{70, 90, 100}));
    EXPECT_EQ(read_file(dir + "image"), std::string(25600, 'x'));
    EXPECT_EQ(runner->lines(), (std::vector<std::string>{"sync"}));

    write("e", dir + "empty", "");
    EXPECT_EQ(values_of("e"), (std::vector<int>{100}));
    EXPECT_EQ(mode_of(dir + "empty"), 0644);
    EXPECT_EQ(read_file(dir + "empty"), "");

    // A settings file is replaced whole, readable by its owner only.
    write_file(dir + "duv.ini", "old settings, longer than the new ones\n");
    // The old file starts at 0644, so the 0600 found afterwards must come from the writer.
    chmod((dir + "duv.ini").c_str(), 0644);
    write("s", dir + "duv.ini", "new:1\n");
    EXPECT_EQ(read_file(dir + "duv.ini"), "new:1\n");
    EXPECT_EQ(mode_of(dir + "duv.ini"), 0600);
    // -1 means no such file: no ".part" file may stay beside the finished one.
    EXPECT_EQ(mode_of(dir + "duv.ini.part"), -1);

    // An unwritable path: -1 and its line, nothing reported as done.
    write("f", dir + "missing/dir/file", "abc");
    EXPECT_EQ(values_of("f"), (std::vector<int>{-1}));
    EXPECT_NE(out.find("open file(" + dir + "missing/dir/file) fail"), std::string::npos) << out;
    // An item that was never set reads 0, not -1, so unknown and failed can be told apart.
    EXPECT_EQ(long_progress_get("never"), 0);
}

// The gate holds the first upload in its "sync", so the second start finds the writer busy. The
// second is refused at once and its file is never created. The gate must open before wait_idle,
// which would otherwise run out its 10 seconds.
TEST_F(Writer, ASecondUploadWhileTheWriterIsBusyFails) {
    auto gate = std::make_shared<gated_runner>();
    auto previous = set_command_runner(gate);
    testing::internal::CaptureStdout();
    writer.start("first", dir + "one", bytes_of("1"));
    writer.start("second", dir + "two", bytes_of("2"));
    EXPECT_EQ(long_progress_get("second"), -1);
    gate->open();
    EXPECT_TRUE(writer.wait_idle(10000));
    // Once it has ended the next upload is written.
    writer.start("third", dir + "three", bytes_of("3"));
    EXPECT_TRUE(writer.wait_idle(10000));
    std::string printed = testing::internal::GetCapturedStdout();
    set_command_runner(previous);
    EXPECT_EQ(long_progress_get("first"), 100);
    EXPECT_EQ(long_progress_get("third"), 100);
    EXPECT_EQ(access((dir + "two").c_str(), F_OK), -1);
    EXPECT_NE(printed.find("upload second dropped: " + dir + "one is still being written"), std::string::npos);
}

// 70 entries go in and id6 is the oldest left, so the table holds 64. Setting id6 again changes
// its value but not its age: adding "new" still pushes out id6, and id7 becomes the oldest.
TEST_F(Writer, TheTableKeepsTheNewestEntries) {
    for (int i = 0; i < 70; ++i) long_progress_set("id" + std::to_string(i), 5);
    EXPECT_EQ(long_progress_get("id0"), 0);
    EXPECT_EQ(long_progress_get("id5"), 0);
    EXPECT_EQ(long_progress_get("id6"), 5);
    EXPECT_EQ(long_progress_get("id69"), 5);
    long_progress_set("id6", 7);  // an update is no new entry
    long_progress_set("new", 1);
    EXPECT_EQ(long_progress_get("id6"), 0);
    EXPECT_EQ(long_progress_get("id7"), 5);
}

// Both kinds of slash separate path parts, and blank lines are not counted as entries. Two dots
// are refused only as a whole part, so "a..b", "..x" and "x.." pass. One bad line refuses the
// whole archive: "ok" before "../evil" still leaves entries empty.
TEST(UpgradeListing, EntriesThatLeaveTheDirectoryRefuseTheArchive) {
    struct row {
        std::string listing;
        bool ok;
        size_t entries;
    } rows[] = {
        {"uk.txt\nbin/tool\n", true, 2},
        {"uk.txt\r\nbin\\tool\r\n\r\n", true, 2},
        {"a..b\n..x\nx..\n", true, 3},
        {"", false, 0},
        {"\n\n", false, 0},
        {"/etc/passwd\n", false, 0},
        {"\\windows\\x\n", false, 0},
        {"C:\\x\n", false, 0},
        {"c:x\n", false, 0},
        {"../x\n", false, 0},
        {"a/../../x\n", false, 0},
        {"a\\..\\x\n", false, 0},
        {"a/..\n", false, 0},
        {"..\n", false, 0},
        {"ok\n../evil\n", false, 0},
    };
    for (const row& r : rows) {
        std::vector<std::string> entries;
        testing::internal::CaptureStdout();
        bool ok = upgrade_entries(r.listing, entries);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, r.ok) << r.listing;
        EXPECT_EQ(entries.size(), r.entries) << r.listing;
    }
}

TEST_F(Writer, UpgradeListsUnpacksMarksOnlyItsEntriesRunsTheScriptAndReboots) {
    scoped_recording_runner runner;
    // other.conf is left out of this listing, so its mode must stay as it was although it lies in
    // the same directory.
    runner->script("/duv/unrar lb", "uk.txt\nbin/tool\nlink\n");
    // What the unpacker would leave (the recording runner unpacks nothing).
    mkdir((dir + "bin").c_str(), 0755);
    write_file(dir + "uk.txt", "echo installing\n");
    write_file(dir + "bin/tool", "#!/bin/sh\n");
    write_file(dir + "other.conf", "kept\n");
    chmod((dir + "uk.txt").c_str(), 0644);
    chmod((dir + "bin/tool").c_str(), 0600);
    chmod((dir + "other.conf").c_str(), 0640);
    write_file(dir + "../writer_outside_" + std::to_string(getpid()), "x");
    // The "../" puts this file beside the test's directory; the process id keeps runs at the same
    // time apart.
    const std::string outside = dir + "../writer_outside_" + std::to_string(getpid());
    chmod(outside.c_str(), 0600);
    // chmod follows links, so the 0600 still found on the target shows that the listed link was
    // passed over.
    symlink(outside.c_str(), (dir + "link").c_str());

    write("up", dir + "uk.rar", "archive bytes");
    const std::vector<std::string> lines = runner->lines();
    ASSERT_GE(lines.size(), 5u) << out;
    EXPECT_EQ(lines[0], "sync");
    EXPECT_EQ(lines[1], "/duv/unrar lb " + dir + "uk.rar");
    EXPECT_EQ(lines[2], "/duv/unrar x -o+ " + dir + "uk.rar " + dir);
    EXPECT_EQ(lines[3], "sh " + dir + "uk.txt");
    EXPECT_EQ(lines.back(), "reboot&");
    for (const std::string& l : lines) EXPECT_EQ(l.find("chmod"), std::string::npos) << l;
    EXPECT_NE(out.find("ret == 0\n"), std::string::npos);
    EXPECT_EQ(mode_of(dir + "uk.txt"), 0755);
    EXPECT_EQ(mode_of(dir + "bin/tool"), 0755);
    EXPECT_EQ(mode_of(dir + "other.conf"), 0640);
    EXPECT_EQ(mode_of(outside), 0600);  // a listed link is not followed
    EXPECT_EQ(long_progress_get("up"), 100);
    // TearDown removes only dir, and this file lies outside it.
    unlink(outside.c_str());
}

TEST_F(Writer, RefusedOrFailedUpgradesRunNothing) {
    struct row {
        std::string what, listing;
        // Raw wait statuses as system() gives them: 256 is exit code 1 and 768 is exit code 3. The
        // messages print the raw number.
        int list_status, unpack_status;
        size_t commands;  // sync, listing, then the unpack when it came to it
        std::string line;
    } rows[] = {
        {"a .. entry", "uk.txt\n../../etc/rc.local\n", 0, 0, 2, "upgrade archive refused: entry \"../../etc/rc.local\""},
        {"an absolute entry", "/etc/rc.local\n", 0, 0, 2, "upgrade archive refused: entry \"/etc/rc.local\""},
        {"an empty listing", "", 0, 0, 2, "upgrade archive refused: it lists no entry"},
        {"a failed listing", "uk.txt\n", 256, 0, 2, "upgrade archive listing failed: 256"},
        {"a failed unpacking", "uk.txt\n", 0, 768, 3, "ret == 768"},
    };
    for (const row& r : rows) {
        scoped_recording_runner runner;
        runner->script("/duv/unrar lb", r.listing, r.list_status);
        runner->script("/duv/unrar x", "", r.unpack_status);
        write("bad", dir + "uk.rar", "archive");
        const auto lines = runner->lines();
        EXPECT_EQ(lines.size(), r.commands) << r.what;
        for (const auto& l : lines) {
            EXPECT_EQ(l.find("sh "), std::string::npos) << r.what;
            EXPECT_EQ(l.find("reboot"), std::string::npos) << r.what;
        }
        EXPECT_NE(out.find(r.line), std::string::npos) << r.what << ": " << out;
        EXPECT_EQ(long_progress_get("bad"), -1) << r.what;
    }
}

// A logo is moved only if the converter answers "success" and the bitmap passes the size check:
// 800 wide passes, 801 does not. A name with a semicolon never reaches the command line.
TEST_F(Writer, PngLogosAreConvertedAndMovedWhenTheBitmapFits) {
    struct row {
        std::string name;
        int32_t width, height;
        std::string answer;
        bool moved;
    } rows[] = {
        {"logo1.png", 800, 600, "success\n", true},
        {"logo2.png", 801, 600, "success\n", false},
        {"logo3.png", 10, 10, "error\n", false},
        {"logo;4.png", 10, 10, "success\n", false},  // written, never converted
    };
    for (const row& r : rows) {
        scoped_recording_runner runner;
        runner->script("/tmpbox/png2bmp", r.answer);
        // Swaps the four characters ".png" for ".bmp": logo1.png gives logo1.bmp.
        std::string bmp = dir + r.name.substr(0, r.name.size() - 4) + ".bmp";
        write_file(bmp, bitmap(r.width, r.height));  // what the converter would write
        write("logo", dir + r.name, "\x89PNG");
        std::vector<std::string> want = {"sync"};
        if (r.name.find(';') == std::string::npos)
            want.push_back("/tmpbox/png2bmp " + dir + r.name + " " + bmp + " 5");
        if (r.moved) want.push_back("mv " + bmp + " " + bmp);  // no "/tmpbox/" to replace here
        EXPECT_EQ(runner->lines(), want) << r.name;
        // Progress tells of the upload alone, so it ends at 100 even when the conversion fails.
        EXPECT_EQ(long_progress_get("logo"), 100) << r.name;
    }
}
