#include "core/thread_exit.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace {
bool alive(pid_t tid) { return syscall(SYS_tgkill, getpid(), tid, 0) == 0; }
}  // namespace

void leave_in_turn() {
    // Never destroyed: threads may still pass while the program exits.
    static std::mutex* const turn = new std::mutex;
    static pid_t previous = 0;  // under *turn
    std::lock_guard<std::mutex> lock(*turn);
    // Thread ids are not reused soon, and the wait is bounded anyway.
    for (int i = 0; i < 200 && previous != 0 && alive(previous); ++i) {
        const timespec pause{0, 50000};
        nanosleep(&pause, nullptr);
    }
    previous = static_cast<pid_t>(syscall(SYS_gettid));
}
