#pragma once
// The interrupt request carried to the main thread. Any thread may raise it; the main thread sees it at
// its waits (which end at once) and at the runners' check points, as a thrown InterruptRequest.
#include <functional>

namespace tovak::interrupt {

// Marks the calling thread as the one that receives interrupt requests; until then, and on every other
// thread, waits are plain and never throw. The first call makes the descriptor the waits wake on, so main
// makes it only once the standard descriptors are in place.
void mark_main_thread();
bool on_main_thread();

// Raises one request and wakes every wait of the main thread. Safe from any thread and from a signal
// handler.
void request();

// On the main thread: throws InterruptRequest when a request is pending (and consumes it).
void check();

// Sleeps on the main thread, ending at once with InterruptRequest when a request arrives. On other
// threads a plain sleep.
void sleep(double seconds);

// Waits until done() holds or the time-out passes (true when done); polls every few milliseconds and
// ends at once with InterruptRequest on the main thread.
bool wait_until(const std::function<bool()>& done, double timeout_seconds);

// Pending request without consuming it (for tests and diagnostics).
bool pending();

}  // namespace tovak::interrupt
