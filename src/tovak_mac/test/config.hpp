#pragma once
// Settings of the `test` command, fixed at build time.
#include "tovak_mac/game.hpp"

namespace tovak::test_cmd {

// Pass mark of an offline check: a match exists and scores at least this.
inline constexpr double VISION_MATCH_THRESHOLD = 0.35;

// A screenshot region of more pixels than four game windows (a 1920 x 1080 screen is 2.4) is matched at 1.0
// alone: a search over every scale costs about 40 matches.
inline constexpr double SCALE_SEARCH_MAX_PIXELS = 4.0 * game::WINDOW_WIDTH * game::WINDOW_HEIGHT;

// How long the window manager gets to carry out the resize before the window's size is reported.
inline constexpr double RESIZE_SETTLE_TIMEOUT_SEC = 1.0;

}  // namespace tovak::test_cmd
