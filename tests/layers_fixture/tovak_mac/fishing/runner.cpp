// Breaks: a command folder includes another one and the backend factory.
#include "tovak_mac/fishing/config.hpp"
#include "tovak_mac/platform/x11/x11_desktop.hpp"
#include "tovak_mac/sound_combat/config.hpp"
#include "tovak_mac/vision/vision.hpp"
