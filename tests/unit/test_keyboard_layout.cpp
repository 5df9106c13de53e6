// The start-up line about the keyboard layout, against the fake desktop's layout table.
#include "tovak_mac/desktop/keyboard_layout.hpp"

#include <gtest/gtest.h>

#include "support/fake_desktop.hpp"

using namespace tovak;
using namespace tovak::testing;

// Each row loads the fake desktop with one layout's texts and compares the resulting notice with
// the expected line, where nullopt means no notice. Upper case counts as the same letter, so "A"
// at A stays silent. One differing position is enough: "q" at A alone makes the line list all
// three.
TEST(KeyboardLayout, OtherLettersOnThePressedPositionsAreNamed) {
    struct Case {
        const char* layout;
        std::map<int, std::string> text;  // at A, D, F
        std::optional<std::string> line;
    };
    // A position absent from the map has no text. With only D absent the line shows （无） in its
    // place, but an empty map gives no line at all.
    const Case cases[] = {
        {"us", {{keys::KEY_A, "a"}, {keys::KEY_D, "d"}, {keys::KEY_F, "f"}}, std::nullopt},
        {"upper case", {{keys::KEY_A, "A"}, {keys::KEY_D, "D"}, {keys::KEY_F, "F"}}, std::nullopt},
        {"fr",
         {{keys::KEY_A, "q"}, {keys::KEY_D, "d"}, {keys::KEY_F, "f"}},
         "当前键盘布局在 A、D、F 键位上是 "
         "q、d、f：按键按美式键盘的键位发送，不按字母；按字母读键的游戏收到的会是 q、d、f"},
        {"us dvorak",
         {{keys::KEY_A, "a"}, {keys::KEY_D, "e"}, {keys::KEY_F, "u"}},
         "当前键盘布局在 A、D、F 键位上是 "
         "a、e、u：按键按美式键盘的键位发送，不按字母；按字母读键的游戏收到的会是 a、e、u"},
        {"ru",
         {{keys::KEY_A, "ф"}, {keys::KEY_D, "в"}, {keys::KEY_F, "а"}},
         "当前键盘布局在 A、D、F 键位上是 "
         "ф、в、а：按键按美式键盘的键位发送，不按字母；按字母读键的游戏收到的会是 ф、в、а"},
        {"a dead key",
         {{keys::KEY_A, "a"}, {keys::KEY_F, "f"}},
         "当前键盘布局在 A、D、F 键位上是 "
         "a、（无）、f：按键按美式键盘的键位发送，不按字母；按字母读键的游戏收到的会是 a、（无）、f"},
        {"nothing told", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto fake = std::make_shared<FakeDesktop>();
        fake->layout_text = c.text;
        platform::install_desktop(fake);
        EXPECT_EQ(layout_notice({{keys::KEY_A, 'A'}, {keys::KEY_D, 'D'}, {keys::KEY_F, 'F'}}), c.line)
            << c.layout;
        // The recorded calls pin one lookup for each key passed, in the order passed, also in the
        // rows without a notice.
        EXPECT_EQ(
            fake->calls_snapshot(),
            (std::vector<std::string>{"key_position_text 0", "key_position_text 2", "key_position_text 3"}))
            << c.layout;
    }
    // layout_notice is not handed a desktop, so the fake reaches it through shared state, which
    // must not keep the last row's fake for later tests.
    platform::install_desktop(nullptr);
}
