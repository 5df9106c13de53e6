// Breaks: the boundary includes a backend.
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/platform/keys.hpp"
#include "tovak_mac/platform/x11/x11_display.hpp"
