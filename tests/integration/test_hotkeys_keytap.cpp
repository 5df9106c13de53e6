// The X11 key tap on a real Xvfb: key positions, the Control state, listen-only, and the refusal without
// RECORD.
#include <gtest/gtest.h>

#include <future>

#include "hotkey_support/harness.hpp"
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

}  // namespace

TEST(X11KeyTap, ReportsKeyPositionsAndControlWhileTheFocusedWindowKeepsItsKeys) {
    PrivateDesktop desktop;
    desktop.use();
    TestWindow focus("hotkey-focus", 320, 200, true);
    focus.focus();

    auto tap = platform::x11::make_x11_key_tap(desktop.display());
    Recorded seen;
    auto run = std::async(std::launch::async, [&] {
        return tap->run_key_down_tap([&](const platform::KeyDown& k) { seen.add(k); });
    });
    // The stream starts asynchronously: type a probe key until it shows.
    bool live = false;
    for (int i = 0; i < 40 && !live; ++i) {
        type_keys("z");
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        live = !seen.keys().empty();
    }
    ASSERT_TRUE(live);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen.clear();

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
