#pragma once
// What the active keyboard layout puts on the key positions a command presses. Keys are sent by position
// (the US layout's place of each key), which is what a game that reads key positions expects; a game that
// reads letters gets the layout's letter at that place instead, and its player is told so at start-up.
#include <optional>
#include <string>
#include <vector>

namespace tovak {

// A key position a command presses and the letter the US layout has there.
struct PressedKey {
    int key_code;
    char us_letter;  // upper case, as it is named
};

// The line for a layout that puts other text on any of those positions: "当前键盘布局在 A、D、F 键位上是
// q、d、f ……"; nothing when each position types its own letter (in either case) or when the platform tells
// nothing about any of them.
std::optional<std::string> layout_notice(const std::vector<PressedKey>& keys);

}  // namespace tovak
