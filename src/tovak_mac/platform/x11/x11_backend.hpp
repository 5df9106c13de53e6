#pragma once
// The X11 backend's parts, each in its own file, gathered by make_x11_desktop (x11_desktop.cpp).
#include <memory>

#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/platform/x11/x11_display.hpp"

namespace tovak::platform::x11 {

// Opens the connections and builds the aggregate; RuntimeError "x11: ..." when the display cannot be opened.
std::shared_ptr<Desktop> make_x11_desktop();

// x11_windows.cpp: window list, accessibility (trust, app windows, titles, raise, resize, activate), /proc.
std::unique_ptr<WindowServer> make_x11_window_server(std::shared_ptr<X11Display> display);
std::unique_ptr<Accessibility> make_x11_accessibility(std::shared_ptr<X11Display> display);
std::unique_ptr<ProcessTable> make_proc_process_table();

// x11_input.cpp: both input routes and the cursor.
std::unique_ptr<Events> make_x11_events(std::shared_ptr<X11Display> display);

// x11_keytap.cpp: XRecord key-down stream on its own connections.
std::unique_ptr<KeyTap> make_x11_key_tap(std::string display_name);

}  // namespace tovak::platform::x11
