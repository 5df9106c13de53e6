#include "tovak_mac/sound_combat/cli.hpp"

#include "tovak_mac/core/global_sigint.hpp"
#include "tovak_mac/sound_combat/runner.hpp"

namespace tovak::sound_combat {

int execute_combat() {
    install_reliable_sigint();
    return run_sound_combat();
}

}  // namespace tovak::sound_combat
