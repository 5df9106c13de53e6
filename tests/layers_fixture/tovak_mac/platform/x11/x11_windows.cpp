// Holds: a backend includes the boundary, /proc and its own folder.
#include <X11/Xlib.h>

#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/platform/proc/proc_process_table.hpp"
#include "tovak_mac/platform/x11/x11_display.hpp"
