/*
 * Exercises the decisions of the fishing loop by passing in the state, one frame's scores and the
 * time, so no row has to wait for real time. A step returns commands and the next state, and the
 * tables compare both. The step does not record when a phase was entered or when a press ended: it
 * asks for the first with a flag and leaves the second to the runner. Tests that simulate a run
 * therefore fill in those times by hand. Smaller tables cover the tap plan, the bite streak, the
 * readings a frame needs and the tally of rounds.
 */
#include "tovak_mac/fishing/phase_logic.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <type_traits>

#include "tovak_mac/fishing/config.hpp"
#include "tovak_mac/game.hpp"

using namespace tovak::fishing;

namespace {

// The two hold limits lie 0.08 s apart, which is the factor in the expected holds below.
constexpr BattleTapArgs kArgs{.key_left = 0, .key_right = 2, .hold_min_sec = 0.04, .hold_max_sec = 0.12};

std::optional<BattleTapPlan> plan_for(int yellow_x, int left, int right) {
    return battle_tap_plan(BarState{yellow_x, left, right, 14}, kArgs);
}

}  // namespace

// The offset is the marker less the centre, and its sign picks the key. The hold is 0.04 s plus
// 0.08 s times the offset's size over 0.6 of the width, here 72, with that ratio capped at one.
// Marker 170 gives 10 / 72 = 0.139 and so 0.0511 s. Marker 88 reaches a ratio of exactly one, and
// 360 would give 2.8, so both hold for 0.12 s. Markers 151 and 169 lie 9 away, which still counts
// as inside the dead zone.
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
        // An ASSERT is needed here, as the code below dereferences both plans once got is known to
        // hold one.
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
    // The pairs fit 0.08 of the width, rounded down, with a floor of 2. Width 37 gives 2.96 and so
    // 2, width 38 gives 3.04 and so 3, and width 120 gives 9.6 and so 9.
    const Case cases[] = {{0, 2}, {1, 2}, {10, 2}, {25, 2}, {37, 2}, {38, 3}, {100, 8}, {120, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        const int left = 50;
        const int centre = (2 * left + c.width) / 2;
        // Both sides are tried at the edge and one pixel beyond it. For width 38 the centre is 69:
        // markers 66 and 72 give no tap, while 65 and 73 give offsets of -4 and 4.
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
    // The hold is copied from the result itself, so this equality tests the keys and the offset
    // exactly and leaves the hold to the tolerance below.
    EXPECT_EQ(*zero, (BattleTapPlan{0, 2, zero->hold, 3}));
    EXPECT_NEAR(zero->hold, 0.12, 1e-12);

    // One pixel wide: 0.6 x width is below one, so the offset is divided by one.
    const std::optional<BattleTapPlan> thin = plan_for(47, 50, 51);
    ASSERT_TRUE(thin.has_value());
    // The centre is 101 / 2, rounded down to 50, so marker 47 is 3 to the left and outside the
    // minimum dead zone of 2. Dividing 3 by one gives a ratio of 3, which the cap turns into the
    // longest hold.
    EXPECT_EQ(thin->offset, -3);
    EXPECT_EQ(thin->tap_key, 2);
    EXPECT_NEAR(thin->hold, 0.12, 1e-12);

    // An odd sum rounds the centre down: 100 and 201 give 150 (width 101, dead zone 8).
    EXPECT_FALSE(plan_for(158, 100, 201).has_value());
    EXPECT_EQ(plan_for(159, 100, 201)->offset, 9);
    // With the centre rounded up to 151 this marker would be 9 away and get a tap, so the missing
    // plan pins the rounding.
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
    // The streak grows by one only if the wait score is below its limit, the bite score reaches
    // the threshold and the bite leads the wait by more than the minimum; otherwise it drops to
    // zero. The last two rows use 0.25, 0.375 and 0.125, which binary floating point holds
    // exactly. The difference thus equals the lead without rounding error, and the strict
    // comparison alone decides the row.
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
    // Exact equality matters because the point is stored as a fraction of the window. If 700 /
    // 1139 times 1139 came back a hair below 700, a conversion to int would cut it to 699.
    EXPECT_EQ(COMPLETE_CLICK_NORM_X * tovak::game::WINDOW_WIDTH, 700.0);
    EXPECT_EQ(COMPLETE_CLICK_NORM_Y * tovak::game::WINDOW_HEIGHT, 400.0);
    EXPECT_EQ(COMPLETE_CLICK_NORM_X, 700.0 / 1139.0);
    EXPECT_EQ(COMPLETE_CLICK_NORM_Y, 400.0 / 748.0);
}

namespace {

// One command as a short line, so a table can list a step's commands in order.
std::string render(const FishingCommand& c) {
    using Kind = FishingCommand::Kind;
    // A BATTLE_TAP command must carry a plan, as it is dereferenced without a check.
    // std::to_string writes a double with six decimals, which is why the table expects "pause
    // 1.000000".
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
            return "click complete" + (c.text.empty() ? "" : ": " + c.text);
        case Kind::RELEASE_ALL:
            return "release all";
        case Kind::RESET_BAR:
            return "reset bar";
        case Kind::PAUSE:
            return "pause " + std::to_string(c.seconds);
    }
    // Reached only for a kind without a case above. The text equals no expected command, so the
    // row fails visibly.
    return "?";
}

constexpr auto WAIT = FishingPhase::WAIT, START = FishingPhase::START, BATTLE = FishingPhase::BATTLE,
               COMPLETE = FishingPhase::COMPLETE;

FrameReadings frame(double wait, double bite, double done, std::optional<BarState> bar = std::nullopt) {
    FrameReadings r;
    r.wait_score = wait, r.bite_score = bite, r.done_score = done, r.bar = bar;
    return r;
}

// The first two markers lie 10 from the centre at 160, one past the dead zone of 9, so they give a
// tap for key 0 and key 2. The third is on the centre and gives none.
const BarState kRightOfCentre{170, 100, 220, 14}, kLeftOfCentre{150, 100, 220, 14},
    kCentred{160, 100, 220, 14};

}  // namespace

// The battle rows fix an order of checks. A visible bar gets its tap first, and the done score may
// still end the phase in the same step: a marker left of centre with done at 0.55 gives the tap,
// then the move to COMPLETE. The wait score counts only while no bar is visible, so 0.9 with a
// centred bar changes nothing, whereas 0.5 without a bar abandons the battle.
TEST(FishingStep, Table) {
    struct Case {
        const char* name;
        // The three values are the phase, the time it was entered and the bite streak so far.
        PhaseState state;
        FrameReadings frame;
        // In START the time decides whether the frame counts at all. At 10.7 even a perfect bite
        // is dropped and the streak of 2 survives, while at 10.75 the frame is judged and a
        // visible wait screen resets the streak.
        double now;
        // Scores appear as whole percentages, cut off and not rounded. In binary floating point
        // 0.57 times 100 falls just short of 57, so the text shows 56.
        std::vector<std::string> commands;
        FishingPhase next;
        int streak;
        // True in the rows where the phase changes, and it tells the runner to write the entry
        // time.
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

namespace {

// Builds a state with a bite streak of zero and the times the repeats depend on: the end of the
// last press or click in this phase, the last sight of the bar and the last status line. The
// default of 0.0 for the last two lies before every entry time used here, so it reads as not yet
// happened in this phase. A missing acted time means no press so far.
PhaseState at(FishingPhase phase, double entered, std::optional<double> acted = std::nullopt, int repeats = 0,
              double seen_at = 0.0, double status_at = 0.0) {
    PhaseState s{phase, entered, 0};
    s.acted_at = acted, s.repeats = repeats, s.seen_at = seen_at, s.status_at = status_at;
    return s;
}

// Expected only on the third repeat, the last one to come after a gap shorter than 8 s, so the
// slower rate is announced once.
const std::string SLOWER = "；之后每 8.0 s 重试一次";

}  // namespace

TEST(FishingStep, FrameNeedsFollowThePhaseAndTheDwell) {
    // The dwell counts from the last press if there was one, otherwise from the phase entry. With
    // a press at 20.0 the time 20.7 is still inside it, and without one a dwell from 10.0 ends at
    // 10.75. Readings not named in a row are expected to stay off.
    struct Case {
        PhaseState state;
        double now;
        FrameNeeds needs;
    } cases[] = {
        {{WAIT, 10.0, 0}, 10.0, {.wait_score = true, .done_score = true}},  // a result screen that stays
        {{START, 10.0, 0, 20.0}, 20.7, {}},  // a repeated F starts the dwell again
        {{START, 10.0, 0}, 10.7, {}},        // frames inside the dwell are dropped unread
        {{START, 10.0, 0}, 10.75, {.wait_score = true, .bite_score = true}},
        // The bite is read until the battle's first bar, for a strike the game did not take.
        {{BATTLE, 10.0, 0},
         10.0,
         {.done_score = true, .bar = true, .wait_score_without_bar = true, .bite_score_without_bar = true}},
        {at(BATTLE, 10.0, std::nullopt, 0, 10.5),
         10.6,
         {.done_score = true, .bar = true, .wait_score_without_bar = true}},
        {{COMPLETE, 10.0, 0}, 10.0, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(frame_needs(c.state, c.now), c.needs);
}

// The templates at most every 0.1 s where the decision may come that much later; the bar and the bite on
// every frame.
TEST(FishingStep, TemplatesAreReadOnlyAsOftenAsTheDecisionNeeds) {
    // Sets when the templates were last read. In WAIT a time 0.09 s later asks for nothing and 0.1
    // s later asks for both scores. BATTLE goes on asking for the bar in between, and START asks
    // for its scores again after only 0.01 s, since its streak counts consecutive frames.
    const auto read_at = [](FishingPhase phase, double at) {
        PhaseState s{phase, 10.0, 0};
        s.read_at = at;
        return s;
    };
    struct Case {
        PhaseState state;
        double now;
        FrameNeeds needs;
    } cases[] = {
        {read_at(WAIT, 20.0), 20.09, {}},
        {read_at(WAIT, 20.0), 20.1, {.wait_score = true, .done_score = true}},
        {read_at(BATTLE, 20.0), 20.05, {.bar = true}},
        {read_at(BATTLE, 20.0),
         20.1,
         {.done_score = true, .bar = true, .wait_score_without_bar = true, .bite_score_without_bar = true}},
        {read_at(START, 20.0), 20.01, {.wait_score = true, .bite_score = true}},
    };
    for (const Case& c : cases) EXPECT_EQ(frame_needs(c.state, c.now), c.needs);

    // A step that read the templates notes when; one between reads decides nothing that needs them, even
    // where the battle has shown no bar for long.
    EXPECT_EQ(fishing_step(read_at(WAIT, 20.0), frame(0.9, 0, 0), 20.1).next.read_at, 20.1);
    // The battle began at 10.0 and has shown no bar, so its 6 s limit passed long ago. At 30.05
    // the templates are not due, the empty readings say nothing about the screen, and giving up on
    // them would be a guess. At 30.1 they are due, so the same readings count as real scores and
    // the phase returns to WAIT.
    const FishingStep between = fishing_step(read_at(BATTLE, 30.0), FrameReadings{}, 30.05);
    EXPECT_TRUE(between.commands.empty());
    // The time must stay put between reads. If every frame moved it, frames 0.05 s apart would
    // keep postponing the next read and the templates would never be looked at again.
    EXPECT_EQ(between.next.read_at, 30.0);
    EXPECT_EQ(fishing_step(read_at(BATTLE, 30.0), FrameReadings{}, 30.1).next.phase, WAIT);
}

// Each way back, at its time and not before, and what it leaves for the next step.
TEST(FishingStep, WaysBackTable) {
    struct Case {
        const char* name;
        // A repeat is due a base time multiplied by 1.5 for each earlier repeat, at most 8 s,
        // after the last press or click ended, or after the phase entry if there was none. The
        // base is 2.5 s for clicks and casts and 0.375 s for strikes. A click that ended at 30.0
        // with two repeats behind it waits 2.5 x 2.25 = 5.625 s, so the next comes at 35.625. A
        // strike with one repeat waits 0.5625 s.
        PhaseState state;
        FrameReadings frame;
        // A battle is given up 6 s after its entry or its last bar, whichever is later: entered at
        // 10.0 with a bar at 14.0, it lasts until 20.0. A bite screen still showing holds this
        // off, even when the next strike repeat is not due yet.
        double now;
        // A status line comes 30 s after the phase entry or after the previous status line, but
        // the seconds it names count from the entry. Entered at 10.0 and last reported at 40.0,
        // the phase reports again at 70.0 and says 60 s. When a repeat falls due in the same step,
        // only the repeat is issued.
        std::vector<std::string> commands;
        FishingPhase next;
        // The count after the step. A change of phase clears it, as in the row where the wait
        // screen appears after two click repeats.
        int repeats;
        bool stamp;
    };
    // The wait score in result_up stays below its threshold of 0.5, because a visible wait screen
    // takes precedence and would start a new cast instead of a repeated click.
    const FrameReadings result_up = frame(0.25, 0, 1.0), wait_up = frame(0.9, 0.2, 0),
                        bite_up = frame(0.1, 0.9, 0);
    const Case cases[] = {
        // 1. A result screen that stays: the first repeat 2.5 s after the click ended, then 3.75, 5.625, 8.
        {"click_not_before_its_time", at(WAIT, 10.0, 9.0), result_up, 11.49, {}, WAIT, 0, false},
        {"click_repeated_at_its_time",
         at(WAIT, 10.0, 9.0),
         result_up,
         11.5,
         {"click complete: 结果画面仍在 (done=100)，再次点击（第 1 次重试）"},
         WAIT,
         1,
         false},
        {"second_repeat_not_before_3.75_s", at(WAIT, 10.0, 20.0, 1), result_up, 23.74, {}, WAIT, 1, false},
        {"second_repeat_at_3.75_s",
         at(WAIT, 10.0, 20.0, 1),
         result_up,
         23.75,
         {"click complete: 结果画面仍在 (done=100)，再次点击（第 2 次重试）"},
         WAIT,
         2,
         false},
        {"third_repeat_says_the_slow_rate_once",
         at(WAIT, 10.0, 30.0, 2),
         result_up,
         35.625,
         {"click complete: 结果画面仍在 (done=100)，再次点击（第 3 次重试）" + SLOWER},
         WAIT,
         3,
         false},
        {"slow_rate_not_before_8_s",
         at(WAIT, 10.0, 40.0, 3, 0.0, 45.0),
         result_up,
         47.99,
         {},
         WAIT,
         3,
         false},
        {"slow_rate_after_8_s_without_saying_it_again",
         at(WAIT, 10.0, 40.0, 9),
         result_up,
         48.0,
         {"click complete: 结果画面仍在 (done=100)，再次点击（第 10 次重试）"},
         WAIT,
         10,
         false},
        {"without_a_click_the_wait_counts_from_the_phase_start",
         at(WAIT, 10.0),
         result_up,
         12.5,
         {"click complete: 结果画面仍在 (done=100)，再次点击（第 1 次重试）"},
         WAIT,
         1,
         false},
        {"no_click_below_the_done_threshold",
         at(WAIT, 10.0, 9.0),
         frame(0.25, 0, 0.549),
         20.0,
         {},
         WAIT,
         0,
         false},
        {"the_wait_screen_wins_over_a_repeat",
         at(WAIT, 10.0, 9.0, 2),
         frame(0.5, 0, 1.0),
         20.0,
         {"info wait.png 的匹配结果: score=50", "[阶段] 等待->开始", "press F"},
         START,
         0,
         true},
        // 2. A cast that did not take: F again while the wait screen is still up, bounded the same way.
        {"cast_not_repeated_before_its_time", at(START, 10.0, 10.0), wait_up, 12.49, {}, START, 0, false},
        {"cast_repeated_at_its_time",
         at(START, 10.0, 10.0),
         wait_up,
         12.5,
         {"[重试] 等待画面仍在 (wait=90)，再按 F（第 1 次重试）", "press F"},
         START,
         1,
         false},
        {"cast_repeat_says_the_slow_rate_once",
         at(START, 10.0, 30.0, 2),
         wait_up,
         35.625,
         {"[重试] 等待画面仍在 (wait=90)，再按 F（第 3 次重试）" + SLOWER, "press F"},
         START,
         3,
         false},
        {"cast_repeats_at_the_slow_rate",
         at(START, 10.0, 40.0, 5),
         wait_up,
         48.0,
         {"[重试] 等待画面仍在 (wait=90)，再按 F（第 6 次重试）", "press F"},
         START,
         6,
         false},
        {"a_repeated_cast_is_dwelt_on_again",
         at(START, 10.0, 20.0, 1),
         frame(0, 1.0, 0),
         20.7,
         {},
         START,
         1,
         false},
        {"no_repeat_once_the_wait_screen_went",
         at(START, 10.0, 10.0),
         frame(0.3, 0.2, 0),
         20.0,
         {},
         START,
         0,
         false},
        // 3. A strike that did not take: F again while the bite screen stays up and no bar has come, 0.375 s
        // after the strike ended, then backing off like the other repeats.
        {"strike_not_repeated_before_its_time", at(BATTLE, 10.0, 10.0), bite_up, 10.37, {}, BATTLE, 0, false},
        {"strike_repeated_at_its_time",
         at(BATTLE, 10.0, 10.0),
         bite_up,
         10.375,
         {"[重试] 咬钩画面仍在 (bite=90)，未见博弈条，再按 F（第 1 次重试）", "press F"},
         BATTLE,
         1,
         false},
        {"second_strike_repeat_after_0.5625_s",
         at(BATTLE, 10.0, 11.0, 1),
         bite_up,
         11.5625,
         {"[重试] 咬钩画面仍在 (bite=90)，未见博弈条，再按 F（第 2 次重试）", "press F"},
         BATTLE,
         2,
         false},
        {"no_strike_repeat_once_a_bar_has_shown",
         at(BATTLE, 10.0, 10.0, 0, 10.2),
         bite_up,
         11.0,
         {},
         BATTLE,
         0,
         false},
        {"a_bite_up_is_no_battle_gone_nowhere",
         at(BATTLE, 10.0, 15.9, 5),
         bite_up,
         16.0,
         {},
         BATTLE,
         5,
         false},
        // 4. A battle that went nowhere: 6 s without bar or result screen, counted from the last bar.
        {"battle_without_a_bar_not_before_6_s",
         at(BATTLE, 10.0, 10.0),
         frame(0.1, 0, 0.2),
         15.99,
         {},
         BATTLE,
         0,
         false},
        {"battle_without_a_bar_goes_back_to_wait",
         at(BATTLE, 10.0, 10.0),
         frame(0.1, 0, 0.2),
         16.0,
         {"info 6.0 s 未见博弈条和结果画面 (wait=10 done=20)，放弃本轮", "[阶段] 博弈->等待", "release all",
          "reset bar"},
         WAIT,
         0,
         true},
        {"the_last_bar_restarts_the_count",
         at(BATTLE, 10.0, 10.0, 0, 14.0),
         frame(0.1, 0, 0.2),
         19.99,
         {},
         BATTLE,
         0,
         false},
        {"six_s_after_the_last_bar",
         at(BATTLE, 10.0, 10.0, 0, 14.0),
         frame(0.1, 0, 0.2),
         20.0,
         {"info 6.0 s 未见博弈条和结果画面 (wait=10 done=20)，放弃本轮", "[阶段] 博弈->等待", "release all",
          "reset bar"},
         WAIT,
         0,
         true},
        {"a_bar_is_never_nowhere",
         at(BATTLE, 10.0, 10.0),
         frame(0, 0, 0, kCentred),
         100.0,
         {},
         BATTLE,
         0,
         false},
        // 5. No silent minute: a line every 30 s of nothing awaited, with the phase's scores.
        {"quiet_wait_not_before_30_s", at(WAIT, 10.0), frame(0.2, 0, 0.1), 39.99, {}, WAIT, 0, false},
        {"quiet_wait_says_so_at_30_s",
         at(WAIT, 10.0),
         frame(0.2, 0, 0.1),
         40.0,
         {"[状态] 等待阶段已 30 s 未见等待画面 (wait=20 done=10)"},
         WAIT,
         0,
         false},
        {"and_again_30_s_later",
         at(WAIT, 10.0, std::nullopt, 0, 0.0, 40.0),
         frame(0.2, 0, 0.1),
         69.99,
         {},
         WAIT,
         0,
         false},
        {"sixty_s",
         at(WAIT, 10.0, std::nullopt, 0, 0.0, 40.0),
         frame(0.2, 0, 0.1),
         70.0,
         {"[状态] 等待阶段已 60 s 未见等待画面 (wait=20 done=10)"},
         WAIT,
         0,
         false},
        {"quiet_start_names_the_bite",
         at(START, 10.0, 10.0),
         frame(0.1, 0.3, 0),
         40.0,
         {"[状态] 开始阶段已 30 s 未见咬钩 (wait=10 bite=30)"},
         START,
         0,
         false},
        {"no_status_line_inside_the_dwell",
         at(START, 10.0, 45.0, 5),
         frame(0, 0, 0),
         45.5,
         {},
         START,
         5,
         false},
        {"a_repeat_due_with_the_status_comes_alone",
         at(WAIT, 10.0, 20.0, 1),
         result_up,
         40.0,
         {"click complete: 结果画面仍在 (done=100)，再次点击（第 2 次重试）"},
         WAIT,
         2,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FishingStep step = fishing_step(c.state, c.frame, c.now);
        std::vector<std::string> got;
        for (const auto& command : step.commands) got.push_back(render(command));
        EXPECT_EQ(got, c.commands);
        EXPECT_EQ(step.next.phase, c.next);
        EXPECT_EQ(step.next.repeats, c.repeats);
        EXPECT_EQ(step.stamp_entry, c.stamp);
        EXPECT_EQ(step.next.phase_entered_at, c.state.phase_entered_at) << "the runner stamps the entry";
        // The old time has to go when the phase changes, or the first repeat in the new phase
        // would be timed from a press that belonged to the previous one.
        if (c.stamp) {
            EXPECT_EQ(step.next.acted_at, std::nullopt) << "a new phase has no press of its own yet";
            continue;
        }
        EXPECT_EQ(step.next.acted_at, c.state.acted_at) << "the runner notes the end of a press or click";
        // rfind with position 0 can match only at the very start, so this asks whether the first
        // command is a status line. The empty check comes first because front() on an empty vector
        // is undefined.
        const bool status = !got.empty() && got.front().rfind("[状态]", 0) == 0;
        // Other commands must leave the status time alone, and a status line sets it to the time
        // of the step.
        EXPECT_EQ(step.next.status_at, status ? c.now : c.state.status_at);
    }
    // A frame with the bar is what a battle waits for.
    EXPECT_EQ(fishing_step(at(BATTLE, 10.0), frame(0, 0, 0, kCentred), 12.0).next.seen_at, 12.0);
    // Every phase begins with no repeats and no press of its own.
    const FishingStep done = fishing_step(at(COMPLETE, 10.0, 9.0, 4), frame(0, 0, 1.0), 11.0);
    // The state went in with 4 repeats. Carried over, they would put the first retry of the new
    // phase at the 8 s rate instead of 2.5 s.
    EXPECT_EQ(done.next.repeats, 0);
    EXPECT_EQ(done.next.acted_at, std::nullopt);
}

TEST(FishingStep, RepeatGapsBackOffToTheSlowRate) {
    const double gaps[] = {2.5, 3.75, 5.625, 8.0, 8.0, 8.0};
    for (int n = 0; n < 6; ++n) EXPECT_DOUBLE_EQ(_repeat_gap(CLICK_REPEAT_AFTER_SEC, n), gaps[n]) << n;
    // 1.5 to the power of a million is far beyond the range of a double, and the gap must still
    // come out as the slow rate however long the retries go on.
    EXPECT_DOUBLE_EQ(_repeat_gap(CAST_REPEAT_AFTER_SEC, 1000000), REPEAT_SLOW_SEC);
}

// A result screen that never goes: two minutes of frames against the step alone, each click taking 0.6 s.
// No burst during a 2 s fade-in, a retry within 3 s of the missed click, the slow rate said once and kept.
TEST(FishingStep, AResultScreenThatStaysIsClickedAtABoundedRate) {
    PhaseState state = at(WAIT, 1.0, 0.4);  // the completion click ended at 0.4 s, the pause at 1.0 s
    std::vector<double> clicks{0.4};
    int slower = 0;
    // The body moves the time forward as well, by 0.6 s for each click, so a pass is one frame and
    // not a fixed amount of time. The 0.01 s between frames is why the checks below allow 0.011 s
    // of slack.
    for (double now = 1.0; now < 121.0; now += 0.01) {
        const FishingStep step = fishing_step(state, frame(0.25, 0, 0.9), now);
        state = step.next;
        for (const auto& c : step.commands) {
            if (c.kind != FishingCommand::Kind::CLICK_COMPLETE) continue;
            if (c.text.find(SLOWER) != std::string::npos) ++slower;
            now += 0.6;
            // Does the runner's part by noting the end of the click. It has to follow the advance
            // of the time, or the next gap would be measured from the start of the click and come
            // out 0.6 s short.
            state.acted_at = now;
            clicks.push_back(now);
        }
    }
    // Guards the indexing below, and four entries mean the completion click plus at least three
    // repeats.
    ASSERT_GE(clicks.size(), 4u);
    EXPECT_GE(clicks[1] - 0.6 - clicks[0], 2.0) << "no click while a result screen fades in";
    EXPECT_LE(clicks[1] - 0.6 - clicks[0], 3.0) << "a missed click is tried again within 3 s";
    for (size_t i = 1; i < clicks.size(); ++i) {
        // The list holds the times at which clicks ended. Taking 0.6 s off gives the start of this
        // click, so the result is the idle time since the previous one ended.
        const double gap = clicks[i] - 0.6 - clicks[i - 1];
        EXPECT_GE(gap, 2.5 - 0.011) << i;
        EXPECT_LE(gap, REPEAT_SLOW_SEC + 0.011) << i;
        // Entry 0 is the completion click and entries 1 to 3 follow gaps of 2.5, 3.75 and 5.625 s.
        // From entry 4 on the gap must stay at the slow rate.
        if (i > 3) {
            EXPECT_NEAR(gap, REPEAT_SLOW_SEC, 0.011) << i;
        }
    }
    EXPECT_EQ(slower, 1) << "the slow rate is said once";
    // 2.5 + 3.75 + 5.625 s of backing off, then one try every 8 s (plus the 0.6 s each click takes).
    EXPECT_NEAR(static_cast<double>(clicks.size()), 1 + 3 + (120.0 - 0.4 - 11.875 - 3 * 0.6) / 8.6, 1.0);
}

TEST(FishingTally, CountsTheRoundsAndTheRepeats) {
    FishingTally t;
    // Runs one step and books it. Each call gets a state made by hand and the returned step goes
    // unused below, so only the tally carries over from one call to the next.
    auto book = [&](const PhaseState& before, const FrameReadings& f, double now) {
        const FishingStep step = fishing_step(before, f, now);
        count_step(t, before, step, now);
        return step;
    };
    // Before any round is completed there is nothing to average, and the text shows a dash instead
    // of a number.
    EXPECT_EQ(summary_text(t),
              "抛竿 0 次，提竿 0 次，完成博弈 0 次；重复点击 0 次，再按 F 0 次；抛竿到完成平均 -");
    // A round with one repeated F and one repeated click: cast at 10 s, completed at 17.5 s.
    book(at(WAIT, 0.0), frame(0.9, 0, 0), 10.0);
    // The first F ended at 10.2 and the wait screen is still up 2.5 s later, so this step repeats
    // the cast. It adds to cast_repeats and not to casts.
    book(at(START, 10.2, 10.2), frame(0.9, 0, 0), 12.7);
    book(at(START, 10.2, 13.0, 1), frame(0.1, 0.9, 0), 14.0);
    book(at(START, 10.2, 13.0, 1, 0.0, 0.0), frame(0.1, 0.9, 0), 14.1);
    PhaseState third = at(START, 10.2, 13.0, 1);
    // A strike takes three bite frames in a row. The two calls above start from a streak of zero
    // and count nothing, while starting from 2 makes the next frame the third.
    third.bite_confirm_streak = 2;
    book(third, frame(0.1, 0.9, 0), 14.2);
    // No bar is needed here: a done score of 0.9 completes the battle, 7.5 s after the cast at
    // 10.0.
    book(at(BATTLE, 14.5), frame(0, 0, 0.9), 17.5);
    // The click ended at 18.0 and the result screen is still up 2.5 s later, which books one
    // repeated click.
    book(at(WAIT, 19.0, 18.0), frame(0.2, 0, 0.9), 20.5);
    // A round whose strike came late: cast, strike, back to waiting; not timed.
    book(at(WAIT, 0.0), frame(0.9, 0, 0), 30.0);
    PhaseState strike = at(START, 30.2, 30.2);
    strike.bite_confirm_streak = 2;
    book(strike, frame(0.1, 0.9, 0), 33.0);
    // The wait screen is back 0.8 s into the battle with no bar in sight, so the round ends
    // without counting as completed.
    book(at(BATTLE, 33.2), frame(0.6, 0, 0), 34.0);
    EXPECT_EQ(t.casts, 2);
    EXPECT_EQ(t.strikes, 2);
    EXPECT_EQ(t.battles_completed, 1);
    EXPECT_EQ(t.click_repeats, 1);
    EXPECT_EQ(t.cast_repeats, 1);
    // The average stays at 7.5 s although there were two casts, since the abandoned round adds
    // neither to the time nor to the number of rounds it is divided by.
    EXPECT_EQ(summary_text(t),
              "抛竿 2 次，提竿 2 次，完成博弈 1 次；重复点击 1 次，再按 F 1 次；抛竿到完成平均 7.5 s");
}
