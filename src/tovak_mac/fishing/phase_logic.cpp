/*
 * Decides, without side effects, what one turn of the fishing loop should do. A caller asks which
 * readings a frame must supply, fills them in, and passes them with the same state and clock
 * reading to the step function, which returns an ordered command list and the state to keep once
 * the commands have run. Timing rests on timestamps carried in that state: entry to the phase,
 * last input, last bar, last template read and last status line. The functions here never read a
 * clock themselves, so the caller must stamp the phase entry and the end of each input. A separate
 * tally is updated from the state before and the step after.
 */
#include "tovak_mac/fishing/phase_logic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tovak_mac/util/format.hpp"

namespace tovak::fishing {

namespace {

// Rounds toward minus infinity, also for a negative sum.
int floor_div2(long long v) {
    // Plain division would truncate toward zero: -3 / 2 gives -1, while this gives -((3 + 1) / 2)
    // = -2.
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

// The dwell counts from the cast, and again from a repeated F.
bool dwelling(const PhaseState& state, double now) {
    // On a phase change the runner stamps phase_entered_at after the press, so it is the later of
    // the two; after a repeated F only acted_at moves on. Taking the maximum covers both cases.
    const double cast_at = std::max(state.phase_entered_at, state.acted_at.value_or(state.phase_entered_at));
    return state.phase == FishingPhase::START && now - cast_at < PHASE_DWELL_AFTER_F_SEC;
}

// Repeats count from the end of the last press or click, or from the phase's start when it had none.
bool repeat_due(const PhaseState& state, double first, double now) {
    // state.repeats picks the gap, so each repeat already made in this phase lengthens the wait
    // before the next one.
    return now - state.acted_at.value_or(state.phase_entered_at) >= _repeat_gap(first, state.repeats);
}

bool bar_seen_this_battle(const PhaseState& state) {
    // seen_at is not cleared on a phase change. A bar from an earlier battle has a stamp older
    // than this phase's entry and so does not count.
    return state.seen_at >= state.phase_entered_at;
}

// "（第 n 次重试）", and once, on the try after which the slow rate begins, that it begins.
std::string try_text(const PhaseState& state, double first) {
    // state.repeats holds the tries made before this one, hence the + 1: the first repeat is
    // numbered 1.
    std::string text = "（第 " + std::to_string(state.repeats + 1) + " 次重试）";
    if (_repeat_gap(first, state.repeats) < REPEAT_SLOW_SEC &&
        _repeat_gap(first, state.repeats + 1) >= REPEAT_SLOW_SEC)
        text += "；之后每 " + format_float(REPEAT_SLOW_SEC) + " s 重试一次";
    return text;
}

const char* phase_name(FishingPhase phase) {
    switch (phase) {
        case FishingPhase::WAIT:
            return "等待";
        case FishingPhase::START:
            return "开始";
        case FishingPhase::BATTLE:
            return "博弈";
        case FishingPhase::COMPLETE:
            return "完成";
    }
    return "?";
}

const char* awaited(FishingPhase phase) {
    switch (phase) {
        case FishingPhase::WAIT:
            return "等待画面";
        case FishingPhase::START:
            return "咬钩";
        default:
            return "博弈条或结果画面";
    }
}

// The scores this phase reads, as "wait=25 done=100".
std::string scores_text(const PhaseState& state, const FrameReadings& frame, double now) {
    // Must get the state the frame was read for, not step.next, whose fresh read_at would make the
    // needs come out empty.
    const FrameNeeds needs = frame_needs(state, now);
    std::string text;
    auto add = [&](const char* name, double score) {
        text += (text.empty() ? "" : " ") + std::string(name) + "=" + pct(score);
    };
    // In a battle this text is built only when the frame shows no bar, so a wait score asked for
    // on that condition has really been read.
    if (needs.wait_score || needs.wait_score_without_bar) add("wait", frame.wait_score);
    if (needs.bite_score) add("bite", frame.bite_score);
    if (needs.done_score) add("done", frame.done_score);
    return text;
}

}  // namespace

std::optional<BattleTapPlan> battle_tap_plan(const BarState& bar, const BattleTapArgs& args) {
    // The sum is widened before the addition, so two large int edges cannot overflow.
    const int cyan_center = floor_div2(static_cast<long long>(bar.cyan_left) + bar.cyan_right);
    const int cyan_width = bar.cyan_right - bar.cyan_left;
    // The dead zone reaches this far to each side of the centre: a bar 100 wide gives 8 pixels,
    // while one 20 wide gives 1.6, cut to 1 and raised to the minimum of 2.
    const int dead = std::max(2, static_cast<int>(std::trunc(cyan_width * 0.08)));
    const int offset = bar.yellow_x - cyan_center;
    if (-dead <= offset && offset <= dead) return std::nullopt;

    // The hold reaches its maximum at 60% of the bar's width from the centre. With a width of 100,
    // an offset of 30 gives a ratio of 0.5, halfway between the two holds, and 60 or more gives 1.
    // A bar of no width gets the full hold instead of a division by zero.
    const double ratio =
        cyan_width > 0 ? std::min(1.0, std::abs(offset) / std::max(cyan_width * 0.6, 1.0)) : 1.0;
    const double hold = args.hold_min_sec + (args.hold_max_sec - args.hold_min_sec) * ratio;
    // Push the marker back toward the centre: left of it needs the right key, and the other way round.
    if (offset < 0) return BattleTapPlan{args.key_right, args.key_left, hold, offset};
    // The fields are filled by position, tap key before cancel key. Both are plain ints, so a swap
    // would compile and steer the wrong way.
    return BattleTapPlan{args.key_left, args.key_right, hold, offset};
}

// The runner calls this before reading templates and sends the tap at once, then skips the
// matching command when fishing_step reaches the same plan. That works only while the result
// depends on the bar alone.
std::optional<BattleTapPlan> battle_step_tap(const BarState& bar) {
    return battle_tap_plan(
        bar,
        {.key_left = KEY_A, .key_right = KEY_D, .hold_min_sec = HOLD_MIN_SEC, .hold_max_sec = HOLD_MAX_SEC});
}

int update_bite_streak(const BiteStreakArgs& args) {
    // A visible wait screen overrides even a high bite score and throws away the streak built so
    // far.
    if (args.wait_score >= args.wait_still_visible_score) return 0;
    // Both tests must hold, the lead strictly. With a threshold of 0.7 and a lead of 0.2, a bite
    // of 0.75 passes against a wait of 0.5 but not against 0.6. One failing frame returns the
    // count to 0, so the streak means consecutive reads.
    const bool confirmed = args.bite_score >= args.bite_match_threshold &&
                           args.bite_score > args.wait_score + args.bite_min_lead_over_wait;
    return confirmed ? args.current_streak + 1 : 0;
}

// The runner uses this to choose what to read, and fishing_step calls it again to learn what was
// read. Both calls need the same state and time; otherwise an unread score, left at 0.0, could
// pass for a real one.
FrameNeeds frame_needs(const PhaseState& state, double now) {
    switch (state.phase) {
        case FishingPhase::WAIT:
            if (now - state.read_at < WAIT_READ_EVERY_SEC) return {};
            return {.wait_score = true, .done_score = true};  // the result screen may still be up
        case FishingPhase::START:
            if (dwelling(state, now)) return {};
            return {.wait_score = true, .bite_score = true};
        case FishingPhase::BATTLE: {
            const bool due = now - state.read_at >= DONE_READ_EVERY_SEC;
            // The bar is wanted on every battle frame so that steering is not slowed to the
            // template rate. The bite score is dropped after the battle's first bar, since the
            // strike has then plainly been taken.
            return {.done_score = due,
                    .bar = true,
                    .wait_score_without_bar = due,
                    .bite_score_without_bar = due && !bar_seen_this_battle(state)};
        }
        case FishingPhase::COMPLETE:
            // The completion step acts without looking at the frame.
            return {};
    }
    return {};
}

FishingStep fishing_step(const PhaseState& state, const FrameReadings& frame, double now) {
    // next begins as a copy of the current state, so whatever a branch leaves alone carries over.
    FishingStep step{{}, state, false};
    // A frame between two reads with the templates decides nothing that needs them.
    const FrameNeeds needs = frame_needs(state, now);
    // Stamped with the time of the frame, and kept across phase changes, so the read interval runs
    // on from one phase into the next.
    if (needs.any_template()) step.next.read_at = now;
    auto enter = [&](FishingPhase phase) {
        step.next.phase = phase;
        // phase_entered_at stays old here; the runner replaces it after the commands, which keeps
        // the time they take out of the new phase.
        step.stamp_entry = true;
        step.next.acted_at.reset();  // the runner notes the end of this step's press or click, if any
        step.next.repeats = 0;
    };
    switch (state.phase) {
        case FishingPhase::WAIT:
            // Scores that were not asked for are 0.0, so between reads neither branch fires. The
            // wait screen is tested first and wins when both templates match.
            if (frame.wait_score >= WAIT_MATCH_THRESHOLD) {
                step.commands = {info(match_line(WAIT_TEMPLATE_FILENAME, frame.wait_score)),
                                 tag("阶段", "等待->开始"), command(Kind::PRESS_F)};
                enter(FishingPhase::START);
                step.next.bite_confirm_streak = 0;
            } else if (frame.done_score >= DONE_MATCH_THRESHOLD &&
                       repeat_due(state, CLICK_REPEAT_AFTER_SEC, now)) {
                // The click did not take (a fade-in, a lost click, a window moved under it): the same point
                // again, the bounds refreshed.
                FishingCommand click = command(Kind::CLICK_COMPLETE);
                click.text = "结果画面仍在 (done=" + pct(frame.done_score) + ")，再次点击" +
                             try_text(state, CLICK_REPEAT_AFTER_SEC);
                step.commands = {click};
                // Counts tries, not clicks: the runner also keeps this state when it refuses the
                // click point, so the gap grows then too.
                step.next.repeats = state.repeats + 1;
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
            // Stored before the branches below, so a frame that still shows the wait screen also
            // saves its zero.
            step.next.bite_confirm_streak = streak;
            if (frame.wait_score >= WAIT_STILL_VISIBLE_SCORE) {
                if (repeat_due(state, CAST_REPEAT_AFTER_SEC, now)) {  // the cast did not take
                    step.commands = {tag("重试", "等待画面仍在 (wait=" + pct(frame.wait_score) + ")，再按 F" +
                                                     try_text(state, CAST_REPEAT_AFTER_SEC)),
                                     command(Kind::PRESS_F)};
                    // The phase stays START, so the entry stamp is kept; the runner's new acted_at
                    // restarts both the dwell and the repeat gap.
                    step.next.repeats = state.repeats + 1;
                }
                // Leaves before the bite tests, so a bite score on a frame that still shows the
                // wait screen is not even logged as ignored.
                break;
            }
            if (streak >= BITE_CONFIRM_FRAMES) {
                step.commands = {info(match_line(BITE_TEMPLATE_FILENAME, frame.bite_score) + " (wait=" +
                                      pct(frame.wait_score) + ", 连续 " + std::to_string(streak) + " 帧)"),
                                 tag("阶段", "开始->博弈"), command(Kind::PRESS_F)};
                enter(FishingPhase::BATTLE);
                step.next.bite_confirm_streak = 0;
            } else if (frame.bite_score >= BITE_MATCH_THRESHOLD) {
                // Reached by a good bite score that either lacks the lead over wait, with streak
                // 0, or has not yet lasted enough reads. It only reports; the streak is already
                // saved.
                step.commands = {info("忽略 bite: score=" + pct(frame.bite_score) +
                                      " wait=" + pct(frame.wait_score) + " streak=" + std::to_string(streak) +
                                      "/" + std::to_string(BITE_CONFIRM_FRAMES))};
            }
            break;
        }
        case FishingPhase::BATTLE:
            // The tap comes first, also on the frame that shows the result screen.
            if (frame.bar) {
                // Noted even when the marker is centred and no tap follows, because it feeds the
                // bar-seen test, the give-up timer and the status line.
                step.next.seen_at = now;
                if (auto plan = battle_step_tap(*frame.bar)) {
                    FishingCommand tap = command(Kind::BATTLE_TAP);
                    tap.plan = plan;
                    step.commands.push_back(tap);
                }
            }
            if (frame.done_score >= DONE_MATCH_THRESHOLD) {
                // Appended, not assigned, so a tap already queued for this frame survives. The
                // branches below may assign because they require a frame without a bar, where no
                // tap was queued.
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
            } else if (!frame.bar && needs.bite_score_without_bar &&
                       frame.bite_score >= BITE_MATCH_THRESHOLD) {
                // The strike did not take: the bite screen is still up and no bar has come.
                if (repeat_due(state, STRIKE_REPEAT_AFTER_SEC, now)) {
                    step.commands = {
                        tag("重试", "咬钩画面仍在 (bite=" + pct(frame.bite_score) + ")，未见博弈条，再按 F" +
                                        try_text(state, STRIKE_REPEAT_AFTER_SEC)),
                        command(Kind::PRESS_F)};
                    // While the bite screen matches, this branch is taken even if no repeat is due
                    // yet, so the give-up timer below cannot end the battle on such a frame.
                    step.next.repeats = state.repeats + 1;
                }
            } else if (!frame.bar && needs.done_score &&
                       now - std::max(state.phase_entered_at, state.seen_at) >= BATTLE_NOWHERE_SEC) {
                // The game went elsewhere: no battle to steer and no result to click.
                step.commands = {info(format_float(BATTLE_NOWHERE_SEC) + " s 未见博弈条和结果画面 (" +
                                      scores_text(state, frame, now) + ")，放弃本轮"),
                                 tag("阶段", "博弈->等待"), command(Kind::RELEASE_ALL),
                                 command(Kind::RESET_BAR)};
                // The timer runs from the later of battle entry and last bar, and is checked only
                // on a frame where the done score was read. With a limit of 60 s, entry at 100 and
                // a last bar at 130, the round is dropped at the first such read from 190 on.
                enter(FishingPhase::WAIT);
            }
            break;
        case FishingPhase::COMPLETE: {
            FishingCommand pause = command(Kind::PAUSE);
            pause.seconds = _COMPLETE_PAUSE_SEC;
            // The runner notes the click's end before the pause, so the pause already counts
            // toward the gap before WAIT may click again.
            step.commands = {tag("阶段", "完成->等待"), command(Kind::CLICK_COMPLETE),
                             command(Kind::RELEASE_ALL), command(Kind::RESET_BAR), pause};
            enter(FishingPhase::WAIT);
            break;
        }
    }
    // No silent minute: a phase that has seen nothing it waits for says so, on a frame it read whole.
    if (step.commands.empty() && needs.any_template()) {
        // Uses step.next.seen_at so that a bar on this very frame already ends the quiet time.
        const double quiet_since = std::max(state.phase_entered_at, step.next.seen_at);
        // status_at spaces the lines without resetting the reported duration. With a period of 60
        // s and entry at 100, lines due at 160 and 220 report 60 s and 120 s.
        if (now - std::max(quiet_since, state.status_at) >= STATUS_EVERY_SEC) {
            step.commands = {tag("状态", std::string(phase_name(state.phase)) + "阶段已 " +
                                             std::to_string(static_cast<long long>(now - quiet_since)) +
                                             " s 未见" + awaited(state.phase) + " (" +
                                             scores_text(state, frame, now) + ")")};
            step.next.status_at = now;
        }
    }
    return step;
}

double _repeat_gap(double first, int repeats_done) {
    double gap = first;
    // Stops growing once the slow rate is reached, so a long run of repeats neither loops on nor
    // overflows. With a first gap of 5, a backoff of 2 and a slow rate of 30, the gaps are 5, 10,
    // 20, 30, 30.
    for (int i = 0; i < repeats_done && gap < REPEAT_SLOW_SEC; ++i) gap *= REPEAT_BACKOFF;
    return std::min(gap, REPEAT_SLOW_SEC);
}

// The runner calls this only after a step's commands have run to the end, so a step cut off midway
// is not counted. A battle abandoned back to WAIT matches no branch.
void count_step(FishingTally& tally, const PhaseState& before, const FishingStep& step, double now) {
    const FishingPhase from = before.phase, to = step.next.phase;
    if (from == FishingPhase::WAIT && to == FishingPhase::START) {
        ++tally.casts;
        // Overwrites the time left by a round that never completed, so such a round does not
        // stretch the next one's duration.
        tally.round_cast_at = now;
    } else if (from == FishingPhase::START && to == FishingPhase::BATTLE) {
        ++tally.strikes;
    } else if (from == FishingPhase::BATTLE && to == FishingPhase::COMPLETE) {
        ++tally.battles_completed;
        if (tally.round_cast_at) {
            tally.cast_to_complete_sum += now - *tally.round_cast_at;
            // Raised together with the sum, because the average divides one by the other.
            ++tally.timed_rounds;
        }
        tally.round_cast_at.reset();
    } else if (from == to && step.next.repeats > before.repeats) {
        // repeats returns to 0 on a phase change, so a rise within one phase marks a repeated
        // input. WAIT repeats are clicks; those of START and BATTLE are both F presses and share a
        // counter.
        ++(from == FishingPhase::WAIT ? tally.click_repeats : tally.cast_repeats);
    }
}

std::string summary_text(const FishingTally& t) {
    // The average covers timed rounds only: a sum of 96 s over 3 rounds gives 32 s. With none, a
    // dash stands in for a division by zero.
    return "抛竿 " + std::to_string(t.casts) + " 次，提竿 " + std::to_string(t.strikes) + " 次，完成博弈 " +
           std::to_string(t.battles_completed) + " 次；重复点击 " + std::to_string(t.click_repeats) +
           " 次，再按 F " + std::to_string(t.cast_repeats) + " 次；抛竿到完成平均 " +
           (t.timed_rounds ? format_fixed(t.cast_to_complete_sum / t.timed_rounds, 1) + " s"
                           : std::string("-"));
}

}  // namespace tovak::fishing
