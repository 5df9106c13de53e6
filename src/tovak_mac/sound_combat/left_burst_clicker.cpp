/*
 * Clicks the left button from a background thread for as long as a wall-clock deadline lies ahead.
 * burst() moves that deadline, and the worker reads it again before each click, waiting on a flag
 * once it has passed. Both sides meet in the shared State, and nothing clicks until start() has
 * launched the worker. stop() and the destructor end the loop by clearing running first and
 * setting the flag second.
 */
#include "tovak_mac/sound_combat/left_burst_clicker.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tovak_mac/util/clock.hpp"
#include "tovak_mac/util/format.hpp"
#include "tovak_mac/util/threads.hpp"

namespace tovak::sound_combat {

struct LeftBurstClicker::State {
    std::shared_ptr<KeySender> sender;
    double interval;
    double click_hold;
    ConsoleLog log;
    std::atomic<bool> running{false};
    std::mutex lock;           // guards burst_until
    double burst_until = 0.0;  // wall-clock end of the open window; 0.0: none yet
    WaitableFlag wake;
};

LeftBurstClicker::LeftBurstClicker(std::shared_ptr<KeySender> sender, double interval, double click_hold,
                                   ConsoleLog log)
    : state_(std::make_shared<State>()) {
    state_->sender = std::move(sender);
    state_->interval = std::max(0.01, interval);
    state_->click_hold = click_hold;
    state_->log = log;
}

LeftBurstClicker::~LeftBurstClicker() {
    if (!state_->running.exchange(false)) return;
    state_->wake.set();
}

double LeftBurstClicker::interval() const {
    return state_->interval;
}
double LeftBurstClicker::click_hold() const {
    return state_->click_hold;
}
bool LeftBurstClicker::running() const {
    return state_->running.load();
}
double LeftBurstClicker::burst_until() const {
    std::lock_guard g(state_->lock);
    return state_->burst_until;
}

void LeftBurstClicker::start() {
    if (state_->running.load()) return;
    // Set before the thread exists, since the loop would exit at once on false.
    state_->running.store(true);
    auto done = std::make_shared<std::promise<void>>();
    worker_done_ = done->get_future().share();
    // The worker captures the State, not this object, so it stays valid after destruction.
    spawn_background("tovak-burst", [s = state_, done] {
        // Signals the end to stop() however the loop ends, an error of a click included.
        struct Finish {
            std::shared_ptr<std::promise<void>> p;
            ~Finish() { p->set_value(); }
        } finish{done};
        _loop(*s);
    });
    state_->log.info("LeftBurstClicker ready",
                     "interval = " + format_fixed(state_->interval * 1000, 0) + " ms",
                     "hold     = " + format_fixed(state_->click_hold * 1000, 0) + " ms");
}

void LeftBurstClicker::stop(double timeout) {
    state_->running.store(false);
    state_->wake.set();
    // Without a start() there is no future to wait on; a negative timeout counts as zero.
    if (worker_done_.valid()) worker_done_.wait_for(std::chrono::duration<double>(std::max(0.0, timeout)));
    state_->log.info("LeftBurstClicker stopped");
}

void LeftBurstClicker::burst(double duration) {
    // Written as a negation so that NaN is refused along with zero and negatives.
    if (!(duration > 0)) return;
    {
        std::lock_guard g(state_->lock);
        double new_end = wall_now() + duration;
        // With the end at 11.0, a request at 10.4 for 0.3 s (10.7) changes nothing, while one for
        // 1.0 s moves it to 11.4.
        if (new_end > state_->burst_until) state_->burst_until = new_end;
    }
    state_->wake.set();
    state_->log.tag("动作", "  左键连点窗口启动: " + format_fixed(duration * 1000, 0) + " ms");
}

void LeftBurstClicker::_loop(State& s) {
    while (s.running.load()) {
        double remaining;
        {
            std::lock_guard g(s.lock);
            remaining = s.burst_until - wall_now();
        }
        if (remaining <= 0) {
            s.wake.wait_for(1.0);
            // Cleared before the state is read again: a request arriving just before the clear has
            // already changed burst_until or running, so the next pass sees it.
            s.wake.clear();
            continue;
        }
        // Clicked outside the lock, so burst() can extend the window meanwhile.
        s.sender->click_current(s.click_hold);
        std::this_thread::sleep_for(std::chrono::duration<double>(s.interval));
    }
}

}  // namespace tovak::sound_combat
