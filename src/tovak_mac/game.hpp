#pragma once
// The game the commands play: its name, which finds its window and its process, and the window size the
// fishing screens and the completion point are laid out for. The commands' settings refer to these; core/
// gets the keyword passed in instead, so it stays free of any one game.
namespace tovak::game {

inline constexpr char NAME[] = "Korvel";

inline constexpr int WINDOW_WIDTH = 1139;
inline constexpr int WINDOW_HEIGHT = 748;

}  // namespace tovak::game
