#include "tovak_mac/fishing/phase_logic.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <type_traits>

#include "tovak_mac/fishing/config.hpp"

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
    EXPECT_EQ(COMPLETE_CLICK_NORM_X * 1139, 700.0);
    EXPECT_EQ(COMPLETE_CLICK_NORM_Y * 748, 400.0);
    EXPECT_EQ(COMPLETE_CLICK_NORM_X, 700.0 / 1139.0);
    EXPECT_EQ(COMPLETE_CLICK_NORM_Y, 400.0 / 748.0);
}
