#pragma once
// The debounced SIGINT: one that comes less than 0.22 s after the last accepted one is dropped, an accepted
// one becomes an interrupt request on the main thread. Ctrl+Z and SIGCONT go through the same relay thread,
// which also watches standard output for a reader that went away.
#include <functional>

namespace tovak {

inline constexpr double _sigint_debounce_sec = 0.22;

// Routes SIGINT to the debounce; again on every call. The handler only wakes a relay thread, which runs the
// debounce (its lock and clock have no place in a signal handler).
void route_sigint_to_debounce();

// Routes SIGTERM, SIGHUP and SIGQUIT to Ctrl+C's exit path, undebounced: each raises the interrupt request
// and is remembered, so that the process ends with 128 + that signal's number once its holds are released.
void route_termination_signals();

// The first termination signal received, or 0.
int termination_signal();

// Routes Ctrl+Z (SIGTSTP) and SIGCONT to the relay thread. On SIGTSTP it closes the input gate (no new
// press goes down), calls `release` to let go of every key and button held, says so in one line and stops
// the process with SIGSTOP, as the default action would. On the SIGCONT that ends that stop it opens the
// gate and says so; an action that the stop cut off presses nothing more.
void route_stop_signals(std::function<void()> release);

// Drops a SIGINT that comes less than 0.22 s after the last accepted one; an accepted one raises the
// interrupt request (after the lock is released). True when accepted.
bool _debounced_sigint();

// Test seam: a clean debounce state.
void _reset_sigint_debounce_for_tests();

}  // namespace tovak
