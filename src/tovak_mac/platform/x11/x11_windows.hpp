#pragma once
// Window list and accessibility (trust, an application's windows, titles, raise, resize, activate) on the
// shared connection.
#include <memory>

#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/platform/x11/x11_capture.hpp"
#include "tovak_mac/platform/x11/x11_display.hpp"

namespace tovak::platform::x11 {

// A window server whose captures use `method`; the plain factory uses SharedMemory.
std::unique_ptr<WindowServer> make_x11_window_server(std::shared_ptr<X11Display> display);
std::unique_ptr<WindowServer> make_x11_window_server(std::shared_ptr<X11Display> display,
                                                     CaptureMethod method);

std::unique_ptr<Accessibility> make_x11_accessibility(std::shared_ptr<X11Display> display);

}  // namespace tovak::platform::x11
