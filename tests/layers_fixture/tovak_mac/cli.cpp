// Breaks: the entry point includes a backend header other than its factory.
#include "tovak_mac/fishing/cli.hpp"
#include "tovak_mac/platform/x11/x11_desktop.hpp"
#include "tovak_mac/platform/x11/x11_display.hpp"
