// Placeholder until input delivery lands: fails loudly.
#include "tovak_mac/core/errors.hpp"
#include "tovak_mac/platform/x11/x11_backend.hpp"

namespace tovak::platform::x11 {
std::unique_ptr<Events> make_x11_events(std::shared_ptr<X11Display>) {
    throw RuntimeError("x11: input delivery not built yet");
}
}  // namespace tovak::platform::x11
