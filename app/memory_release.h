// What the program does so that memory freed at the end of a pipeline pass
// goes back to the system instead of staying with the allocator.
#pragma once

// Once at start-up, before any thread: blocks from 128 KiB up get mappings
// of their own (returned when freed), with a fixed threshold.
void set_allocator_thresholds();

// After a pass's teardown: returns the free pages of every allocator arena.
// In sanitizer builds, also runs the leak check a SIGUSR2 asked for.
void release_freed_memory();
