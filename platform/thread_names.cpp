/*
 * Names threads through the kernel: the calling one with prctl, others by writing their comm file
 * under /proc/self/task. For threads a library starts, the caller first takes a set from
 * thread_ids. Passing that set to name_threads_since afterwards makes it list the tasks again and
 * rename the newcomers.
 */
#include "platform/thread_names.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

#include <string>

namespace {

std::string comm_of(const std::string& path) {
    char text[32] = {0};
    if (FILE* f = fopen(path.c_str(), "re")) {
        if (!fgets(text, sizeof text, f)) text[0] = 0;
        fclose(f);
    }
    std::string s(text);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

void name_this_thread(const char* name) { prctl(PR_SET_NAME, name, 0, 0, 0); }

std::set<int> thread_ids() {
    std::set<int> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(atoi(e->d_name));
        closedir(d);
    }
    return ids;
}

void name_threads_since(const std::set<int>& before, const char* prefix) {
    // A thread that named itself meanwhile is left alone.
    const std::string unnamed = comm_of("/proc/self/comm");
    int n = 0;
    for (int id : thread_ids()) {
        if (before.count(id)) continue;
        const std::string path = "/proc/self/task/" + std::to_string(id) + "/comm";
        if (comm_of(path) != unnamed) continue;
        if (FILE* f = fopen(path.c_str(), "we")) {
            // n advances only when the file opens, so a thread that ended since the listing uses
            // no number.
            fprintf(f, "%s%d", prefix, n++);
            fclose(f);
        }
    }
}
