/*
 * Formats moments and spans of time and reads the wall clock. Running time is the difference
 * between the current time and a start second held in one atomic, so the start must be recorded
 * before the uptime calls mean anything. The variants without an argument pass the current time to
 * those that take a moment.
 */
#include "core/time_utils.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

namespace {

// Stays 0 until record_start_time() runs; until then the uptime counts from 1970.
std::atomic<int64_t>& start_seconds() {
    static std::atomic<int64_t> t{0};
    return t;
}

const char* const zero_time = "0000-00-00 00:00:00";

std::string format_fields(int a, int b, int c, int d, int e, int f) {
    char text[128];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", a, b, c, d, e, f);
    return text;
}

}  // namespace

int64_t record_start_time() {
    int64_t now = time(nullptr);
    start_seconds().store(now);
    return now;
}

int32_t start_time() { return static_cast<int32_t>(start_seconds().load()); }

int32_t uptime_seconds() { return static_cast<int32_t>(time(nullptr) - start_seconds().load()); }

std::string uptime_text() { return uptime_text(time(nullptr)); }

std::string uptime_text(time_t now) {
    time_t d = now - start_seconds().load();
    struct tm tm;
    if (!gmtime_r(&d, &tm)) return zero_time;
    // The span is read as a date after 1 January 1970, so that date's parts are subtracted. 90061
    // seconds become 2 January 1970 01:01:01 and print as "0000-00-01 01:01:01".
    return format_fields(tm.tm_year - 70, tm.tm_mon, tm.tm_mday - 1, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string local_time_text() { return local_time_text(time(nullptr)); }

std::string local_time_text(time_t at) {
    struct tm tm;
    if (!localtime_r(&at, &tm)) return zero_time;
    return format_fields(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int minute_of_day() { return minute_of_day(time(nullptr)); }

int minute_of_day(time_t now) {
    struct tm tm;
    if (!localtime_r(&now, &tm)) return -1;
    int year = tm.tm_year + 1900;
    // Before the clock has been set it runs from a fixed date in 2022 or
    // earlier; dates before June 2018 are taken as not set.
    if (year < 2018 || (year == 2018 && tm.tm_mon < 5)) return -1;
    // 13:30 gives 810; the range is 0 to 1439.
    return tm.tm_hour * 60 + tm.tm_min;
}

int64_t now_ms() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Widened before multiplying, so a 32-bit time_t cannot overflow. This is wall time and can
    // jump when the clock is set.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t now_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int set_cloexec(int fd) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return flags;
    // The flags read above are kept and only close-on-exec is added.
    return fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}
