#pragma once
// The factory of the X11 backend, for the one place that chooses a backend. Exposes no X11 type, so that
// including it brings no Xlib header along.
#include <memory>

#include "tovak_mac/platform/desktop.hpp"

namespace tovak::platform::x11 {

// Opens the connections and builds the aggregate; RuntimeError "x11: ..." when the display cannot be opened.
std::shared_ptr<Desktop> make_x11_desktop();

}  // namespace tovak::platform::x11
