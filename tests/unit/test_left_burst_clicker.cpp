// The counter burst on the fake desktop, with the time of every posted event.
#include "tovak_mac/sound_combat/left_burst_clicker.hpp"

#include <gtest/gtest.h>

#include "unit/combat_support/combat_actions_test.hpp"

namespace tovak::sound_combat {
namespace {

using namespace actions_test;

TEST_F(CombatActionsTest, BurstWindowIsExtendedButNeverShortened) {
    _set_wall_clock_for_tests(fake_clock);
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
    EXPECT_EQ(sink.text(),
              "[动作]   左键连点窗口启动: 1000 ms\n[动作]   左键连点窗口启动: 500 ms\n"
              "[动作]   左键连点窗口启动: 1000 ms\n");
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
    EXPECT_EQ(count_of("[INFO] LeftBurstClicker stopped\n"), 2u);

    LeftBurstClicker busy(sender, 0.3, 0.3, log);
    busy.start();
    busy.burst(5.0);
    sleep_s(0.1);  // inside the first click's hold
    t0 = std::chrono::steady_clock::now();
    busy.stop();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GT(took, 0.4);  // the rest of the hold and the pause
    EXPECT_LT(took, 1.0);
    auto cs = clicks();
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_GT(cs[0].release, 0);  // released before stop returned
}

}  // namespace
}  // namespace tovak::sound_combat
