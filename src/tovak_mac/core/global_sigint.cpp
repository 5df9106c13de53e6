/*
 * Routes SIGINT first, then starts the listener, whose Ctrl+C sends this process that signal.
 */
#include "tovak_mac/core/global_sigint.hpp"

#include "tovak_mac/core/hotkeys.hpp"
#include "tovak_mac/core/sigint.hpp"

namespace tovak {

void install_reliable_sigint(const std::string& window_keyword) {
    route_sigint_to_debounce();
    start_hotkey_listener(window_keyword);
}

}  // namespace tovak
