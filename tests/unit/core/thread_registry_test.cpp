/*
 * Checks the table of named threads, the count of connections and the XML status document built
 * from both. Worker threads register and unregister themselves, because an entry belongs to the
 * thread that makes the call, while the test compares what the registry and thread_list_xml()
 * report. The registry, the statistics and the configuration are shared by the whole process, so
 * the tests measure against a starting value or reset what they touched. Worker results are read
 * after join(), or while a gate holds the worker still.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/config_records.h"
#include "core/runtime_stats.h"
#include "core/thread_registry.h"

namespace {

// The kernel's thread id, not the pthread handle: the registry keys its entries by this number and
// the document prints it as <tid>.
int32_t my_tid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

// The kernel writes at most 16 bytes including the terminator, so the zeroed buffer of 32 leaves
// room and ends the string in any case.
std::string kernel_name() {
    char name[32] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

// A one-shot signal between two threads.
class gate {
public:
    // The flag is set under the mutex and is not cleared again, so a thread that calls wait()
    // after open() passes at once instead of missing the signal.
    void open() {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }
    // The predicate covers both a spurious wake-up and a gate that was opened before the wait
    // began.
    void wait() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

std::string thread_block(const std::string& name, int32_t tid) {
    return "<thread>\r\n<name>" + name + "</name>\r\n<pid>" + std::to_string(getpid()) + "</pid>\r\n<tid>" +
           std::to_string(tid) + "</tid>\r\n</thread>\r\n";
}

}  // namespace

TEST(ThreadRegistry, FirstNameStaysWhileKernelNameFollowsAndEntryEndsWithThread) {
    int32_t tid = 0;
    std::string kernel_after_second, name_in_registry, xml_while_alive;
    bool gone_after_unregister = false;
    std::thread t([&] {
        tid = my_tid();
        set_thread_name("first_name");
        set_thread_name("second_name_longer_than_15");
        kernel_after_second = kernel_name();
        // auto makes a local copy of the map, so the lookups below work on a snapshot. count()
        // comes first because operator[] would insert an empty entry for an absent id.
        auto entries = thread_registry::instance().entries();
        name_in_registry = entries.count(tid) ? entries[tid].name : "";
        xml_while_alive = thread_list_xml();
        // False pairs with the two registrations above, which were not counted as connections. The
        // document had to be taken before this call, since the entry ends here.
        unregister_thread(false);
        gone_after_unregister = thread_registry::instance().entries().count(tid) == 0;
    });
    t.join();
    EXPECT_EQ(kernel_after_second, "second_name_lon");  // the kernel keeps 15 characters
    EXPECT_EQ(name_in_registry, "first_name");
    EXPECT_NE(xml_while_alive.find(thread_block("first_name", tid)), std::string::npos) << xml_while_alive;
    EXPECT_TRUE(gone_after_unregister);
}

TEST(ThreadRegistry, CountedConnectionsFollowRegistrationsAndUnregistrations) {
    // Other code in the same process may already have counted connections, so the expectations are
    // relative to this value.
    const int32_t base = thread_registry::instance().connections();
    int32_t tid_a = 0, tid_b = 0;
    gate b_registered, b_may_end;
    int32_t count_with_both = 0;
    std::thread a([&] {
        tid_a = my_tid();
        set_thread_name("tcp_", 16777343u, true);  // 127.0.0.1 as one number
        // A second counted registration of the same thread keeps its entry
        // but still counts.
        set_thread_name("tcp_", 1u, true);
        count_with_both = thread_registry::instance().connections();
        // Two counted registrations need two counted unregistrations. The count goes from base + 2
        // back to base, which the later check for base + 1 with only the second thread registered
        // relies on.
        unregister_thread(true);
        unregister_thread(true);
    });
    a.join();
    EXPECT_EQ(count_with_both, base + 2);
    std::thread b([&] {
        tid_b = my_tid();
        // The number is appended to the prefix in decimal, so the entry is named tcp_3232235777,
        // as looked for in the document below.
        set_thread_name("tcp_", 3232235777u, true);
        b_registered.open();
        b_may_end.wait();
        unregister_thread(true);
    });
    // From here until b_may_end opens, the second thread is certain to be registered, so the count
    // and the document can be read without a race.
    b_registered.wait();
    EXPECT_EQ(thread_registry::instance().connections(), base + 1);
    std::string xml = thread_list_xml();
    EXPECT_NE(xml.find("<tcp>" + std::to_string(base + 1) + "</tcp>"), std::string::npos) << xml;
    EXPECT_NE(xml.find(thread_block("tcp_3232235777", tid_b)), std::string::npos) << xml;
    EXPECT_EQ(xml.find("<tid>" + std::to_string(tid_a) + "</tid>"), std::string::npos) << xml;
    b_may_end.open();
    b.join();
    EXPECT_EQ(thread_registry::instance().connections(), base);
}

TEST(ThreadRegistry, DocumentListsCountersTimestampsAndThreadsInOrder) {
    stats_reset();
    // The first argument picks the position in the document. Positions 2 and 4 get no frame and
    // must still appear as 0,0.000000, which keeps the later entries in place.
    stats_audio_frame(0, 1500000);
    // The microseconds split into 1 second and 5000, printed as 1.005000; without the padding it
    // would read 1.5000.
    stats_audio_frame(1, 1005000);  // fraction zero-padded to six digits
    stats_audio_frame(1, 1005000);
    stats_audio_frame(3, 59999999);
    stats_video_frame(0, 0, 10);
    stats_video_frame(1, 2000001, 10);
    config_system().record_start_ts.store(3000042);

    std::string xml = thread_list_xml();
    const std::string head =
        "<list>\r\n<tcp>" + std::to_string(thread_registry::instance().connections()) +
        "</tcp><audio_dma_id>sdi, codec1, codec2, hdmi</audio_dma_id>"
        "<audio_number_ts>1,1.500000</audio_number_ts>"
        "<audio_number_ts>2,1.005000</audio_number_ts>"
        "<audio_number_ts>0,0.000000</audio_number_ts>"
        "<audio_number_ts>1,59.999999</audio_number_ts>"
        "<audio_number_ts>0,0.000000</audio_number_ts>"
        "<video_number_ts>1,0.000000</video_number_ts>"
        "<video_number_ts>1,2.000001</video_number_ts>"
        "<record_start_ts>3.000042</record_start_ts>";
    // Just the beginning is compared, because the thread entries that follow depend on what else
    // runs in the process.
    EXPECT_EQ(xml.substr(0, head.size()), head);
    const std::string tail = "</list>\r\n";
    ASSERT_GE(xml.size(), tail.size());
    EXPECT_EQ(xml.substr(xml.size() - tail.size()), tail);

    // Threads follow in ascending thread-id order.
    int32_t previous = -1;
    size_t at = 0;
    while ((at = xml.find("<tid>", at)) != std::string::npos) {
        // The offset 5 skips the characters of "<tid>", and stoi stops at the "<" of the closing
        // tag.
        int32_t tid = std::stoi(xml.substr(at + 5));
        EXPECT_GT(tid, previous);
        previous = tid;
        ++at;
    }
    config_system().record_start_ts.store(0);
    stats_reset();
}
