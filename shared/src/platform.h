// Process-level platform calls kept in one place, so that a port replaces
// this unit instead of touching many: the running executable's path, the
// null device, signals and the process's end.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace norrith {

// Full path of the running executable, or "" when it cannot be determined.
std::string executable_path();

// The current working directory, or "" when it cannot be determined.
std::string current_directory();

// Points standard error at the null device, also when descriptor 2 was
// closed at start; leaves it alone when the device cannot be opened.
void silence_standard_error();

// Makes a write to a closed pipe an error the caller sees, not a signal.
void ignore_broken_pipe_signal();

// Holds back the termination signal (SIGTERM) in the calling thread and in
// every thread it starts afterwards, so that it ends the process only where
// `on_termination_signal` handles it. Call before starting threads.
void hold_termination_signal();

// Starts a thread that waits for the held termination signal and then runs
// `handler` (which is expected to end the process).
void on_termination_signal(std::function<void()> handler);

// Names the calling thread (at most 15 bytes are kept) so that tools like
// top and the benchmarks can tell the threads apart. Best effort.
void name_this_thread(const char* name);

// Asks that the untouched pages of a large buffer come as huge pages when
// first written (transparent huge pages, where the system offers them): a
// buffer of many megabytes written once then takes a few page faults
// instead of one per 4 KiB. Best effort; only whole huge pages inside the
// range are affected, so a small buffer is left alone.
void advise_huge_pages(void* start, std::size_t size);

// Flushes standard output and ends the process at once with code 0,
// without running destructors or joining threads.
[[noreturn]] void exit_process_now();

}  // namespace norrith
