// Breaks: base/ includes core/.
#include <string>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/core/format.hpp"
