// Breaks: /proc includes the X11 backend.
#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/platform/x11/x11_display.hpp"
