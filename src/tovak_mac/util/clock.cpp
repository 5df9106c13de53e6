/*
 * Supplies monotonic and wall time in seconds as doubles, plus wall time in whole milliseconds; a
 * test can replace either clock with its own function, and a null override means the system clock.
 */
#include "tovak_mac/util/clock.hpp"

#include <atomic>
#include <chrono>
#include <cmath>

namespace tovak {

namespace {

std::atomic<ClockFn> monotonic_override{nullptr};
std::atomic<ClockFn> wall_override{nullptr};

}  // namespace

double monotonic_now() {
    if (ClockFn clock = monotonic_override.load()) return clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_now() {
    if (ClockFn clock = wall_override.load()) return clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An overridden clock is rounded down, so 1.2345 s gives 1234. The system clock is converted in
// integers, without passing through a double.
long long wall_millis() {
    if (wall_override.load() != nullptr) return static_cast<long long>(std::floor(wall_now() * 1000.0));
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void _set_monotonic_clock_for_tests(ClockFn clock) {
    monotonic_override.store(clock);
}

void _set_wall_clock_for_tests(ClockFn clock) {
    wall_override.store(clock);
}

}  // namespace tovak
