// Small helpers shared by the unit tests.
#pragma once
#include <stdio.h>

#include <string>

// Runs a peer tool (ffprobe, ffmpeg, curl, xmllint...) on test files and
// returns what it printed on standard output; `status` gets pclose's result.
inline std::string test_command_output(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (status) *status = st;
    return out;
}
