/*
 * Runs the program's shell commands through one replaceable runner, kept in a mutex-guarded slot.
 * Callers take a shared pointer from commands(), so a swap during a call does not destroy the
 * runner in use. The real runner uses system, popen and kill, and starts detached programs by a
 * double fork that reports the process id through a pipe. The recording runner starts nothing: it
 * logs each line under its own lock and answers from the first matching script.
 */
#include "platform/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Being local statics, the lock and the slot below are built on first use, so they also work
// during the start-up of other static objects.
std::mutex& runner_lock() {
    static std::mutex m;
    return m;
}

// Use only with runner_lock held. The slot is never null, since set_command_runner replaces a null
// by a new shell_runner.
std::shared_ptr<command_runner>& runner_slot() {
    static std::shared_ptr<command_runner> slot = std::make_shared<shell_runner>();
    return slot;
}

// Closes every descriptor above standard error in a freshly forked child.
void close_inherited_descriptors() {
#ifdef SYS_close_range
    // Called by number, so no C library wrapper is needed. If the kernel refuses the call, the
    // loop below does the work.
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    // An unknown limit, or one above 1048576, is replaced by 65536 to bound the number of close
    // calls.
    if (max < 0 || max > 1 << 20) max = 1 << 16;
    for (long fd = 3; fd < max; ++fd) close(static_cast<int>(fd));
}

// Ignored signals and the blocked mask survive exec, so the new program would otherwise inherit
// those of the calling thread.
void reset_child_signals() {
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

std::shared_ptr<command_runner> commands() {
    std::lock_guard<std::mutex> g(runner_lock());
    return runner_slot();
}

// The previous runner is copied out before the slot is overwritten, so the caller can put it back
// later.
std::shared_ptr<command_runner> set_command_runner(std::shared_ptr<command_runner> runner) {
    std::lock_guard<std::mutex> g(runner_lock());
    auto previous = runner_slot();
    runner_slot() = runner ? std::move(runner) : std::make_shared<shell_runner>();
    return previous;
}

int shell_runner::run(const std::string& command) {
    return ::system(command.c_str());
}

int shell_runner::capture(const std::string& command, std::string& out) {
    // "e": the pipe itself is close-on-exec, so commands started meanwhile by
    // other threads do not hold it open.
    FILE* pipe = popen(command.c_str(), "re");
    if (!pipe) return -1;
    char block[1024];
    for (;;) {
        size_t n = fread(block, 1, sizeof block, pipe);
        // Zero bytes means end of output or a read error; both end the loop, and pclose then waits
        // for the command.
        if (n == 0) break;
        out.append(block, n);
    }
    return pclose(pipe);
}

namespace {

// Fork twice: the intermediate child exits at once and is reaped here, the
// grandchild runs `start` and is adopted by init, so no zombie is left. Its
// process id comes back through a close-on-exec pipe.
template <typename Exec>
pid_t spawn_detached(Exec start) {
    int fds[2];
    // Close-on-exec keeps the pipe out of programs that other threads start meanwhile.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (child == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0) {
            reset_child_signals();
            close_inherited_descriptors();
            start();
            // Reached only when exec failed. The process id has been reported separately, so the
            // caller still gets an id in this case. _exit skips the exit handlers and stdio
            // buffers copied from the parent.
            _exit(127);
        }
        pid_t report = grandchild;
        // A failed second fork sends -1 through the same pipe, which becomes the caller's result.
        ssize_t w = write(fds[1], &report, sizeof report);
        (void)w;
        _exit(grandchild < 0 ? 1 : 0);
    }
    // The parent must drop its write end first, or the read would never see end of file if the
    // child died without writing.
    close(fds[1]);
    pid_t result = -1;
    ssize_t r;
    do {
        r = read(fds[0], &result, sizeof result);
    } while (r < 0 && errno == EINTR);
    if (r != static_cast<ssize_t>(sizeof result)) result = -1;
    close(fds[0]);
    int status = 0;
    // Reaps only the short-lived intermediate child, retrying when a signal interrupts the wait.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

}  // namespace

pid_t shell_runner::detach(const std::string& command) {
    return spawn_detached([&] { execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr)); });
}

pid_t shell_runner::detach_argv(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    // Built before the fork: the child only calls exec.
    std::vector<char*> args;
    // The pointers refer to the strings in `argv`, which outlive the call; execv merely wants them
    // non-const.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null.
    args.push_back(nullptr);
    return spawn_detached([&] { execv(args[0], args.data()); });
}

int shell_runner::send_signal(pid_t pid, int sig) { return ::kill(pid, sig); }

void recording_runner::script(const std::string& pattern, const std::string& output, int status) {
    std::lock_guard<std::mutex> g(lock_);
    answers_.push_back({pattern, output, status});
}

// Call with lock_ held: the result points into answers_, which script() may reallocate. Scripts
// are tried in the order they were added, so a specific pattern has to come before a general one.
const recording_runner::answer* recording_runner::find(const std::string& command) const {
    for (const auto& a : answers_)
        if (command.find(a.pattern) != std::string::npos) return &a;
    return nullptr;
}

std::vector<recording_runner::call> recording_runner::calls() const {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
}

std::vector<std::string> recording_runner::lines() const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const auto& c : calls_) out.push_back(c.command);
    return out;
}

// Forgets the recorded calls but keeps the scripts.
void recording_runner::clear() {
    std::lock_guard<std::mutex> g(lock_);
    calls_.clear();
}

int recording_runner::run(const std::string& command) {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back({'r', command});
    const answer* a = find(command);
    return a ? a->status : 0;
}

int recording_runner::capture(const std::string& command, std::string& out) {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back({'c', command});
    const answer* a = find(command);
    if (!a) return 0;
    // A scripted -1 plays a command that could not be started, so `out` is left alone. With other
    // statuses the output is appended, even for a failure such as 256.
    if (a->status == -1) return -1;
    out += a->output;
    return a->status;
}

pid_t recording_runner::detach(const std::string& command) {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back({'d', command});
    const answer* a = find(command);
    // Only a scripted -1 makes the start fail; any other status still gives the made-up process id
    // 4242.
    return a && a->status == -1 ? -1 : 4242;
}

pid_t recording_runner::detach_argv(const std::vector<std::string>& argv) {
    std::string line;
    // {"/bin/ls", "-l"} is recorded and matched as "/bin/ls -l".
    for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back({'a', line});
    const answer* a = find(line);
    return a && a->status == -1 ? -1 : 4242;
}

int recording_runner::send_signal(pid_t pid, int sig) {
    // Signal 15 to process 4242 becomes "kill -15 4242", so scripts can match signals like
    // commands.
    std::string line = "kill -" + std::to_string(sig) + " " + std::to_string(pid);
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back({'k', line});
    const answer* a = find(line);
    return a ? a->status : 0;
}

// Relies on runner_ being declared before previous_: members are built in that order, and the new
// runner must exist before it is installed.
scoped_recording_runner::scoped_recording_runner()
    : runner_(std::make_shared<recording_runner>()), previous_(set_command_runner(runner_)) {}

// Puts back what was installed before, so nested guards must end in reverse order of their
// creation.
scoped_recording_runner::~scoped_recording_runner() { set_command_runner(previous_); }
