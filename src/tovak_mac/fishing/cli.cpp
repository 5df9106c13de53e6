/*
 * Sets up interrupt handling under the game's name, then returns the bot's own result.
 */
#include "tovak_mac/fishing/cli.hpp"

#include "tovak_mac/fishing/config.hpp"
#include "tovak_mac/fishing/runner.hpp"
#include "tovak_mac/hotkeys/hotkeys.hpp"

namespace tovak::fishing {

int execute_fishing() {
    install_reliable_sigint(game::NAME);
    return run_fishing_bot();
}

}  // namespace tovak::fishing
