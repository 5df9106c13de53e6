#pragma once
// Named threads that never keep the process alive: detached background ones, and owned ones their owner
// joins. A failure that escapes one ends only that thread, with its message on standard error.
#include <functional>
#include <string>
#include <thread>

namespace tovak {

// Starts fn on a new detached thread named `name` (the OS keeps only its first 15 bytes).
void spawn_background(const std::string& name, std::function<void()> fn);

// The same, but the caller owns the thread and must join it.
std::thread start_thread(const std::string& name, std::function<void()> fn);

// Flushes the standard streams and ends the process without running static destructors, so that no
// destructor races a background thread that still runs.
[[noreturn]] void exit_process(int status);

}  // namespace tovak
