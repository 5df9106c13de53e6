#pragma once
// The program's two clocks, in seconds as doubles, and their one test seam. The monotonic clock times the
// debounces, the dwell and every deadline; the wall clock times the sender's busy-until table, the combat
// intervals and the file names of screenshots and recordings.
namespace tovak {

double monotonic_now();
double wall_now();
// Whole milliseconds since the Unix epoch on the wall clock.
long long wall_millis();

// Test seam: another clock in place of the real one (nullptr: the real one again).
using ClockFn = double (*)();
void _set_monotonic_clock_for_tests(ClockFn clock);
void _set_wall_clock_for_tests(ClockFn clock);

}  // namespace tovak
