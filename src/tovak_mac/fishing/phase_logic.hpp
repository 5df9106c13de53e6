#pragma once
// The pure decision rules of the fishing phases: the A/D tap of the battle and the bite-confirmation count.
#include <optional>

#include "tovak_mac/fishing/battle_bar.hpp"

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

}  // namespace tovak::fishing
