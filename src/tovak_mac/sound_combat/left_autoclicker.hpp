#pragma once
// The counter-attack: one long-lived worker that left-clicks at the cursor while a burst window is open.
#include <future>
#include <memory>

#include "tovak_mac/core/console_log.hpp"
#include "tovak_mac/core/key_sender.hpp"

namespace tovak::sound_combat {

// Wall-clock seconds since the epoch: every interval of the combat command is measured on this clock.
double _wall_time();
// Test seam: another clock for _wall_time (nullptr: the system clock).
using WallClock = double (*)();
void _set_wall_clock_for_tests(WallClock clock);

class LeftBurstClicker {
  public:
    // `interval` is the pause after each click, never below 0.01 s.
    LeftBurstClicker(std::shared_ptr<KeySender> sender, double interval, double click_hold = 0.05,
                     ConsoleLog log = {});
    // A burster dropped while it runs lets its worker end after the current click; it waits for nothing.
    ~LeftBurstClicker();
    LeftBurstClicker(const LeftBurstClicker&) = delete;
    LeftBurstClicker& operator=(const LeftBurstClicker&) = delete;

    void start();
    void stop(double timeout = 1.0);
    // Opens the window, or extends it when the new end is later; never shortens it. Returns at once.
    void burst(double duration);

    double interval() const;
    double click_hold() const;
    bool running() const;
    // Wall-clock end of the current burst window (0.0 before the first burst).
    double burst_until() const;

  private:
    struct State;
    static void _loop(State& s);
    // Shared with the worker, which may outlive this object when a stop times out.
    std::shared_ptr<State> state_;
    std::shared_future<void> worker_done_;
};

}  // namespace tovak::sound_combat
