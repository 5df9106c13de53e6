// Breaks: vision/ includes the boundary, two command folders and an X11 header.
#include <X11/Xlib.h>

#include "tovak_mac/fishing/config.hpp"
#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/sound_combat/config.hpp"
#include "tovak_mac/util/console_log.hpp"
