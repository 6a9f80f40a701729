#include "app/memory_release.h"

#include <malloc.h>
#include <signal.h>
#include <stdio.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define ENCODERD_LEAK_CHECK 1
#endif

namespace {

#ifdef ENCODERD_LEAK_CHECK
std::atomic<bool> leak_check_asked{false};
void ask_leak_check(int) { leak_check_asked.store(true); }
#else
// Each pass creates its threads, encoders and muxers anew, and many of their
// blocks are freed by other threads than the ones that allocated them. By
// default glibc raises its mmap threshold to the size of each large block
// freed (up to 32 MiB), so after the first pass picture-sized blocks come
// from the per-thread arenas, which keep what is freed: tens of MB more a
// restart. A fixed 128 KiB (glibc's initial value) keeps them in mappings of
// their own, returned when freed; the trim after each pass returns the
// arenas' free pages.
constexpr int mmap_threshold = 128 * 1024;
#endif

}  // namespace

void set_allocator_thresholds() {
#ifdef ENCODERD_LEAK_CHECK
    // The sanitizer's allocator has no such settings. The program never
    // exits, so the leak check at exit never runs: a SIGUSR2 asks for one
    // at the end of the current pass.
    signal(SIGUSR2, ask_leak_check);
#else
    if (mallopt(M_MMAP_THRESHOLD, mmap_threshold) != 1) puts("mallopt M_MMAP_THRESHOLD failed");
#endif
}

void release_freed_memory() {
#ifdef ENCODERD_LEAK_CHECK
    if (leak_check_asked.exchange(false)) {
        int leaks = __lsan_do_recoverable_leak_check();
        printf("leak check: %s\n", leaks ? "leaks found" : "none");
    }
#else
    malloc_trim(0);
#endif
}
