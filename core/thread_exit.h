// Threads that end at the same moment (all clients of a stream cut at once)
// leave one after the other. An ending thread gives the unused part of its
// stack back to the kernel; while several do so at once in one process,
// each of them has every CPU flush its TLB (about a millisecond of CPU per
// thread with hundreds ending together), and alone none needs to.
#pragma once

// Call last thing before the thread function returns; waits (at most about
// 10 ms) for the thread that passed before to be gone.
void leave_in_turn();
