// Breaks: audio/ includes desktop/ and hotkeys/.
#include "tovak_mac/audio/audio_helper.hpp"
#include "tovak_mac/desktop/game_window.hpp"
#include "tovak_mac/hotkeys/recorder.hpp"
#include "tovak_mac/util/child_process.hpp"
