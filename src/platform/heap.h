#pragma once
// The C library's allocator, tuned for a process that runs for days and works in bursts (a recording
// finished, indexed and summarised, then hours of waiting).

namespace corvalune::platform {

// Fixed thresholds and two arenas, so what a burst freed goes back to the system rather than staying in
// the arena of the thread that happened to free it. Call once at the start of the application, before
// its threads start.
void tune_heap_for_long_runs();

// Hands the free pages the allocator still holds back to the system; for the end of a burst of work.
void return_free_heap();

}  // namespace corvalune::platform
