#pragma once
// Settings of the `test` command, fixed at build time.

namespace tovak::test_cmd {

// Pass mark of an offline check: a match exists and scores at least this.
inline constexpr double VISION_MATCH_THRESHOLD = 0.35;
// Keyword of the game window that the command resizes.
inline constexpr char DEFAULT_WINDOW_KEYWORD[] = "Korvel";

}  // namespace tovak::test_cmd
