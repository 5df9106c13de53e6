#pragma once

namespace tovak::fishing {

// The `fishing` command: interrupt handling and hotkeys first, then the runner.
int execute_fishing();

}  // namespace tovak::fishing
