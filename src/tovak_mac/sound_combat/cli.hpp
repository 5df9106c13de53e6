#pragma once
// Entry of the `combat` command.

namespace tovak::sound_combat {

// Installs the interrupt handling and the global hotkeys, then runs the combat command; its exit status.
int execute_combat();

}  // namespace tovak::sound_combat
