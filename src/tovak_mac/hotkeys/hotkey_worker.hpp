#pragma once
// What the hotkey workers share: their "[tovak-hotkey]" lines, the game window they act on and the file name
// they write to.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tovak_mac/desktop/game_window.hpp"

namespace tovak {

// One whole line on standard output (or into the tests' sink), flushed at once.
void hotkey_line(const std::string& line);

// The game's window; when there is none, "{tag}{message}" is printed and nothing is returned. Any other
// failure of the lookup is thrown on.
std::optional<WindowInfo> hotkey_game_window(const std::string& tag, const std::string& window_keyword);

// A fresh absolute path in the asset folder `leaf`, named by the wall clock's whole milliseconds. A missing
// assets folder is told as "{tag}{message}" and gives nothing.
std::optional<std::filesystem::path> hotkey_stamped_asset_path(const std::string& tag,
                                                               const std::string& leaf,
                                                               const char* extension);

// Saves through `write` (which throws on failure) into a stamped file of assets/`leaf`; when that folder
// cannot be found or written, into the user's data directory instead, with one line saying why. Prints
// "{tag}已保存 {path}", or "{tag}写入失败 (...)" with both reasons when neither place takes it.
void hotkey_save_stamped_asset(const std::string& tag, const std::string& leaf, const char* extension,
                               const std::function<void(const std::filesystem::path&)>& write);

// Test seam: where the lines go (empty: standard output).
void _set_hotkey_line_sink_for_tests(std::function<void(const std::string&)> sink);

}  // namespace tovak
