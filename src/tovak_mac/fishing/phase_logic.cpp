#include "tovak_mac/fishing/phase_logic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tovak_mac/util/format.hpp"

namespace tovak::fishing {

namespace {

// Rounds toward minus infinity, also for a negative sum.
int floor_div2(long long v) {
    return static_cast<int>(v >= 0 ? v / 2 : -((-v + 1) / 2));
}

using Kind = FishingCommand::Kind;

FishingCommand info(std::string text) {
    return {Kind::INFO, "", std::move(text), {}, 0.0};
}
FishingCommand tag(std::string tag, std::string text) {
    return {Kind::TAG, std::move(tag), std::move(text), {}, 0.0};
}
FishingCommand command(Kind kind) {
    return {kind, "", "", {}, 0.0};
}

std::string pct(double score) {
    return std::to_string(score_percent(score));
}

std::string match_line(const char* tpl_name, double score) {
    return std::string(tpl_name) + " 的匹配结果: score=" + pct(score);
}

bool dwelling(const PhaseState& state, double now) {
    return state.phase == FishingPhase::START && now - state.phase_entered_at < PHASE_DWELL_AFTER_F_SEC;
}

}  // namespace

std::optional<BattleTapPlan> battle_tap_plan(const BarState& bar, const BattleTapArgs& args) {
    const int cyan_center = floor_div2(static_cast<long long>(bar.cyan_left) + bar.cyan_right);
    const int cyan_width = bar.cyan_right - bar.cyan_left;
    const int dead = std::max(2, static_cast<int>(std::trunc(cyan_width * 0.08)));
    const int offset = bar.yellow_x - cyan_center;
    if (-dead <= offset && offset <= dead) return std::nullopt;

    const double ratio =
        cyan_width > 0 ? std::min(1.0, std::abs(offset) / std::max(cyan_width * 0.6, 1.0)) : 1.0;
    const double hold = args.hold_min_sec + (args.hold_max_sec - args.hold_min_sec) * ratio;
    // Push the marker back toward the centre: left of it needs the right key, and the other way round.
    if (offset < 0) return BattleTapPlan{args.key_right, args.key_left, hold, offset};
    return BattleTapPlan{args.key_left, args.key_right, hold, offset};
}

int update_bite_streak(const BiteStreakArgs& args) {
    if (args.wait_score >= args.wait_still_visible_score) return 0;
    const bool confirmed = args.bite_score >= args.bite_match_threshold &&
                           args.bite_score > args.wait_score + args.bite_min_lead_over_wait;
    return confirmed ? args.current_streak + 1 : 0;
}

FrameNeeds frame_needs(const PhaseState& state, double now) {
    switch (state.phase) {
        case FishingPhase::WAIT:
            return {.wait_score = true};
        case FishingPhase::START:
            if (dwelling(state, now)) return {};
            return {.wait_score = true, .bite_score = true};
        case FishingPhase::BATTLE:
            return {.done_score = true, .bar = true, .wait_score_without_bar = true};
        case FishingPhase::COMPLETE:
            return {};
    }
    return {};
}

FishingStep fishing_step(const PhaseState& state, const FrameReadings& frame, double now) {
    FishingStep step{{}, state, false};
    auto enter = [&](FishingPhase phase) {
        step.next.phase = phase;
        step.stamp_entry = true;
    };
    switch (state.phase) {
        case FishingPhase::WAIT:
            if (frame.wait_score >= WAIT_MATCH_THRESHOLD) {
                step.commands = {info(match_line(WAIT_TEMPLATE_FILENAME, frame.wait_score)),
                                 tag("阶段", "等待->开始"), command(Kind::PRESS_F)};
                enter(FishingPhase::START);
                step.next.bite_confirm_streak = 0;
            }
            break;
        case FishingPhase::START: {
            if (dwelling(state, now)) break;  // frames right after the cast are dropped
            const int streak = update_bite_streak({.wait_score = frame.wait_score,
                                                   .bite_score = frame.bite_score,
                                                   .current_streak = state.bite_confirm_streak,
                                                   .wait_still_visible_score = WAIT_STILL_VISIBLE_SCORE,
                                                   .bite_match_threshold = BITE_MATCH_THRESHOLD,
                                                   .bite_min_lead_over_wait = BITE_MIN_LEAD_OVER_WAIT});
            step.next.bite_confirm_streak = streak;
            if (frame.wait_score >= WAIT_STILL_VISIBLE_SCORE) break;
            if (streak >= BITE_CONFIRM_FRAMES) {
                step.commands = {info(match_line(BITE_TEMPLATE_FILENAME, frame.bite_score) + " (wait=" +
                                      pct(frame.wait_score) + ", 连续 " + std::to_string(streak) + " 帧)"),
                                 tag("阶段", "开始->博弈"), command(Kind::PRESS_F)};
                enter(FishingPhase::BATTLE);
                step.next.bite_confirm_streak = 0;
            } else if (frame.bite_score >= BITE_MATCH_THRESHOLD) {
                step.commands = {info("忽略 bite: score=" + pct(frame.bite_score) +
                                      " wait=" + pct(frame.wait_score) + " streak=" + std::to_string(streak) +
                                      "/" + std::to_string(BITE_CONFIRM_FRAMES))};
            }
            break;
        }
        case FishingPhase::BATTLE:
            // The tap comes first, also on the frame that shows the result screen.
            if (frame.bar) {
                if (auto plan = battle_tap_plan(*frame.bar, {.key_left = KEY_A,
                                                             .key_right = KEY_D,
                                                             .hold_min_sec = HOLD_MIN_SEC,
                                                             .hold_max_sec = HOLD_MAX_SEC})) {
                    FishingCommand tap = command(Kind::BATTLE_TAP);
                    tap.plan = plan;
                    step.commands.push_back(tap);
                }
            }
            if (frame.done_score >= DONE_MATCH_THRESHOLD) {
                step.commands.push_back(info(match_line(DONE_TEMPLATE_FILENAME, frame.done_score)));
                step.commands.push_back(tag("阶段", "博弈->完成"));
                enter(FishingPhase::COMPLETE);
            } else if (!frame.bar && frame.wait_score >= WAIT_MATCH_THRESHOLD) {
                // A strike that came after the bite had gone starts no battle: the game shows the cast
                // screen again, and no result screen will ever come.
                step.commands = {info(match_line(WAIT_TEMPLATE_FILENAME, frame.wait_score) + " (未见博弈条)"),
                                 tag("阶段", "博弈->等待"), command(Kind::RELEASE_ALL),
                                 command(Kind::RESET_BAR)};
                enter(FishingPhase::WAIT);
            }
            break;
        case FishingPhase::COMPLETE: {
            FishingCommand pause = command(Kind::PAUSE);
            pause.seconds = _COMPLETE_PAUSE_SEC;
            step.commands = {tag("阶段", "完成->等待"), command(Kind::CLICK_COMPLETE),
                             command(Kind::RELEASE_ALL), command(Kind::RESET_BAR), pause};
            enter(FishingPhase::WAIT);
            break;
        }
    }
    return step;
}

}  // namespace tovak::fishing
