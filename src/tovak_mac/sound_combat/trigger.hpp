#pragma once
// The dodge: a short right click at the cursor on a thread of its own, then the counter burst.
#include <memory>

#include "tovak_mac/desktop/key_sender.hpp"
#include "tovak_mac/sound_combat/config.hpp"
#include "tovak_mac/sound_combat/left_burst_clicker.hpp"
#include "tovak_mac/util/console_log.hpp"

namespace tovak::sound_combat {

class DodgeCounterTrigger {
  public:
    DodgeCounterTrigger(std::shared_ptr<KeySender> sender, ConsoleLog log = {},
                        double min_dodge_interval = MIN_DODGE_INTERVAL,
                        std::shared_ptr<LeftBurstClicker> left_burster = nullptr);
    DodgeCounterTrigger(const DodgeCounterTrigger&) = delete;
    DodgeCounterTrigger& operator=(const DodgeCounterTrigger&) = delete;

    // Decides and dispatches; never blocks (it runs between two scores of the listener).
    void execute_dodge();

    // True once no dodge thread runs, false when `timeout` passed first. The exit path uses it so that the
    // process never ends with the right button still down.
    bool wait_idle(double timeout) const;

    bool executing() const;
    double last_dodge_time() const;

  private:
    struct State;
    static void _dodge_worker(const std::shared_ptr<State>& s, double dispatch_time);
    std::shared_ptr<State> state_;  // shared with the dodge thread
};

}  // namespace tovak::sound_combat
