#pragma once
// Key positions shared by the input sender and the key tap: a macOS ANSI virtual key code and the X key code
// (evdev + 8) of the same physical key, so that a key goes by its position whatever the layout; and what the
// server's active layout types at a position. The names of keys and flags are the core's (platform/keys.hpp).
#include <X11/Xlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tovak::platform::x11::keymap {

struct KeyPosition {
    int mac;
    unsigned x;
};

// clang-format off
inline constexpr KeyPosition KEY_POSITIONS[] = {
    // A S D F H G Z X, C V § B Q W E R
    {0, 38},    {1, 39},    {2, 40},    {3, 41},    {4, 43},    {5, 42},    {6, 52},    {7, 53},
    {8, 54},    {9, 55},    {10, 94},   {11, 56},   {12, 24},   {13, 25},   {14, 26},   {15, 27},
    // Y T 1 2 3 4 6 5, = 9 7 - 8 0 ] O
    {16, 29},   {17, 28},   {18, 10},   {19, 11},   {20, 12},   {21, 13},   {22, 15},   {23, 14},
    {24, 21},   {25, 18},   {26, 16},   {27, 20},   {28, 17},   {29, 19},   {30, 35},   {31, 32},
    // U [ I P Return L J ', K ; \ , / N M .
    {32, 30},   {33, 34},   {34, 31},   {35, 33},   {36, 36},   {37, 46},   {38, 44},   {39, 48},
    {40, 45},   {41, 47},   {42, 51},   {43, 59},   {44, 61},   {45, 57},   {46, 58},   {47, 60},
    // Tab Space ` Backspace Escape
    {48, 23},   {49, 65},   {50, 49},   {51, 22},   {53, 9},
    // Command_R Command Shift CapsLock Option Control Shift_R Option_R Control_R
    {54, 134},  {55, 133},  {56, 50},   {57, 66},   {58, 64},   {59, 37},   {60, 62},   {61, 108},
    {62, 105},
    // keypad . * + Clear / Enter - =, 0 .. 9
    {65, 91},   {67, 63},   {69, 86},   {71, 77},   {75, 106},  {76, 104},  {78, 82},   {81, 125},
    {82, 90},   {83, 87},   {84, 88},   {85, 89},   {86, 83},   {87, 84},   {88, 85},   {89, 79},
    {91, 80},   {92, 81},
    // F5 F6 F7 F3 F8 F9 F11 F13, F14 F10 F12 F15
    {96, 71},   {97, 72},   {98, 73},   {99, 69},   {100, 74},  {101, 75},  {103, 95},  {105, 191},
    {107, 192}, {109, 76},  {111, 96},  {113, 193},
    // Help Home PageUp Delete F4 End F2 PageDown, F1 Left Right Down Up
    {114, 118}, {115, 110}, {116, 112}, {117, 119}, {118, 70},  {119, 115}, {120, 68},  {121, 117},
    {122, 67},  {123, 113}, {124, 114}, {125, 116}, {126, 111},
};
// clang-format on

// macOS key code -> X key code; 0 where X has none.
constexpr std::array<unsigned, 128> mac_to_x_table() {
    std::array<unsigned, 128> t{};
    for (const auto& p : KEY_POSITIONS) t[static_cast<std::size_t>(p.mac)] = p.x;
    return t;
}

// X key code -> macOS key code; -1 where macOS has none.
constexpr std::array<int, 256> x_to_mac_table() {
    std::array<int, 256> t{};
    for (auto& v : t) v = -1;
    for (const auto& p : KEY_POSITIONS) t[p.x] = p.mac;
    return t;
}

// Each key position once on either side, or one direction would silently lose a key.
constexpr bool positions_are_one_to_one() {
    for (std::size_t i = 0; i < std::size(KEY_POSITIONS); ++i) {
        const auto& a = KEY_POSITIONS[i];
        if (a.mac < 0 || a.mac >= 128 || a.x == 0 || a.x >= 256) return false;
        for (std::size_t j = i + 1; j < std::size(KEY_POSITIONS); ++j)
            if (KEY_POSITIONS[j].mac == a.mac || KEY_POSITIONS[j].x == a.x) return false;
    }
    return true;
}
static_assert(positions_are_one_to_one());

// The UTF-8 text of the first level of X key code `keycode` in the keyboard group now in effect, from the
// server's keymap as it is at this call (a layout switched since start-up included); nothing when the key
// has no symbol there or its symbol types no character (a dead key, a modifier). Callers hold the display
// lock.
std::optional<std::string> key_text(Display* d, unsigned keycode);

}  // namespace tovak::platform::x11::keymap
