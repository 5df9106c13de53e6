#pragma once
// Both input routes and the cursor, on the shared connection.
#include <memory>

#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/platform/x11/x11_display.hpp"

namespace tovak::platform::x11 {

std::unique_ptr<Events> make_x11_events(std::shared_ptr<X11Display> display);

}  // namespace tovak::platform::x11
