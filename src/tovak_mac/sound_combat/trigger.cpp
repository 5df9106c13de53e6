/*
 * Turns a dodge request into a right click on a background thread, followed by a left-button burst
 * when a burster is set. execute_dodge tests the cooldown, claims the busy flag, stamps the time
 * and spawns the worker, which clears the flag when it ends. The state sits behind a shared_ptr
 * that the worker copies, so a running dodge stays valid even if the trigger object is destroyed.
 */
#include "tovak_mac/sound_combat/trigger.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tovak_mac/util/clock.hpp"
#include "tovak_mac/util/format.hpp"
#include "tovak_mac/util/threads.hpp"

namespace tovak::sound_combat {

struct DodgeCounterTrigger::State {
    std::shared_ptr<KeySender> sender;
    ConsoleLog log;
    std::atomic<bool> is_executing{false};
    std::mutex lock;  // makes the test-and-set of is_executing one step
    std::atomic<double> last_dodge_time{0.0};
    double min_dodge_interval = MIN_DODGE_INTERVAL;
    std::shared_ptr<LeftBurstClicker> left_burster;
};

DodgeCounterTrigger::DodgeCounterTrigger(std::shared_ptr<KeySender> sender, ConsoleLog log,
                                         double min_dodge_interval,
                                         std::shared_ptr<LeftBurstClicker> left_burster)
    : state_(std::make_shared<State>()) {
    state_->sender = std::move(sender);
    state_->log = log;
    state_->min_dodge_interval = min_dodge_interval;
    state_->left_burster = std::move(left_burster);
}

bool DodgeCounterTrigger::executing() const {
    return state_->is_executing.load();
}
double DodgeCounterTrigger::last_dodge_time() const {
    return state_->last_dodge_time.load();
}

void DodgeCounterTrigger::execute_dodge() {
    const double now = wall_now();
    const double since_last = now - state_->last_dodge_time.load();
    if (since_last < state_->min_dodge_interval) {
        state_->log.tag("动作", "Dodge SKIP 距上次仅 " + format_fixed(since_last, 3) + "s (冷却 " +
                                    format_float(state_->min_dodge_interval) + "s)");
        return;
    }
    {
        // Two callers may both have passed the cooldown test, and the lock lets just one of them
        // claim the flag.
        std::lock_guard g(state_->lock);
        if (state_->is_executing.load()) {
            state_->log.tag("动作", "Dodge SKIP 上一次还没结束");
            return;
        }
        state_->is_executing.store(true);
    }
    // Stamped before the thread starts; stamped afterwards, it could overwrite the later time the
    // worker stores.
    state_->last_dodge_time.store(now);
    try {
        spawn_background("tovak-dodge", [s = state_, now] { _dodge_worker(s, now); });
    } catch (...) {
        // No thread, so nobody else would ever clear the flag.
        state_->is_executing.store(false);
        throw;
    }
}

void DodgeCounterTrigger::_dodge_worker(const std::shared_ptr<State>& s, double dispatch_time) {
    // Cleared however the dodge ends, so a failed click does not block every later dodge.
    struct ClearBusy {
        State& s;
        ~ClearBusy() { s.is_executing.store(false); }
    } clear_busy{*s};

    s->log.tag("动作", "闪避派发·鼠标右键短按");
    s->sender->right_click_current(DODGE_TAP_HOLD);
    const double after = wall_now();
    // The cooldown restarts from the end of the click: with an interval of 0.5, a dispatch at 10.0
    // and a click ending at 10.1, a request at 10.55 is skipped (0.45). The flag stays set through
    // the burst.
    s->last_dodge_time.store(after);
    s->log.tag("动作", "闪避结束 总耗时 " + format_fixed((after - dispatch_time) * 1000, 1) + " ms");
    if (s->left_burster) {
        if (LEFT_BURST_DELAY_AFTER_RIGHT > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(LEFT_BURST_DELAY_AFTER_RIGHT));
        s->left_burster->burst(LEFT_BURST_DURATION);
    }
}

// Polls the flag before the deadline, so a zero timeout still returns true when idle. The wait
// covers the burst as well as the click.
bool DodgeCounterTrigger::wait_idle(double timeout) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (state_->is_executing.load()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tovak::sound_combat
