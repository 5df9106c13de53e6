#pragma once
// Every tunable value of the combat command, fixed at build time.
#include <string_view>

#include "tovak_mac/game.hpp"

namespace tovak::sound_combat {

// Matching rate (Hz): the sample, the resampled live stream and the high-pass all use it.
inline constexpr int SAMPLE_RATE = 32000;
// Scored window of live audio (s).
inline constexpr double SAMPLE_LEN = 0.2;
// Live audio read per step (s), and so the scoring period.
inline constexpr double DETECTION_INTERVAL = 0.1;
// Every LOG_INTERVAL-th score becomes a debug line.
inline constexpr int LOG_INTERVAL = 20;

inline constexpr int HIGHPASS_DEGREE = 4;
inline constexpr int HIGHPASS_CUTOFF = 1000;  // Hz

// A score must be strictly greater than this (and than 0) to trigger.
inline constexpr double DEFAULT_DODGE_THRESHOLD = 0.13;
inline constexpr double EXPANSION_RATIO = 1.0;
// Seconds between two triggers of the listener, and separately between two dodges.
inline constexpr double MIN_DODGE_INTERVAL = 1.0;
inline constexpr std::string_view DEFAULT_DODGE_SAMPLE = "dodge.wav";
inline constexpr bool ALLOW_SUCCESSIVE_TRIGGER = false;

inline constexpr double DODGE_TAP_HOLD = 0.1;   // s, right button held
inline constexpr double LEFT_CLICK_HOLD = 0.1;  // s, left button held per burst click
inline constexpr bool LEFT_BURST_ENABLED = true;
inline constexpr double LEFT_BURST_DURATION = 1.0;           // s
inline constexpr double LEFT_BURST_INTERVAL = 0.1;           // s, pause after each burst click
inline constexpr double LEFT_BURST_DELAY_AFTER_RIGHT = 0.1;  // s; no pause when <= 0

// Scored window in samples at SAMPLE_RATE, and the listener's ring of two windows.
inline constexpr int SCORED_WINDOW_SAMPLES = static_cast<int>(SAMPLE_RATE * SAMPLE_LEN);
inline constexpr int RING_BUFFER_SAMPLES = 2 * SCORED_WINDOW_SAMPLES;
static_assert(SCORED_WINDOW_SAMPLES == 6400);

}  // namespace tovak::sound_combat
