#pragma once
// Named threads that never keep the process alive: detached background ones, and owned ones their owner
// joins. A failure that escapes one ends only that thread, with its message on standard error.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tovak {

// The longest thread name the system keeps whole.
inline constexpr std::size_t MAX_THREAD_NAME = 15;

// Starts fn on a new detached thread named `name`, at most MAX_THREAD_NAME bytes (invalid-argument error
// otherwise).
void spawn_background(const std::string& name, std::function<void()> fn);

// The same, but the caller owns the thread and must join it.
std::thread start_thread(const std::string& name, std::function<void()> fn);

// A flag one thread sets and another waits for with a time-out; a set that nobody waited for stays set.
class WaitableFlag {
  public:
    void set() {
        {
            std::lock_guard guard(lock_);
            set_ = true;
        }
        cv_.notify_all();
    }
    void clear() {
        std::lock_guard guard(lock_);
        set_ = false;
    }
    // True when the flag is set, at once or within `seconds`.
    bool wait_for(double seconds) {
        std::unique_lock guard(lock_);
        return cv_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return set_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool set_ = false;
};

// Flushes the standard streams and ends the process without running static destructors, so that no
// destructor races a background thread that still runs.
[[noreturn]] void exit_process(int status);

}  // namespace tovak
