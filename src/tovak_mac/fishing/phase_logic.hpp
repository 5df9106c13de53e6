#pragma once
// The pure decision rules of the fishing phases: the A/D tap of the battle, the bite-confirmation count, and
// the whole decision of one loop iteration built on them. Nothing here touches a window, a frame or a key.
#include <optional>
#include <string>
#include <vector>

#include "tovak_mac/fishing/battle_bar.hpp"
#include "tovak_mac/fishing/config.hpp"

namespace tovak::fishing {

// A value: build it with battle_tap_plan and compare it by its four fields.
struct BattleTapPlan {
    int tap_key = 0;     // virtual key to tap
    int cancel_key = 0;  // virtual key to release at once if a tap of it is still held
    double hold = 0.0;   // seconds
    int offset = 0;      // marker minus the bar's centre, pixels; negative is left of it

    bool operator==(const BattleTapPlan&) const = default;
};

// Named arguments: battle_tap_plan(bar, {.key_left = KEY_A, .key_right = KEY_D, ...}).
struct BattleTapArgs {
    int key_left;
    int key_right;
    double hold_min_sec;
    double hold_max_sec;
};

// Nothing while the marker lies inside the dead zone around the cyan bar's centre; otherwise a tap that
// pushes the marker back, held longer the farther off it is.
std::optional<BattleTapPlan> battle_tap_plan(const BarState& bar, const BattleTapArgs& args);

// The battle's tap for a bar, with the fishing keys and holds: the one decision taken before any template
// is read on a battle frame.
std::optional<BattleTapPlan> battle_step_tap(const BarState& bar);

// Named arguments: update_bite_streak({.wait_score = w, .bite_score = b, .current_streak = n, ...}).
struct BiteStreakArgs {
    double wait_score;
    double bite_score;
    int current_streak;
    double wait_still_visible_score;
    double bite_match_threshold;
    double bite_min_lead_over_wait;
};

// current_streak + 1 when this frame confirms a bite, else 0; never counts while the wait screen is up.
int update_bite_streak(const BiteStreakArgs& args);

enum class FishingPhase { WAIT, START, BATTLE, COMPLETE };

// Where the loop stands between iterations.
struct PhaseState {
    FishingPhase phase = FishingPhase::WAIT;
    double phase_entered_at = 0.0;  // monotonic clock, seconds
    int bite_confirm_streak = 0;
    // The ways back. The end of the bot's last F press or click, noted by the runner; none when the phase
    // began without one (then its repeats count from the phase's start).
    std::optional<double> acted_at = std::nullopt;
    int repeats = 0;         // F presses (START) or clicks (WAIT) repeated in this phase so far
    double seen_at = 0.0;    // the last frame that showed what the phase waits for (BATTLE: the bar)
    double status_at = 0.0;  // the last status line
    double read_at = 0.0;    // the last frame read with the templates

    bool operator==(const PhaseState&) const = default;
};

// Which readings of the frame the next step looks at; the runner computes only these.
struct FrameNeeds {
    bool wait_score = false;
    bool bite_score = false;
    bool done_score = false;
    bool bar = false;
    bool wait_score_without_bar = false;  // the wait score, on a frame that shows no battle bar
    bool bite_score_without_bar =
        false;  // the bite score, on a frame without bar while the battle has shown none

    bool operator==(const FrameNeeds&) const = default;
    bool any_template() const {
        return wait_score || bite_score || done_score || wait_score_without_bar || bite_score_without_bar;
    }
};

// The readings of one frame. A score not asked for, or of a frame that could not be captured, is 0.0.
struct FrameReadings {
    double wait_score = 0.0;
    double bite_score = 0.0;
    double done_score = 0.0;
    std::optional<BarState> bar;  // the battle bar in the battle-bar crop, when one was found
};

// One thing for the runner to carry out; a step's commands run in their order.
struct FishingCommand {
    enum class Kind {
        INFO,            // log.info(text)
        TAG,             // log.tag(tag, text)
        PRESS_F,         // raise the window, release held taps, F twice on the HID route
        BATTLE_TAP,      // async_tap of plan.tap_key, cancelling plan.cancel_key
        CLICK_COMPLETE,  // raise, refresh the bounds, click the result screen away; a repeat carries its line
                         // in `text` (tag "重试"), printed only when the click goes ahead
        RELEASE_ALL,     // key-up for every key a battle tap still holds
        RESET_BAR,       // reset the battle-bar tracker
        PAUSE,           // sleep `seconds`, cut short by Ctrl+C
    };
    Kind kind = Kind::INFO;
    std::string tag;
    std::string text;
    std::optional<BattleTapPlan> plan;
    double seconds = 0.0;

    bool operator==(const FishingCommand&) const = default;
};

struct FishingStep {
    std::vector<FishingCommand> commands;
    PhaseState next;  // phase and streak once the commands have run
    // True on a phase change: phase_entered_at becomes the clock's reading after the commands have run (so
    // the dwell after a cast counts from the end of the F press).
    bool stamp_entry = false;
};

// The pause after the completion click, before waiting for the next cast.
inline constexpr double _COMPLETE_PAUSE_SEC = 1.0;

FrameNeeds frame_needs(const PhaseState& state, double now);

// The decision of one iteration from the state, the frame's readings and the monotonic clock's reading.
// Every decision on a frame is the loop's own; on top of them, the ways back when the game did not take an
// input: a result screen still up in WAIT is clicked again, a wait screen still up in START gets F again, a
// bite screen still up in a battle that has shown no bar is struck again (each after `_repeat_gap`), a battle
// without bar or result screen for BATTLE_NOWHERE_SEC goes back to WAIT, and a phase that has seen nothing it
// waits for says so every STATUS_EVERY_SEC.
FishingStep fishing_step(const PhaseState& state, const FrameReadings& frame, double now);

// How long the next repeat waits after the last try, when `repeats_done` repeats came before it: `first`,
// then REPEAT_BACKOFF times longer each time, never longer than REPEAT_SLOW_SEC.
double _repeat_gap(double first, int repeats_done);

// What one run did, for the summary at exit.
struct FishingTally {
    int casts = 0;              // WAIT -> START
    int strikes = 0;            // START -> BATTLE
    int battles_completed = 0;  // BATTLE -> COMPLETE
    int click_repeats = 0;      // result screen clicked again (WAIT)
    int cast_repeats = 0;       // F pressed again: on the wait screen (START), on the bite screen (BATTLE)
    double cast_to_complete_sum = 0.0;
    int timed_rounds = 0;  // rounds from a cast to a completed battle, summed above
    std::optional<double> round_cast_at = std::nullopt;

    bool operator==(const FishingTally&) const = default;
};

// Books one step that the runner carried out; `now` is the reading the step was decided at.
void count_step(FishingTally& tally, const PhaseState& before, const FishingStep& step, double now);

// The summary line (tag "汇总") printed after the exit line.
std::string summary_text(const FishingTally& tally);

}  // namespace tovak::fishing
