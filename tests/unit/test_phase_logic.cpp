#include "tovak_mac/fishing/phase_logic.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <type_traits>

#include "tovak_mac/fishing/config.hpp"
#include "tovak_mac/game.hpp"

using namespace tovak::fishing;

namespace {

constexpr BattleTapArgs kArgs{.key_left = 0, .key_right = 2, .hold_min_sec = 0.04, .hold_max_sec = 0.12};

std::optional<BattleTapPlan> plan_for(int yellow_x, int left, int right) {
    return battle_tap_plan(BarState{yellow_x, left, right, 14}, kArgs);
}

}  // namespace

TEST(BattleTapPlan, TableForTheStandardBar) {
    struct Case {
        int yellow_x;
        std::optional<BattleTapPlan> plan;
    };
    // Bar 100..220: centre 160, width 120, dead zone 9.
    const Case cases[] = {
        {151, std::nullopt},
        {160, std::nullopt},
        {169, std::nullopt},
        {170, BattleTapPlan{0, 2, 0.04 + 0.08 * (10.0 / 72.0), 10}},
        {150, BattleTapPlan{2, 0, 0.04 + 0.08 * (10.0 / 72.0), -10}},
        {177, BattleTapPlan{0, 2, 0.04 + 0.08 * (17.0 / 72.0), 17}},
        {88, BattleTapPlan{2, 0, 0.12, -72}},
        {360, BattleTapPlan{0, 2, 0.12, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yellow_x);
        const std::optional<BattleTapPlan> got = plan_for(c.yellow_x, 100, 220);
        ASSERT_EQ(got.has_value(), c.plan.has_value());
        if (!got) continue;
        EXPECT_EQ(got->tap_key, c.plan->tap_key);
        EXPECT_EQ(got->cancel_key, c.plan->cancel_key);
        EXPECT_EQ(got->offset, c.plan->offset);
        EXPECT_NEAR(got->hold, c.plan->hold, 1e-12);
    }
    EXPECT_NEAR(plan_for(170, 100, 220)->hold, 0.0511, 1e-4);
    EXPECT_NEAR(plan_for(177, 100, 220)->hold, 0.0589, 1e-4);
}

TEST(BattleTapPlan, DeadZoneByWidth) {
    struct Case {
        int width, dead;
    };
    const Case cases[] = {{0, 2}, {1, 2}, {10, 2}, {25, 2}, {37, 2}, {38, 3}, {100, 8}, {120, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const int left = 50;
        const int centre = (2 * left + c.width) / 2;
        for (int sign : {-1, 1}) {
            EXPECT_FALSE(plan_for(centre + sign * c.dead, left, left + c.width).has_value());
            const std::optional<BattleTapPlan> outside =
                plan_for(centre + sign * (c.dead + 1), left, left + c.width);
            ASSERT_TRUE(outside.has_value());
            EXPECT_EQ(outside->offset, sign * (c.dead + 1));
        }
    }
}

TEST(BattleTapPlan, DegenerateAndOddBars) {
    // Zero width: the ratio is 1.0, the longest hold.
    const std::optional<BattleTapPlan> zero = plan_for(53, 50, 50);
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(*zero, (BattleTapPlan{0, 2, zero->hold, 3}));
    EXPECT_NEAR(zero->hold, 0.12, 1e-12);

    // One pixel wide: 0.6 x width is below one, so the offset is divided by one.
    const std::optional<BattleTapPlan> thin = plan_for(47, 50, 51);
    ASSERT_TRUE(thin.has_value());
    EXPECT_EQ(thin->offset, -3);
    EXPECT_EQ(thin->tap_key, 2);
    EXPECT_NEAR(thin->hold, 0.12, 1e-12);

    // An odd sum rounds the centre down: 100 and 201 give 150 (width 101, dead zone 8).
    EXPECT_FALSE(plan_for(158, 100, 201).has_value());
    EXPECT_EQ(plan_for(159, 100, 201)->offset, 9);
    EXPECT_FALSE(plan_for(142, 100, 201).has_value());
    EXPECT_EQ(plan_for(141, 100, 201)->offset, -9);
}

TEST(BattleTapPlan, ComparesByValue) {
    const BattleTapPlan a{0, 2, 0.05, 10};
    EXPECT_EQ(a, (BattleTapPlan{0, 2, 0.05, 10}));
    EXPECT_NE(a, (BattleTapPlan{0, 2, 0.05, 11}));
    EXPECT_NE(a, (BattleTapPlan{2, 0, 0.05, 10}));
    EXPECT_EQ(plan_for(170, 100, 220), plan_for(170, 100, 220));
}

TEST(BiteStreak, Cases) {
    struct Case {
        double wait, bite;
        int streak;
        double still_visible, threshold, lead;
        int expect;
    };
    const Case cases[] = {
        {0.5, 0.9, 2, 0.5, 0.75, 0.12, 0},      // wait screen still up
        {0.49, 0.75, 2, 0.5, 0.75, 0.12, 3},    // threshold inclusive
        {0.2, 0.749, 2, 0.5, 0.75, 0.12, 0},    // below the threshold resets
        {0.0, 0.8, 0, 0.5, 0.75, 0.12, 1},      // the first frame of a streak
        {0.25, 0.375, 4, 0.5, 0.25, 0.125, 0},  // the lead must be exceeded, not met
        {0.25, 0.376, 4, 0.5, 0.25, 0.125, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.wait << " " << c.bite << " " << c.streak);
        EXPECT_EQ(update_bite_streak({.wait_score = c.wait,
                                      .bite_score = c.bite,
                                      .current_streak = c.streak,
                                      .wait_still_visible_score = c.still_visible,
                                      .bite_match_threshold = c.threshold,
                                      .bite_min_lead_over_wait = c.lead}),
                  c.expect);
    }
}

TEST(FishingSettings, CompletionPointIsExact) {
    EXPECT_EQ(COMPLETE_CLICK_NORM_X * tovak::game::WINDOW_WIDTH, 700.0);
    EXPECT_EQ(COMPLETE_CLICK_NORM_Y * tovak::game::WINDOW_HEIGHT, 400.0);
    EXPECT_EQ(COMPLETE_CLICK_NORM_X, 700.0 / 1139.0);
    EXPECT_EQ(COMPLETE_CLICK_NORM_Y, 400.0 / 748.0);
}

namespace {

// One command as a short line, so a table can list a step's commands in order.
std::string render(const FishingCommand& c) {
    using Kind = FishingCommand::Kind;
    switch (c.kind) {
        case Kind::INFO:
            return "info " + c.text;
        case Kind::TAG:
            return "[" + c.tag + "] " + c.text;
        case Kind::PRESS_F:
            return "press F";
        case Kind::BATTLE_TAP:
            return "tap " + std::to_string(c.plan->tap_key) + " cancel " + std::to_string(c.plan->cancel_key);
        case Kind::CLICK_COMPLETE:
            return "click complete";
        case Kind::RELEASE_ALL:
            return "release all";
        case Kind::RESET_BAR:
            return "reset bar";
        case Kind::PAUSE:
            return "pause " + std::to_string(c.seconds);
    }
    return "?";
}

constexpr auto WAIT = FishingPhase::WAIT, START = FishingPhase::START, BATTLE = FishingPhase::BATTLE,
               COMPLETE = FishingPhase::COMPLETE;

FrameReadings frame(double wait, double bite, double done, std::optional<BarState> bar = std::nullopt) {
    FrameReadings r;
    r.wait_score = wait, r.bite_score = bite, r.done_score = done, r.bar = bar;
    return r;
}

const BarState kRightOfCentre{170, 100, 220, 14}, kLeftOfCentre{150, 100, 220, 14},
    kCentred{160, 100, 220, 14};

}  // namespace

TEST(FishingStep, Table) {
    struct Case {
        const char* name;
        PhaseState state;
        FrameReadings frame;
        double now;
        std::vector<std::string> commands;
        FishingPhase next;
        int streak;
        bool stamp;
    };
    // START was entered at 10.0 s; its dwell ends at 10.75 s.
    const Case cases[] = {
        {"wait_match_at_exactly_the_threshold",
         {WAIT, 0.0, 0},
         frame(0.5, 0, 0),
         5.0,
         {"info wait.png 的匹配结果: score=50", "[阶段] 等待->开始", "press F"},
         START,
         0,
         true},
        {"wait_score_shown_floored",
         {WAIT, 0.0, 0},
         frame(0.57, 0, 0),
         5.0,
         {"info wait.png 的匹配结果: score=56", "[阶段] 等待->开始", "press F"},
         START,
         0,
         true},
        {"below_the_wait_threshold", {WAIT, 0.0, 0}, frame(0.499, 0, 0), 5.0, {}, WAIT, 0, false},
        {"perfect_bite_inside_the_dwell", {START, 10.0, 2}, frame(0, 1.0, 0), 10.7, {}, START, 2, false},
        {"wait_still_up_resets_silently", {START, 10.0, 2}, frame(0.5, 0.9, 0), 10.75, {}, START, 0, false},
        {"first_bite_frame",
         {START, 10.0, 0},
         frame(0.1, 0.8, 0),
         11.0,
         {"info 忽略 bite: score=80 wait=10 streak=1/3"},
         START,
         1,
         false},
        {"second_bite_frame",
         {START, 10.0, 1},
         frame(0.1, 0.8, 0),
         11.0,
         {"info 忽略 bite: score=80 wait=10 streak=2/3"},
         START,
         2,
         false},
        {"third_bite_frame_strikes",
         {START, 10.0, 2},
         frame(0.1, 0.75, 0),
         11.0,
         {"info bite.png 的匹配结果: score=75 (wait=10, 连续 3 帧)", "[阶段] 开始->博弈", "press F"},
         BATTLE,
         0,
         true},
        {"weak_bite_breaks_the_run", {START, 10.0, 2}, frame(0.1, 0.74, 0), 11.0, {}, START, 0, false},
        {"marker_right_taps_A",
         {BATTLE, 0.0, 0},
         frame(0, 0, 0.2, kRightOfCentre),
         1.0,
         {"tap 0 cancel 2"},
         BATTLE,
         0,
         false},
        {"marker_centred_taps_nothing",
         {BATTLE, 0.0, 0},
         frame(0, 0, 0, kCentred),
         1.0,
         {},
         BATTLE,
         0,
         false},
        {"no_bar_no_tap", {BATTLE, 0.0, 0}, frame(0, 0, 0), 1.0, {}, BATTLE, 0, false},
        {"late_strike_wait_screen_back_without_a_bar",
         {BATTLE, 0.0, 0},
         frame(0.5, 0, 0),
         1.0,
         {"info wait.png 的匹配结果: score=50 (未见博弈条)", "[阶段] 博弈->等待", "release all", "reset bar"},
         WAIT,
         0,
         true},
        {"wait_score_ignored_while_a_bar_shows",
         {BATTLE, 0.0, 0},
         frame(0.9, 0, 0, kCentred),
         1.0,
         {},
         BATTLE,
         0,
         false},
        {"done_frame_still_gets_its_tap_first",
         {BATTLE, 0.0, 0},
         frame(0, 0, 0.55, kLeftOfCentre),
         1.0,
         {"tap 2 cancel 0", "info done.png 的匹配结果: score=55", "[阶段] 博弈->完成"},
         COMPLETE,
         0,
         true},
        {"complete_clicks_releases_and_pauses",
         {COMPLETE, 0.0, 0},
         frame(1.0, 0, 1.0),
         1.0,
         {"[阶段] 完成->等待", "click complete", "release all", "reset bar", "pause 1.000000"},
         WAIT,
         0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FishingStep step = fishing_step(c.state, c.frame, c.now);
        std::vector<std::string> got;
        for (const auto& command : step.commands) got.push_back(render(command));
        EXPECT_EQ(got, c.commands);
        EXPECT_EQ(step.next.phase, c.next);
        EXPECT_EQ(step.next.bite_confirm_streak, c.streak);
        EXPECT_EQ(step.next.phase_entered_at, c.state.phase_entered_at) << "the runner stamps the entry";
        EXPECT_EQ(step.stamp_entry, c.stamp);
    }
}

TEST(FishingStep, FrameNeedsFollowThePhaseAndTheDwell) {
    struct Case {
        PhaseState state;
        double now;
        FrameNeeds needs;
    } cases[] = {
        {{WAIT, 10.0, 0}, 10.0, {.wait_score = true}},
        {{START, 10.0, 0}, 10.7, {}},  // frames inside the dwell are dropped unread
        {{START, 10.0, 0}, 10.75, {.wait_score = true, .bite_score = true}},
        {{BATTLE, 10.0, 0}, 10.0, {.done_score = true, .bar = true, .wait_score_without_bar = true}},
        {{COMPLETE, 10.0, 0}, 10.0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(frame_needs(c.state, c.now), c.needs);
}
