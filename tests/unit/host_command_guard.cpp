// Unit tests run on the host: no command of the program may reach the real
// shell there. Every test starts with a runner that refuses commands (and
// prints them); tests that check command lines install a recording runner,
// and the runner tests build a shell_runner themselves for harmless commands.
#include <gtest/gtest.h>
#include <stdio.h>

#include "platform/command_runner.h"

namespace {

class refusing_runner : public command_runner {
public:
    int run(const std::string& command) override { return refuse(command); }
    int capture(const std::string& command, std::string&) override { return refuse(command); }
    pid_t detach(const std::string& command) override { return refuse(command); }
    pid_t detach_argv(const std::vector<std::string>& argv) override {
        return refuse(argv.empty() ? std::string() : argv[0]);
    }
    int send_signal(pid_t pid, int sig) override { return refuse("kill " + std::to_string(pid)); }

private:
    static int refuse(const std::string& command) {
        fprintf(stderr, "unit test: command refused on the host: %s\n", command.c_str());
        return -1;
    }
};

class host_command_guard : public testing::Environment {
public:
    void SetUp() override { set_command_runner(std::make_shared<refusing_runner>()); }
};

const testing::Environment* const guard = testing::AddGlobalTestEnvironment(new host_command_guard);

}  // namespace
