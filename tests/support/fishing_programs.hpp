#pragma once
// The bot and the practice game as this build made them, for the fishing end-to-end suites.
#include <string>

namespace tovak::testing {

inline const std::string TOVAK = TOVAK_BINARY_DIR "/src/tovak-mac";
inline const std::string GAME = TOVAK_BINARY_DIR "/sim/Applications/Korvel.app/Contents/MacOS/Korvel";

}  // namespace tovak::testing
