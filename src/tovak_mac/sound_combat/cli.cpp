#include "tovak_mac/sound_combat/cli.hpp"

#include "tovak_mac/hotkeys/hotkeys.hpp"
#include "tovak_mac/sound_combat/config.hpp"
#include "tovak_mac/sound_combat/runner.hpp"

namespace tovak::sound_combat {

int execute_combat() {
    // The game's name is also the keyword of its window, for the hotkeys.
    install_reliable_sigint(std::string(game::NAME));
    return run_sound_combat();
}

}  // namespace tovak::sound_combat
