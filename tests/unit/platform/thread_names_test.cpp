// The stand-ins' threads carry their own kernel names: named by themselves,
// or, for libraries that start unnamed threads, right after they started.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread_names.h"

namespace {

// Reads the name from the kernel, not from the code under test. A thread that no longer exists
// gives an empty string, and the newline the kernel appends is dropped.
std::string comm(int tid) {
    char text[32] = {0};
    FILE* f = fopen(("/proc/self/task/" + std::to_string(tid) + "/comm").c_str(), "re");
    if (!f) return "";
    if (!fgets(text, sizeof text, f)) text[0] = 0;
    fclose(f);
    std::string s(text);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// A thread that reports its id and waits until released.
class parked {
public:
    // Returns only once the thread has stored its id, so tid() can read it without the lock. The
    // name is set before the id is published, so comm() cannot see the old one.
    explicit parked(const char* own_name = nullptr) {
        thread_ = std::thread([this, own_name] {
            if (own_name) name_this_thread(own_name);
            std::unique_lock<std::mutex> g(m_);
            tid_ = int(syscall(SYS_gettid));
            cv_.notify_all();
            cv_.wait(g, [this] { return released_; });
        });
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return tid_ != 0; });
    }
    // The lock is released before the join because the thread must take it again to leave its
    // wait.
    ~parked() {
        {
            std::lock_guard<std::mutex> g(m_);
            released_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    int tid() const { return tid_; }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int tid_ = 0;
    bool released_ = false;
    std::thread thread_;
};

// The kernel keeps 16 bytes for a name, including the closing zero.
TEST(ThreadNames, OwnNameLongNamesCutAt15) {
    parked a("sim_capture0"), b("a_name_longer_than_fifteen");
    EXPECT_EQ(comm(a.tid()), "sim_capture0");
    EXPECT_EQ(comm(b.tid()), "a_name_longer_t");
}

TEST(ThreadNames, ThreadsStartedSinceASnapshotAreNumberedUnlessNamed) {
    parked old;
    const std::set<int> before = thread_ids();
    EXPECT_TRUE(before.count(old.tid()));
    parked first, second, own("keeps_its_name");
    name_threads_since(before, "x265_");
    // A new thread inherits its creator's name, so an untouched one still matches the test's own
    // thread.
    EXPECT_EQ(comm(old.tid()), comm(int(syscall(SYS_gettid))));  // older: untouched
    const std::string a = comm(first.tid()), b = comm(second.tid());
    EXPECT_NE(a, b);
    // Either order is accepted, but the numbers must be 0 and 1: the thread with its own name uses
    // up none.
    EXPECT_TRUE(a == "x265_0" || a == "x265_1") << a;
    EXPECT_TRUE(b == "x265_0" || b == "x265_1") << b;
    EXPECT_EQ(comm(own.tid()), "keeps_its_name");
}

}  // namespace
