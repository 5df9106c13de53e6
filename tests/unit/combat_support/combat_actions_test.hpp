/*
 * Gives each test a fresh fake desktop, installed as the platform's, and a key sender aimed at one
 * process id whose messages go through a log into a buffer the test can read. A test acts through
 * the sender, then checks two results: the posted mouse events, folded into press and release
 * pairs, and the logged text. Both are read as locked copies, so worker threads may still be
 * running.
 */
#pragma once
// The dodge and burst suites' fake desktop, with the time of every posted event and the clicks paired.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "support/fake_desktop.hpp"
#include "tovak_mac/desktop/key_sender.hpp"
#include "tovak_mac/util/clock.hpp"
#include "unit/combat_support/combat_test_support.hpp"

namespace tovak::sound_combat::actions_test {

using platform::EventType;
using testing::FakeDesktop;
using testing::LockedSink;
using testing::PostedEvent;
using testing::Route;

inline constexpr long long PID = 4242;
inline const platform::Point CURSOR{321, 123};

// Atomic, so a test can move the time while another thread reads the clock.
inline std::atomic<double> g_fake_now{1000.0};
inline double fake_clock() {
    return g_fake_now.load();
}

struct Click {
    EventType down;
    // Seconds on the fake desktop's own steady clock, not fake_clock; release is -1 while the
    // button is still down.
    double press, release;
};

class CombatActionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = std::make_shared<FakeDesktop>();
        fake->cursor = CURSOR;
        platform::install_desktop(fake);
        log.stdout_ = &out_stream;
        sender = std::make_shared<KeySender>([this](const std::string& m) { log.tag("键鼠", m); }, PID);
    }
    void TearDown() override {
        // SetUp does not install fake_clock; a test that wants it does so itself, and the real
        // clock is put back here either way.
        _set_wall_clock_for_tests(nullptr);
        platform::install_desktop(nullptr);
    }

    // Presses paired with their releases, in order; every event must go to the game at the cursor.
    std::vector<Click> clicks() {
        std::vector<Click> out;
        for (const PostedEvent& p : fake->posted_snapshot()) {
            EXPECT_EQ(p.route, Route::ToPid);
            EXPECT_EQ(p.pid, PID);
            EXPECT_EQ(p.event.location, CURSOR);
            switch (p.event.type) {
                case EventType::LeftMouseDown:
                case EventType::RightMouseDown:
                    out.push_back({p.event.type, p.time, -1});
                    break;
                case EventType::LeftMouseUp:
                case EventType::RightMouseUp: {
                    auto want = p.event.type == EventType::LeftMouseUp ? EventType::LeftMouseDown
                                                                       : EventType::RightMouseDown;
                    bool paired = false;
                    // Searches from the newest press for one of the same button still open. Left
                    // down at 1.0, right down at 1.1, left up at 1.2: the right press is passed
                    // over and the left one gets release 1.2.
                    for (auto it = out.rbegin(); it != out.rend() && !paired; ++it)
                        if (it->down == want && it->release < 0) it->release = p.time, paired = true;
                    EXPECT_TRUE(paired) << "release without press";
                    break;
                }
                default:
                    // Key events and cursor moves fail the test too, so clicks() suits only tests
                    // that post nothing but button events.
                    ADD_FAILURE() << "unexpected event";
            }
        }
        return out;
    }

    std::string out() const { return sink.text(); }
    std::size_t count_of(const std::string& what) const {
        std::string text = out();
        std::size_t n = 0;
        // Matches do not overlap: "aa" is found twice in "aaaa".
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    }
    // Counts finished lines; text after the last newline is not included.
    std::size_t count_lines() const { return count_of("\n"); }

    std::shared_ptr<FakeDesktop> fake;
    LockedSink sink;
    std::ostream out_stream{&sink};
    ConsoleLog log;
    // Declared after log, so this reference is dropped first, while the log its callback writes to
    // still exists.
    std::shared_ptr<KeySender> sender;
};

inline void sleep_s(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

inline constexpr double TOL = 0.06;  // scheduling slack on a loaded machine

}  // namespace tovak::sound_combat::actions_test
