// Whether a program file or a process is running, and this process's own use of memory. Safe
// from any thread.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quarvel::platform {

// True when a process of this user runs `program` (the very file, not merely one of the same
// name). On Linux a running program file may still be renamed, so a rename does not reveal it;
// the system's process list does.
bool program_running(const std::filesystem::path& program);

// True while the process `pid` runs; false once it has ended, also while its parent has not yet
// collected its exit status.
bool process_running(int pid);

// The most memory this process has held in RAM at once so far, in KiB.
std::int64_t peak_memory_kib();

// Lets the calling thread yield the processor to the other work of the machine from now until it
// ends (it cannot be raised again without privileges). For long background work of a thread that
// ends with it.
void lower_thread_priority();

}  // namespace quarvel::platform
