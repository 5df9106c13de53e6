// Holds: the hotkeys include audio/, desktop/, util/ and the boundary.
#include "tovak_mac/hotkeys/recorder.hpp"
#include "tovak_mac/audio/wav_writer.hpp"
#include "tovak_mac/desktop/game_window.hpp"
#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/util/threads.hpp"
