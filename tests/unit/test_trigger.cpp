// The dodge on the fake desktop, with the time of every posted event.
#include "tovak_mac/sound_combat/trigger.hpp"

#include <gtest/gtest.h>

#include "tovak_mac/sound_combat/left_burst_clicker.hpp"
#include "unit/combat_support/combat_actions_test.hpp"

namespace tovak::sound_combat {
namespace {

using namespace actions_test;

TEST_F(CombatActionsTest, DodgeIsAHeldRightClickThenAFiveClickBurst) {
    auto burster = std::make_shared<LeftBurstClicker>(sender, 0.1, 0.1, log);
    burster->start();
    DodgeCounterTrigger trigger(sender, log, 1.0, burster);
    const double t0 = fake->now();
    trigger.execute_dodge();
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
    ASSERT_TRUE(trigger.wait_idle(2.0));
    auto cs = clicks();
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].down, EventType::RightMouseDown);
    EXPECT_EQ(out().find("左键连点"), std::string::npos);
    EXPECT_NE(out().find("[动作] 闪避结束 总耗时 "), std::string::npos);
}

TEST_F(CombatActionsTest, CoolDownCountsFromTheRelease) {
    _set_wall_clock_for_tests(fake_clock);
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

}  // namespace
}  // namespace tovak::sound_combat
