// One seam for every shell command the program runs. The real runner executes
// the lines (only ever inside the appliance sandbox on a PC); tests swap in a
// recording runner and check the exact command lines.
#pragma once
#include <sys/types.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class command_runner {
public:
    virtual ~command_runner() = default;
    // system(): the shell's wait status, -1 when no shell could be started.
    virtual int run(const std::string& command) = 0;
    // popen(command, "r"): appends the standard output to `out`; the status
    // pclose reports, -1 (and `out` unchanged) when it cannot be started.
    virtual int capture(const std::string& command, std::string& out) = 0;
    // Starts the command through the shell and does not wait; its process id,
    // -1 when it could not be started.
    virtual pid_t detach(const std::string& command) = 0;
    // Starts the program argv[0] (a path) with these arguments, without a
    // shell, and does not wait; its process id, -1 when it could not be
    // started. Refused (-1) unless a runner implements it.
    virtual pid_t detach_argv(const std::vector<std::string>& argv) { return -1; }
    // kill(pid, sig): 0, or -1. Refused unless a runner implements it.
    virtual int send_signal(pid_t pid, int sig) { return -1; }
};

// The runner in use; the real one unless a test installed another. Held by
// the caller for the length of its call, so a swap cannot pull it away.
std::shared_ptr<command_runner> commands();
// Installs a runner (null restores the real one). Returns the previous one.
std::shared_ptr<command_runner> set_command_runner(std::shared_ptr<command_runner> runner);

// Runs commands for real through /bin/sh.
class shell_runner : public command_runner {
public:
    int run(const std::string& command) override;
    int capture(const std::string& command, std::string& out) override;
    pid_t detach(const std::string& command) override;
    pid_t detach_argv(const std::vector<std::string>& argv) override;
    int send_signal(pid_t pid, int sig) override;
};

// Records every command line and answers as the test scripts it.
class recording_runner : public command_runner {
public:
    struct call {
        // 'r' run, 'c' capture, 'd' detach, 'a' detach_argv (the arguments
        // joined by blanks), 'k' send_signal ("kill -<sig> <pid>")
        char kind;
        std::string command;
    };
    // Output and status to answer a command with; the first script whose
    // pattern is a substring of the command wins. Default: no output, status 0.
    void script(const std::string& pattern, const std::string& output, int status = 0);
    std::vector<call> calls() const;
    std::vector<std::string> lines() const;  // command lines only, in order
    void clear();

    int run(const std::string& command) override;
    int capture(const std::string& command, std::string& out) override;
    pid_t detach(const std::string& command) override;
    pid_t detach_argv(const std::vector<std::string>& argv) override;
    int send_signal(pid_t pid, int sig) override;

private:
    struct answer {
        std::string pattern, output;
        int status;
    };
    const answer* find(const std::string& command) const;
    mutable std::mutex lock_;
    std::vector<call> calls_;
    std::vector<answer> answers_;
};

// Installs a recording runner for the lifetime of the guard.
class scoped_recording_runner {
public:
    scoped_recording_runner();
    ~scoped_recording_runner();
    recording_runner& operator*() { return *runner_; }
    recording_runner* operator->() { return runner_.get(); }

private:
    std::shared_ptr<recording_runner> runner_;
    std::shared_ptr<command_runner> previous_;
};
