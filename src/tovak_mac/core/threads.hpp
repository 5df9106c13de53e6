#pragma once
// Background threads: detached, named, never keep the process alive. A failure that escapes one ends
// only that thread, with its message on standard error.
#include <functional>
#include <string>

namespace tovak {

// Starts fn on a new detached thread named `name` (the OS keeps only its first 15 bytes).
void spawn_background(const std::string& name, std::function<void()> fn);

// Full name given to the calling thread by spawn_background, or "" for threads it did not start.
const std::string& current_thread_name();

// Flushes the standard streams and ends the process without running static destructors, so that no
// destructor races a background thread that still runs.
[[noreturn]] void exit_process(int status);

}  // namespace tovak
