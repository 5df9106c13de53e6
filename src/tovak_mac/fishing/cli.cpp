#include "tovak_mac/fishing/cli.hpp"

#include "tovak_mac/core/global_sigint.hpp"
#include "tovak_mac/fishing/config.hpp"
#include "tovak_mac/fishing/runner.hpp"

namespace tovak::fishing {

int execute_fishing() {
    install_reliable_sigint(WINDOW_KEYWORD);
    return run_fishing_bot();
}

}  // namespace tovak::fishing
