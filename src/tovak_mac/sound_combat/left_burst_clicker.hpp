#pragma once
// The counter-attack: one long-lived worker that left-clicks at the cursor while a burst window is open.
#include <future>
#include <memory>

#include "tovak_mac/desktop/key_sender.hpp"
#include "tovak_mac/util/console_log.hpp"

namespace tovak::sound_combat {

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
