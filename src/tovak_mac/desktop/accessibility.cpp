#include "tovak_mac/desktop/accessibility.hpp"

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/platform/desktop.hpp"

namespace tovak {

void require_accessibility_trusted() {
    // Asked afresh every time: the user may grant the permission while we run.
    if (!platform::desktop().accessibility().is_trusted(true)) throw RuntimeError("辅助功能权限缺失");
}

}  // namespace tovak
