#pragma once
// The key vocabulary the core speaks: key positions and modifier flags in the home platform's own codes
// (macOS virtual key codes of the ANSI keyboard and macOS event flag masks). Each backend maps them to its
// own codes by physical position: a key is pressed where the US layout has it, whatever layout is active,
// and a game that reads letters gets the active layout's letter there (Events::key_position_text says which).
#include <cstdint>

namespace tovak::platform::keys {

// Modifier flag masks.
inline constexpr std::uint64_t FLAG_ALPHA_SHIFT = 0x10000;
inline constexpr std::uint64_t FLAG_SHIFT = 0x20000;
inline constexpr std::uint64_t FLAG_CONTROL = 0x40000;
inline constexpr std::uint64_t FLAG_OPTION = 0x80000;
inline constexpr std::uint64_t FLAG_COMMAND = 0x100000;
inline constexpr std::uint64_t FLAG_FUNCTION = 0x800000;

// Key positions the program itself names.
inline constexpr int KEY_A = 0;
inline constexpr int KEY_D = 2;
inline constexpr int KEY_F = 3;
inline constexpr int KEY_C = 8;
inline constexpr int KEY_E = 14;
inline constexpr int KEY_P = 35;
inline constexpr int KEY_COMMAND_R = 54;
inline constexpr int KEY_COMMAND = 55;
inline constexpr int KEY_SHIFT = 56;
inline constexpr int KEY_CAPS_LOCK = 57;
inline constexpr int KEY_OPTION = 58;
inline constexpr int KEY_CONTROL = 59;
inline constexpr int KEY_SHIFT_R = 60;
inline constexpr int KEY_OPTION_R = 61;
inline constexpr int KEY_CONTROL_R = 62;
inline constexpr int KEY_FUNCTION = 63;

// The flag a modifier key position drives; 0 for any other key. A key is a modifier exactly when this is
// not 0.
constexpr std::uint64_t modifier_flag(int key_code) {
    switch (key_code) {
        case KEY_COMMAND_R:
        case KEY_COMMAND:
            return FLAG_COMMAND;
        case KEY_SHIFT:
        case KEY_SHIFT_R:
            return FLAG_SHIFT;
        case KEY_CAPS_LOCK:
            return FLAG_ALPHA_SHIFT;
        case KEY_OPTION:
        case KEY_OPTION_R:
            return FLAG_OPTION;
        case KEY_CONTROL:
        case KEY_CONTROL_R:
            return FLAG_CONTROL;
        case KEY_FUNCTION:
            return FLAG_FUNCTION;
        default:
            return 0;
    }
}

}  // namespace tovak::platform::keys
