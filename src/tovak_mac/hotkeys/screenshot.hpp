#pragma once
// Ctrl+P: a PNG of the whole game window, pixel for pixel as captured, into assets/bg.
#include <string>

namespace tovak {

// The worker of one accepted Ctrl+P; every outcome is one "[tovak-hotkey] Ctrl+P: ..." line.
void _screenshot_game_window_thread(const std::string& window_keyword);

}  // namespace tovak
