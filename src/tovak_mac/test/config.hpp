#pragma once
// Settings of the `test` command, fixed at build time.
#include "tovak_mac/game.hpp"

namespace tovak::test_cmd {

// Pass mark of an offline check: a match exists and scores at least this.
inline constexpr double VISION_MATCH_THRESHOLD = 0.35;

}  // namespace tovak::test_cmd
