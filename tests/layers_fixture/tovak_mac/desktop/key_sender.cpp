// Breaks: desktop/ includes hotkeys/.
#include "tovak_mac/desktop/key_sender.hpp"
#include "tovak_mac/hotkeys/hotkeys.hpp"
#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/util/clock.hpp"
