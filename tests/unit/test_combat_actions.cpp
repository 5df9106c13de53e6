// The dodge and the counter burst on the fake desktop, with the time of every posted event.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "support/fake_desktop.hpp"
#include "tovak_mac/core/key_sender.hpp"
#include "tovak_mac/sound_combat/left_autoclicker.hpp"
#include "tovak_mac/sound_combat/trigger.hpp"
#include "unit/combat_support/combat_test_support.hpp"

namespace tovak::sound_combat {
namespace {

using platform::EventType;
using testing::FakeDesktop;
using testing::LockedSink;
using testing::PostedEvent;
using testing::Route;

constexpr long long PID = 4242;
const platform::Point CURSOR{321, 123};

// Atomic because the test sets the time while threads of the code under test may read it. It is
// global because the clock hook is given a plain function, which has no fixture to read from.
std::atomic<double> g_fake_now{1000.0};
double fake_clock() {
    return g_fake_now.load();
}

struct Click {
    EventType down;
    // `release` stays at -1 until the matching button-up event is found, so a click that was never
    // let go keeps a negative time.
    double press, release;
};

class CombatActionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = std::make_shared<FakeDesktop>();
        fake->cursor = CURSOR;
        // The fake goes in before the sender is built, so no event of a test can reach the real
        // desktop. The sender's callback captures the fixture, which therefore has to outlive
        // every use of the sender.
        platform::install_desktop(fake);
        log.stdout_ = &out_stream;
        sender = std::make_shared<KeySender>([this](const std::string& m) { log.tag("键鼠", m); }, PID);
    }
    void TearDown() override {
        // The clock hook is process-wide. It is cleared after every test, even those that never
        // set it, so that a test left early by a failed ASSERT cannot pass its frozen time on to
        // the next one.
        _set_wall_clock_for_tests(nullptr);
        platform::install_desktop(nullptr);
    }

    // Presses paired with their releases, in order; every event must go to the game at the cursor.
    std::vector<Click> clicks() {
        std::vector<Click> out;
        for (const PostedEvent& p : fake->posted_snapshot()) {
            // These checks are EXPECT and not ASSERT because a fatal assertion returns without a
            // value, which a function returning a vector does not allow.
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
                    // Searches backwards for the latest press of the same button that is still
                    // open, so a left and a right click that overlap are each paired with their
                    // own release.
                    for (auto it = out.rbegin(); it != out.rend() && !paired; ++it)
                        if (it->down == want && it->release < 0) it->release = p.time, paired = true;
                    EXPECT_TRUE(paired) << "release without press";
                    break;
                }
                default:
                    ADD_FAILURE() << "unexpected event";
            }
        }
        return out;
    }

    std::string out() const { return sink.text(); }
    std::size_t count_of(const std::string& what) const {
        std::string text = out();
        std::size_t n = 0;
        // Counts matches that do not overlap, stepping on by the length of `what`, which therefore
        // must not be empty.
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    }
    std::size_t count_lines() const { return count_of("\n"); }

    std::shared_ptr<FakeDesktop> fake;
    // The order of the members matters: the stream is built on the sink, and since destruction
    // runs backwards, the sender goes first and the sink outlives the stream and the log that
    // write to it.
    LockedSink sink;
    std::ostream out_stream{&sink};
    ConsoleLog log;
    std::shared_ptr<KeySender> sender;
};

void sleep_s(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Smaller than the 0.1 s holds and pauses it is compared with, so one that is missing altogether
// still fails.
constexpr double TOL = 0.06;  // scheduling slack on a loaded machine

TEST_F(CombatActionsTest, DodgeIsAHeldRightClickThenAFiveClickBurst) {
    // A hold of 0.1 s and a pause of 0.1 s put the presses 0.2 s apart. In a window of 1.0 s they
    // start at 0, 0.2, 0.4, 0.6 and 0.8 s, which makes five; one at 1.0 s would be too late.
    auto burster = std::make_shared<LeftBurstClicker>(sender, 0.1, 0.1, log);
    burster->start();
    DodgeCounterTrigger trigger(sender, log, 1.0, burster);
    const double t0 = fake->now();
    trigger.execute_dodge();
    // Covers the right click (0.1 s), the pause (0.1 s) and five clicks of 0.2 s, 1.2 s together,
    // with the rest as slack.
    sleep_s(1.8);
    burster->stop();

    auto cs = clicks();
    ASSERT_EQ(cs.size(), 6u) << out();
    EXPECT_EQ(cs[0].down, EventType::RightMouseDown);
    EXPECT_NEAR(cs[0].press - t0, 0.0, TOL);
    EXPECT_NEAR(cs[0].release - cs[0].press, 0.1, TOL);
    EXPECT_NEAR(cs[1].press - cs[0].release, 0.1, TOL);  // the pause before the burst
    for (std::size_t i = 1; i < cs.size(); ++i) {
        EXPECT_EQ(cs[i].down, EventType::LeftMouseDown);
        EXPECT_NEAR(cs[i].release - cs[i].press, 0.1, TOL) << i;
        // The first left click is left out, since the entry before it is the right click.
        if (i > 1) {
            EXPECT_NEAR(cs[i].press - cs[i - 1].press, 0.2, TOL) << i;
        }
    }
    EXPECT_LT(cs.back().press - cs[1].press, 1.0);  // every click starts inside the 1000 ms window

    // Lines in order: dispatch, the right click's trace, end, burst; the burst clicks' traces follow.
    std::string text = out();
    std::vector<std::string> expected = {"[动作] 闪避派发·鼠标右键短按\n",
                                         "[键鼠] 鼠标右键·按下 按住=0.100s 投递=PostToPid\n",
                                         "[键鼠] 鼠标右键·松开\n",
                                         "[动作] 闪避结束 总耗时 1",
                                         "[动作]   左键连点窗口启动: 1000 ms\n",
                                         "[键鼠] 鼠标左键·按下 按住=0.100s 投递=PostToPid\n"};
    // Each search starts where the last match ended, which checks the order yet lets other lines
    // stand in between. The end line is given only up to its first digit because the measured time
    // varies.
    std::size_t at = 0;
    for (const auto& line : expected) {
        auto found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\nin\n" << text;
        at = found + line.size();
    }
    EXPECT_FALSE(trigger.executing());
}

TEST_F(CombatActionsTest, WithoutABursterTheDodgeIsTheRightClickAlone) {
    DodgeCounterTrigger trigger(sender, log);
    trigger.execute_dodge();
    // The click runs on after execute_dodge returns, so the events are read only once the trigger
    // is idle.
    ASSERT_TRUE(trigger.wait_idle(2.0));
    auto cs = clicks();
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].down, EventType::RightMouseDown);
    EXPECT_EQ(out().find("左键连点"), std::string::npos);
    EXPECT_NE(out().find("[动作] 闪避结束 总耗时 "), std::string::npos);
}

TEST_F(CombatActionsTest, CoolDownCountsFromTheRelease) {
    _set_wall_clock_for_tests(fake_clock);
    // The clock stands still during a dodge, which makes the recorded time exact. At 1000.4 only
    // 0.4 s of the 1.0 s have passed and the dodge is skipped; at 1001.0 the gap equals the
    // cool-down, and that is enough.
    g_fake_now = 1000.0;
    DodgeCounterTrigger trigger(sender, log);
    trigger.execute_dodge();
    ASSERT_TRUE(trigger.wait_idle(2.0));
    EXPECT_EQ(trigger.last_dodge_time(), 1000.0);
    g_fake_now = 1000.4;
    trigger.execute_dodge();
    EXPECT_NE(out().find("[动作] Dodge SKIP 距上次仅 0.400s (冷却 1.0s)\n"), std::string::npos) << out();
    EXPECT_FALSE(trigger.executing());
    EXPECT_EQ(trigger.last_dodge_time(), 1000.0);  // a skip changes nothing
    g_fake_now = 1001.0;
    trigger.execute_dodge();
    ASSERT_TRUE(trigger.wait_idle(2.0));
    EXPECT_EQ(clicks().size(), 2u);
}

TEST_F(CombatActionsTest, BusyWhileTheRightClickRunsEvenWithoutCoolDown) {
    // With no cool-down, only the busy flag can refuse the second call, which comes while the
    // right button is still held.
    DodgeCounterTrigger trigger(sender, log, 0.0);
    trigger.execute_dodge();
    trigger.execute_dodge();
    EXPECT_NE(out().find("[动作] Dodge SKIP 上一次还没结束\n"), std::string::npos) << out();
    ASSERT_TRUE(trigger.wait_idle(2.0));
    EXPECT_EQ(clicks().size(), 1u);
    trigger.execute_dodge();  // the flag is cleared once the thread ends
    ASSERT_TRUE(trigger.wait_idle(2.0));
    EXPECT_EQ(clicks().size(), 2u);
}

TEST_F(CombatActionsTest, BurstWindowIsExtendedButNeverShortened) {
    _set_wall_clock_for_tests(fake_clock);
    // A burst moves the end to now plus its length only if that is later. From 1000.0, 1.0 s gives
    // 1001.0; from 1000.2, 0.5 s would give 1000.7 and is ignored; from 1000.5, 1.0 s gives
    // 1001.5.
    LeftBurstClicker burster(sender, 0.1, 0.1, log);  // not started: only the window is looked at
    g_fake_now = 1000.0;
    burster.burst(1.0);
    EXPECT_EQ(burster.burst_until(), 1001.0);
    g_fake_now = 1000.2;
    burster.burst(0.5);
    EXPECT_EQ(burster.burst_until(), 1001.0);
    g_fake_now = 1000.5;
    burster.burst(1.0);
    EXPECT_EQ(burster.burst_until(), 1001.5);
    // The line is logged for the 500 ms request too, although it did not move the end.
    EXPECT_EQ(sink.text(),
              "[动作]   左键连点窗口启动: 1000 ms\n[动作]   左键连点窗口启动: 500 ms\n"
              "[动作]   左键连点窗口启动: 1000 ms\n");
    // Zero and negative lengths neither change the window nor log a line, so the count stays at
    // three.
    burster.burst(0.0);
    burster.burst(-1.0);
    EXPECT_EQ(burster.burst_until(), 1001.5);
    EXPECT_EQ(count_lines(), 3u);
}

TEST_F(CombatActionsTest, AnExtendedBurstGoesOnWithoutRestarting) {
    LeftBurstClicker burster(sender, 0.1, 0.1, log);
    burster.start();
    burster.burst(1.0);
    sleep_s(0.5);
    // Moves the end from 1.0 s to about 1.5 s. Presses every 0.2 s from 0 to 1.4 s make eight
    // clicks; seven are accepted for a slow machine. The even spacing checked below shows that the
    // running rhythm was kept.
    burster.burst(1.0);
    sleep_s(1.6);
    burster.stop();
    auto cs = clicks();
    ASSERT_GE(cs.size(), 7u);
    ASSERT_LE(cs.size(), 8u);
    EXPECT_GT(cs.back().press - cs.front().press, 1.1);  // past the first window's end
    for (std::size_t i = 1; i < cs.size(); ++i) EXPECT_NEAR(cs[i].press - cs[i - 1].press, 0.2, TOL) << i;
}

TEST_F(CombatActionsTest, StartLogsTheFloorOfTheInterval) {
    LeftBurstClicker burster(sender, 0.001, 0.1, log);
    // An interval of 1 ms is raised to the floor of 10 ms, while the hold is kept as given.
    EXPECT_EQ(burster.interval(), 0.01);
    burster.start();
    burster.start();  // a second start does nothing
    burster.stop();
    EXPECT_EQ(out(),
              "[INFO] LeftBurstClicker ready\ninterval = 10 ms\nhold     = 100 ms\n"
              "[INFO] LeftBurstClicker stopped\n");
}

TEST_F(CombatActionsTest, StopOfAnIdleBursterReturnsAtOnceAndOfAClickAfterIt) {
    LeftBurstClicker idle(sender, 0.1, 0.1, log);
    idle.stop();  // never started
    idle.start();
    sleep_s(0.05);
    auto t0 = std::chrono::steady_clock::now();
    idle.stop();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.1);
    // Two, because stopping a clicker that was never started logs the line as well.
    EXPECT_EQ(count_of("[INFO] LeftBurstClicker stopped\n"), 2u);

    LeftBurstClicker busy(sender, 0.3, 0.3, log);
    busy.start();
    busy.burst(5.0);
    sleep_s(0.1);  // inside the first click's hold
    t0 = std::chrono::steady_clock::now();
    busy.stop();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Stopped about 0.1 s into the click, it still waits for 0.2 s of hold and 0.3 s of pause,
    // about 0.5 s. The 5 s window is still open then, yet no second click follows.
    EXPECT_GT(took, 0.4);  // the rest of the hold and the pause
    EXPECT_LT(took, 1.0);
    auto cs = clicks();
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_GT(cs[0].release, 0);  // released before stop returned
}

}  // namespace
}  // namespace tovak::sound_combat
