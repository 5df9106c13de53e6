// Holds.
#include "tovak_mac/desktop/key_sender.hpp"
#include "tovak_mac/game.hpp"
#include "tovak_mac/sound_combat/config.hpp"
