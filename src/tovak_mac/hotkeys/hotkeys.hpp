#pragma once
// The global key listener and its dispatch: Ctrl+C relays a SIGINT, Ctrl+P, Ctrl+F and Ctrl+E each start
// their worker on a thread of its own, whichever application has the focus. install_reliable_sigint is the
// one entry the commands call before their work.
#include <string>

#include "tovak_mac/platform/desktop.hpp"

namespace tovak {

inline constexpr double _HOTKEY_DEBOUNCE_SEC = 0.25;

// Routes SIGINT through the debounce (again on every call) and starts the key listener thread on the first
// call. Called on the main thread by every command, with the keyword of the game window from its settings.
void install_reliable_sigint(const std::string& window_keyword);

// Starts the listener thread on the first call only; later calls (whatever their keyword) do nothing.
// `window_keyword` names the game window that Ctrl+P and Ctrl+F act on.
void start_hotkey_listener(const std::string& window_keyword);

// True when this key's last accepted press lies at least 0.25 s back (or there was none); then stores now.
bool _hotkey_debounced(int key_code);

// The listener thread's body and the tap's callback.
void _run_event_tap_loop(const std::string& window_keyword);
void _event_tap_callback(const platform::KeyDown& event, const std::string& window_keyword);

// Test seam: a clean debounce table.
void _reset_hotkey_debounce_for_tests();

}  // namespace tovak
