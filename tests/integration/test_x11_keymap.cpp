// What the X server's active layout types at the key positions the bot presses, under layouts set with
// setxkbmap on a private display of the test's own (a layout change would reach every client of a shared
// one): US, French AZERTY, US Dvorak, Russian, and a second group locked in.

// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "support/e2e.hpp"
#include "support/process.hpp"
#include "tovak_mac/platform/keys.hpp"
#include "tovak_mac/platform/x11/x11_input.hpp"

namespace tovak {
namespace {

using namespace tovak::testing;
namespace keys = platform::keys;

bool set_layout(const std::string& display, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"setxkbmap", "-display", display};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opt;
    opt.timeout = 30.0;
    const RunResult r = run_program(argv, opt);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
}

TEST(X11Keymap, LayoutsTextAtTheKeyPositions) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs scripts/with-desktop";
    TempDir dir;
    NestedDesktop desktop(dir.path);
    ASSERT_TRUE(desktop.up());
    const std::string display = desktop.display();
    struct Case {
        std::vector<std::string> setxkbmap;
        std::string a, d, f, c;
    };
    const Case cases[] = {
        {{"-layout", "us"}, "a", "d", "f", "c"},
        {{"-layout", "fr"}, "q", "d", "f", "c"},
        {{"-layout", "us", "-variant", "dvorak"}, "a", "e", "u", "j"},
        {{"-layout", "ru"}, "ф", "в", "а", "с"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setxkbmap.back());
        ASSERT_TRUE(set_layout(display, c.setxkbmap));
        auto x = std::make_shared<platform::x11::X11Display>(display.c_str());
        auto events = platform::x11::make_x11_events(x);
        EXPECT_EQ(events->key_position_text(keys::KEY_A), c.a);
        EXPECT_EQ(events->key_position_text(keys::KEY_D), c.d);
        EXPECT_EQ(events->key_position_text(keys::KEY_F), c.f);
        EXPECT_EQ(events->key_position_text(keys::KEY_C), c.c);
        EXPECT_EQ(events->key_position_text(keys::KEY_SHIFT), std::nullopt) << "a modifier types nothing";
        EXPECT_EQ(events->key_position_text(127), std::nullopt) << "no such position";
    }
    // One connection across layout changes and a group switch: each answer is the server's layout now,
    // not the one the connection saw first.
    auto x = std::make_shared<platform::x11::X11Display>(display.c_str());
    auto events = platform::x11::make_x11_events(x);
    ASSERT_TRUE(set_layout(display, {"-layout", "us,fr"}));
    EXPECT_EQ(events->key_position_text(keys::KEY_A), "a");
    {
        std::lock_guard lock(x->mutex());
        XkbLockGroup(x->get(), XkbUseCoreKbd, 1);
        XSync(x->get(), False);
    }
    EXPECT_EQ(events->key_position_text(keys::KEY_A), "q") << "the second group, now in effect";
    ASSERT_TRUE(set_layout(display, {"-layout", "us"}));
    EXPECT_EQ(events->key_position_text(keys::KEY_A), "a");
}

}  // namespace
}  // namespace tovak
