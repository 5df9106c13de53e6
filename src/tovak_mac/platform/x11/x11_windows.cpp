// Placeholder until the window services land: every operation fails loudly.
#include "tovak_mac/core/errors.hpp"
#include "tovak_mac/platform/x11/x11_backend.hpp"

namespace tovak::platform::x11 {
std::unique_ptr<WindowServer> make_x11_window_server(std::shared_ptr<X11Display>) {
    throw RuntimeError("x11: window services not built yet");
}
std::unique_ptr<Accessibility> make_x11_accessibility(std::shared_ptr<X11Display>) {
    throw RuntimeError("x11: accessibility not built yet");
}
std::unique_ptr<ProcessTable> make_proc_process_table() { throw RuntimeError("x11: process table not built yet"); }
}  // namespace tovak::platform::x11
