#pragma once
// The body of the combat command: find the game, wire listener -> dodge -> burst, wait, clean up.

namespace tovak::sound_combat {

// 0 once the wait has ended, by the listener stopping or by an interrupt request. Start-up failures and
// failures during the wait propagate (the latter after the exit path).
int run_sound_combat();

}  // namespace tovak::sound_combat
