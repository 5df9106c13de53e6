// Breaks: base/ includes util/.
#include <string>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/util/format.hpp"
