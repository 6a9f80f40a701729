// Kernel names (as top -H shows them) for the threads of the simulated board
// and the stand-ins, so their CPU is told apart from the program's own
// threads. Only the first 15 characters are kept.
#pragma once
#include <set>

void name_this_thread(const char* name);
// Task ids of this process's threads now.
std::set<int> thread_ids();
// Names "<prefix><n>" (n from 0) every thread not in `before` that still has
// the process's own name: for libraries that start unnamed threads (x264,
// x265), called right after the call that started them.
void name_threads_since(const std::set<int>& before, const char* prefix);
