#pragma once
// The debounced Ctrl+C and the global hotkeys: Ctrl+C stops the command, Ctrl+P saves a screenshot of the
// game window, Ctrl+F / Ctrl+E record the game's audio through the audio helper.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tovak_mac/platform/desktop.hpp"

namespace tovak {

// Routes SIGINT through the debounce (again on every call) and starts the key listener thread on the first
// call. Called on the main thread by every command before it starts its work.
void install_reliable_sigint();

// ---- internals, visible for the tests ----

inline constexpr int _VK_ANSI_C = 8;
inline constexpr int _VK_ANSI_P = 35;
inline constexpr int _VK_ANSI_F = 3;
inline constexpr int _VK_ANSI_E = 14;
inline constexpr double _sigint_debounce_sec = 0.22;
inline constexpr double _HOTKEY_DEBOUNCE_SEC = 0.25;
inline constexpr int _AUDIO_SR = 48000;
inline constexpr int _AUDIO_BYTES_PER_FRAME = 4;
inline constexpr char _AUDIO_PROC_NAME[] = "audio_process_tap";
// The Control bit of the key tap's flags; the only modifier the hotkeys look at.
inline constexpr std::uint64_t _EVENT_FLAG_MASK_CONTROL = 0x40000;

// Drops a SIGINT that comes less than 0.22 s after the last accepted one; an accepted one raises the
// interrupt request (after the lock is released). True when accepted.
bool _debounced_sigint();

// True when this key's last accepted press lies at least 0.25 s back (or there was none); then stores now.
bool _hotkey_debounced(int key_code);

// The listener thread's body and the tap's callback.
void _run_event_tap_loop();
void _event_tap_callback(const platform::KeyDown& event);

// The hotkey workers.
void _screenshot_game_window_thread();
void _start_audio_recording();
void _finish_audio_recording_thread();

// scripts/audio_process_tap under the code directory or its nearest ancestor that has one as an executable
// regular file; nothing when none has.
std::optional<std::filesystem::path> _find_audio_tap_executable();
std::optional<std::filesystem::path> _find_audio_tap_executable_under(const std::filesystem::path& code_dir);

// Test seams: the monotonic clock of both debounces (nullptr: the real one), where the "[tovak-hotkey]" lines
// go (empty: standard output), and a clean debounce state.
using MonotonicClock = double (*)();
void _set_monotonic_clock_for_tests(MonotonicClock clock);
void _set_hotkey_line_sink_for_tests(std::function<void(const std::string&)> sink);
void _reset_debounce_for_tests();

}  // namespace tovak
