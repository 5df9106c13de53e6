#pragma once
// The one entry the commands call before their work: the debounced Ctrl+C and the global hotkeys (Ctrl+C
// stops the command, Ctrl+P saves a screenshot of the game window, Ctrl+F / Ctrl+E record the game's audio).
#include <string>

namespace tovak {

// Routes SIGINT through the debounce (again on every call) and starts the key listener thread on the first
// call. Called on the main thread by every command, with the keyword of the game window from its settings.
void install_reliable_sigint(const std::string& window_keyword);

}  // namespace tovak
