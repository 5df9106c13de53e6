#include "tovak_mac/fishing/phase_logic.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tovak::fishing {

namespace {

// Rounds toward minus infinity, also for a negative sum.
int floor_div2(long long v) {
    return static_cast<int>(v >= 0 ? v / 2 : -((-v + 1) / 2));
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

}  // namespace tovak::fishing
