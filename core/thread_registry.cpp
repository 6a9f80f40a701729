/*
 * Keeps a table of named threads, keyed by kernel thread id, together with a count of connections,
 * and renders both with the media counters as an XML text. A thread enters itself through the
 * naming functions and must take itself out before it ends, because both steps look up the id of
 * the calling thread. One lock covers the table and the count.
 */
#include "core/thread_registry.h"

#include <inttypes.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>

#include "core/config_records.h"
#include "core/runtime_stats.h"

namespace {

int32_t kernel_tid() { return static_cast<int32_t>(syscall(SYS_gettid)); }

// Seconds and microseconds of a microsecond timestamp, "%llu.%06llu".
void write_seconds(std::ostream& out, int64_t us) {
    // The fraction is padded to six digits: 1000005 becomes "1.000005", not "1.5".
    uint64_t v = static_cast<uint64_t>(us);
    char text[48];
    snprintf(text, sizeof text, "%" PRIu64 ".%06" PRIu64, v / 1000000u, v % 1000000u);
    out << text;
}

// Made before main: threads started by static initializers may register too.
thread_registry& registry_before_main = thread_registry::instance();

}  // namespace

thread_registry& thread_registry::instance() {
    static thread_registry r;
    return r;
}

void thread_registry::add(const std::string& name, bool counted) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    int32_t tid = kernel_tid();
    // emplace() leaves an existing entry alone, so naming a thread again changes its kernel name
    // but not the name listed here.
    entries_.emplace(tid, entry{name, static_cast<int32_t>(getpid()), tid});
    if (counted) ++connections_;
}

void thread_registry::remove(bool counted) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Erasing an id that is not in the table does nothing, yet the count below still follows the
    // flag. A counted add paired with an uncounted remove would leave the count one too high.
    entries_.erase(kernel_tid());
    if (counted) --connections_;
}

int32_t thread_registry::connections() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return connections_;
}

std::map<int32_t, thread_registry::entry> thread_registry::entries() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Returns a copy, so the caller can walk it without the lock while threads come and go.
    return entries_;
}

std::string thread_registry::list_xml() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    std::ostringstream out;
    out << "<list>\r\n";
    out << "<tcp>" << connections_ << "</tcp>";
    out << "<audio_dma_id>sdi, codec1, codec2, hdmi</audio_dma_id>";
    for (int source = 0; source < stats_audio_sources; ++source) {
        out << "<audio_number_ts>" << stats_audio_frame_count(source) << ",";
        write_seconds(out, stats_audio_pts(source));
        out << "</audio_number_ts>";
    }
    for (int stream = 0; stream < stats_video_streams; ++stream) {
        out << "<video_number_ts>" << stats_video_frames(stream) << ",";
        write_seconds(out, stats_video_pts(stream));
        out << "</video_number_ts>";
    }
    out << "<record_start_ts>";
    write_seconds(out, config_system().record_start_ts.load());
    out << "</record_start_ts>";
    // The map is ordered by thread id, so threads are listed by ascending id and not by when they
    // registered.
    for (const auto& e : entries_) {
        out << "<thread>\r\n";
        out << "<name>" << e.second.name << "</name>\r\n";
        out << "<pid>" << e.second.pid << "</pid>\r\n";
        out << "<tid>" << e.second.tid << "</tid>\r\n";
        out << "</thread>\r\n";
    }
    out << "</list>\r\n";
    return out.str();
}

void set_thread_name(const char* name) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
    thread_registry::instance().add(name, false);
}

void set_thread_name(const char* prefix, uint32_t number, bool counted) {
    // "mt2st_" and 8080 give "mt2st_8080".
    std::string name = std::string(prefix) + std::to_string(number);
    prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
    thread_registry::instance().add(name, counted);
}

void unregister_thread(bool counted) { thread_registry::instance().remove(counted); }

std::string thread_list_xml() { return thread_registry::instance().list_xml(); }
