/*
 * Compares the text each key position types under the active layout with its US letter, and when
 * they differ builds the notice that names both.
 */
#include "tovak_mac/desktop/keyboard_layout.hpp"

#include <cctype>

#include "tovak_mac/platform/desktop.hpp"

namespace tovak {

std::optional<std::string> layout_notice(const std::vector<PressedKey>& keys) {
    std::string names, texts;
    bool told = false, other = false;
    for (const PressedKey& k : keys) {
        const std::optional<std::string> text = platform::desktop().events().key_position_text(k.key_code);
        const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(k.us_letter)));
        told = told || text.has_value();
        other = other || !text || (*text != std::string(1, lower) && *text != std::string(1, k.us_letter));
        if (!names.empty()) {
            names += "、";
            texts += "、";
        }
        names += k.us_letter;
        texts += text ? *text : "（无）";
    }
    // A position without text also counts as other, so one unreadable key among readable ones
    // still brings the notice, shown as （无）.
    if (!told || !other) return std::nullopt;
    return "当前键盘布局在 " + names + " 键位上是 " + texts + "：按键按美式键盘的键位发送，不按字母；" +
           "按字母读键的游戏收到的会是 " + texts;
}

}  // namespace tovak
