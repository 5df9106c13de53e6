#include "tovak_mac/platform/x11/x11_keymap.hpp"

#include <X11/XKBlib.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace tovak::platform::x11::keymap {

namespace {

struct KeyboardFree {
    void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, 0, True); }
};

// The group a key shows for the effective group, by the key's own rule for groups it does not have.
unsigned key_group(XkbDescPtr xkb, unsigned keycode, unsigned group) {
    const unsigned groups = XkbKeyNumGroups(xkb, keycode);
    if (group < groups) return group;
    const unsigned char info = XkbKeyGroupInfo(xkb, keycode);
    switch (XkbOutOfRangeGroupAction(info)) {
        case XkbClampIntoRange:
            return groups - 1;
        case XkbRedirectIntoRange: {
            const unsigned to = XkbOutOfRangeGroupNumber(info);
            return to < groups ? to : 0;
        }
        default:
            return group % groups;
    }
}

}  // namespace

std::optional<std::string> key_text(Display* d, unsigned keycode) {
    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(d, &opcode, &event, &error, &major, &minor)) return std::nullopt;
    // Asked anew each time: the client-side copy Xlib keeps is only refreshed by events this connection
    // does not read.
    std::unique_ptr<XkbDescRec, KeyboardFree> xkb(XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd));
    if (!xkb || keycode < xkb->min_key_code || keycode > xkb->max_key_code) return std::nullopt;
    if (XkbKeyNumGroups(xkb.get(), keycode) == 0) return std::nullopt;
    XkbStateRec state{};
    const unsigned group = XkbGetState(d, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    const KeySym sym = XkbKeySymEntry(xkb.get(), keycode, 0, key_group(xkb.get(), keycode, group));
    if (sym == NoSymbol) return std::nullopt;
    char text[16] = {};
    const int n = xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(sym), text, sizeof text);
    if (n <= 1) return std::nullopt;  // n counts the closing NUL; 0: no character
    return std::string(text, static_cast<std::size_t>(n - 1));
}

}  // namespace tovak::platform::x11::keymap
