#pragma once
// Ctrl+F / Ctrl+E: record the game process's audio through the audio helper and save it as a WAV file in
// assets/sounds. One recording at a time, process-wide.
#include <string>

#include "tovak_mac/audio/audio_helper.hpp"

namespace tovak {

inline constexpr int _AUDIO_SR = AUDIO_HELPER_SAMPLE_RATE;
inline constexpr int _AUDIO_BYTES_PER_FRAME = AUDIO_HELPER_BYTES_PER_FRAME;

// The worker of one accepted Ctrl+F: starts the helper for the game window's process unless a recording is
// already active.
void _start_audio_recording(const std::string& window_keyword);

// The worker of one accepted Ctrl+E: stops the helper and writes what it streamed.
void _finish_audio_recording_thread();

}  // namespace tovak
