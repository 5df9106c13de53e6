// The X11 key tap on a real Xvfb: key positions, the Control state, listen-only, the program's own keys left
// out, and the refusal without RECORD.
#include <gtest/gtest.h>

#include <future>

#include "hotkey_support/harness.hpp"
#include "tovak_mac/platform/x11/x11_display.hpp"
#include "tovak_mac/platform/x11/x11_input.hpp"
#include "tovak_mac/platform/x11/x11_keytap.hpp"

using namespace tovak;
using namespace tovak::testing;

namespace {

constexpr std::uint64_t SHIFT = 0x20000, CONTROL = 0x40000;

class Recorded {
  public:
    void add(const platform::KeyDown& k) {
        std::lock_guard g(lock_);
        keys_.emplace_back(k.key_code, k.flags);
    }
    std::vector<std::pair<int, std::uint64_t>> keys() {
        std::lock_guard g(lock_);
        return keys_;
    }
    void clear() {
        std::lock_guard g(lock_);
        keys_.clear();
    }

  private:
    std::mutex lock_;
    std::vector<std::pair<int, std::uint64_t>> keys_;
};

std::future<bool> start_tap(platform::KeyTap& tap, Recorded& seen) {
    return std::async(std::launch::async,
                      [&] { return tap.run_key_down_tap([&](const platform::KeyDown& k) { seen.add(k); }); });
}

// The stream starts asynchronously: types a probe key until it shows, then starts the record afresh.
bool wait_until_live(Recorded& seen) {
    bool live = false;
    for (int i = 0; i < 40 && !live; ++i) {
        type_keys("z");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        live = !seen.keys().empty();
    }
    if (!live) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen.clear();
    return true;
}

}  // namespace

TEST(X11KeyTap, ReportsKeyPositionsAndControlWhileTheFocusedWindowKeepsItsKeys) {
    PrivateDesktop desktop;
    desktop.use();
    TestWindow focus("hotkey-focus", 320, 200, true);
    focus.focus();

    auto tap = platform::x11::make_x11_key_tap(desktop.display());
    Recorded seen;
    auto run = start_tap(*tap, seen);
    ASSERT_TRUE(wait_until_live(seen));

    struct Case {
        std::string combo;
        int key_code;
        std::uint64_t flags;
    };
    const std::vector<Case> cases = {
        {"ctrl+p", 35, CONTROL}, {"ctrl+shift+p", 35, CONTROL | SHIFT}, {"p", 35, 0},           {"a", 0, 0},
        {"ctrl+c", 8, CONTROL},  {"Control_R+e", 14, CONTROL},          {"ctrl+f", 3, CONTROL}, {"d", 2, 0},
        {"Escape", 53, 0},
    };
    std::vector<std::pair<int, std::uint64_t>> expected;
    for (const auto& c : cases) {
        ASSERT_TRUE(type_keys(c.combo)) << c.combo;
        expected.emplace_back(c.key_code, c.flags);
    }
    for (int i = 0; i < 100 && seen.keys().size() < expected.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(seen.keys(), expected);  // modifier keys themselves are state, never key-downs

    // Nothing was grabbed: the focused window got every press, the hotkeys' included (p is X key code 33).
    EXPECT_TRUE(
        focus.app.out.wait_for_count([](const std::string& l) { return l.rfind("key 33 ", 0) == 0; }, 3));

    tap.reset();  // disables the recording context: the stream ends
    ASSERT_EQ(run.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_TRUE(run.get());
}

// The user holds Ctrl while the program taps F (and its other keys) through XTest: the tap reports none of
// them, so no hotkey fires; the user's own keys still come through with Control.
TEST(X11KeyTap, TheProgramsOwnKeysAreNeverTheUsers) {
    PrivateDesktop desktop;
    desktop.use();
    TestWindow focus("hotkey-focus", 320, 200, true);
    focus.focus();

    auto tap = platform::x11::make_x11_key_tap(desktop.display());
    Recorded seen;
    auto run = start_tap(*tap, seen);
    ASSERT_TRUE(wait_until_live(seen));

    auto events = platform::x11::make_x11_events(std::make_shared<platform::x11::X11Display>());
    const RunOptions quick{{}, {}, 15.0};
    ASSERT_EQ(run_program({"xdotool", "keydown", "Control_L"}, quick).status, 0);
    for (int key : {3, 0, 2, 35, 14}) {  // F, A, D, P, E
        platform::InputEvent down;
        down.type = platform::EventType::KeyDown;
        down.key_code = key;
        events->post_system(down);
        platform::InputEvent up = down;
        up.type = platform::EventType::KeyUp;
        events->post_system(up);
    }
    ASSERT_TRUE(type_keys("ctrl+e"));  // the user's own, after the program's keys
    for (int i = 0; i < 100 && seen.keys().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(run_program({"xdotool", "keyup", "Control_L"}, quick).status, 0);
    EXPECT_EQ(seen.keys(), (std::vector<std::pair<int, std::uint64_t>>{{14, CONTROL}}));

    tap.reset();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_TRUE(run.get());
}

TEST(X11KeyTap, WithoutRecordTheTapIsRefusedSilently) {
    PrivateDesktop desktop(false);
    desktop.use();
    auto tap = platform::x11::make_x11_key_tap(desktop.display());
    ::testing::internal::CaptureStderr();
    bool started = tap->run_key_down_tap([](const platform::KeyDown&) {});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(started);
    EXPECT_EQ(err, "");
}
