#pragma once
// The check that this process may control other applications.
namespace tovak {

// Asks the platform (with its permission prompt); RuntimeError "辅助功能权限缺失" when not trusted.
void require_accessibility_trusted();

}  // namespace tovak
