// The hotkey debounce and dispatch against the fake desktop, and the entry that installs them.
#include "tovak_mac/hotkeys/hotkeys.hpp"

#include <gtest/gtest.h>

#include "unit/hotkey_support/hotkey_test_support.hpp"

using namespace tovak;
using namespace tovak::hotkey_test;

// ---- debounce ----

TEST_F(HotkeyTest, HotkeyDebounceKeepsOneTimePerKey) {
    struct Step {
        long long ms;
        int key;
        bool accepted;
    };
    const std::vector<Step> steps = {
        {0, keys::KEY_P, true},    {100, keys::KEY_F, true},  // each key's first press is accepted
        {200, keys::KEY_P, false}, {250, keys::KEY_P, true},  // exactly 0.25 s later counts
        {300, keys::KEY_F, false}, {350, keys::KEY_F, true}, {360, keys::KEY_E, true},
    };
    for (const auto& s : steps) {
        g_fake_ms = 100'000 + s.ms;
        EXPECT_EQ(_hotkey_debounced(s.key), s.accepted) << "key " << s.key << " at " << s.ms;
    }
}

TEST_F(HotkeyTest, HeldCtrlPFiresAtMostOncePerQuarterSecond) {
    LineSink sink;  // no game window: every accepted press answers with the lookup's message
    for (long long ms = 0; ms <= 600; ms += 50) {  // key repeat every 50 ms for 0.6 s
        g_fake_ms = 100'000 + ms;
        _event_tap_callback({keys::KEY_P, keys::FLAG_CONTROL}, KEYWORD);
    }
    auto lines = sink.wait_for(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lines = sink.snapshot();
    ASSERT_EQ(lines.size(), 3u);  // at 0, 0.25 and 0.5 s
    for (const auto& l : lines) EXPECT_EQ(l, "[tovak-hotkey] Ctrl+P: 找不到包含 'Korvel' 的窗口");
}

// ---- the callback's key table ----

TEST_F(HotkeyTest, KeyTableActsOnlyOnControlHotkeys) {
    constexpr std::uint64_t SHIFT = keys::FLAG_SHIFT, OPTION = keys::FLAG_OPTION,
                            COMMAND = keys::FLAG_COMMAND;
    add_game_window(*fake, 400, 300);
    struct Case {
        int key;
        std::uint64_t flags;
        std::string line_prefix;  // empty: nothing happens
    };
    const std::vector<Case> cases = {
        {keys::KEY_P, keys::FLAG_CONTROL, "[tovak-hotkey] Ctrl+P: 已保存 "},
        {keys::KEY_P, keys::FLAG_CONTROL | SHIFT, "[tovak-hotkey] Ctrl+P: 已保存 "},
        {keys::KEY_P, keys::FLAG_CONTROL | OPTION | COMMAND, "[tovak-hotkey] Ctrl+P: 已保存 "},
        {keys::KEY_P, 0, ""},
        {keys::KEY_P, SHIFT | COMMAND, ""},
        {keys::KEY_E, keys::FLAG_CONTROL, "[tovak-hotkey] Ctrl+E: 当前没有在录音"},
        {keys::KEY_E, 0, ""},
        {keys::KEY_F, 0, ""},
        {keys::KEY_A, keys::FLAG_CONTROL, ""},
        {9 /* V */, keys::FLAG_CONTROL, ""},
    };
    for (const auto& c : cases) {
        reset_debounces();
        LineSink sink;
        _event_tap_callback({c.key, c.flags}, KEYWORD);
        if (c.line_prefix.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_TRUE(sink.snapshot().empty()) << "key " << c.key << " flags " << c.flags;
            continue;
        }
        auto lines = sink.wait_for(1);
        ASSERT_EQ(lines.size(), 1u) << "key " << c.key;
        EXPECT_EQ(lines[0].rfind(c.line_prefix, 0), 0u) << lines[0];
    }
    auto files = pngs_in(dir.path / "assets" / "bg");
    EXPECT_FALSE(files.empty());
}

// ---- installation ----

namespace {

// A key tap that stays open like a real session's, until the test lets it go.
class BlockingTapDesktop : public FakeDesktop {
  public:
    std::atomic<int> taps{0};
    bool run_key_down_tap(const std::function<void(const platform::KeyDown&)>&) override {
        ++taps;
        {
            std::unique_lock g(m_);
            cv_.wait(g, [this] { return released_; });
        }
        ended.store(true);  // the last touch of this object by the listener
        return true;
    }
    std::atomic<bool> ended{false};
    void release() {
        {
            std::lock_guard g(m_);
            released_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
};

int threads_named(const std::string& name15) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name15) ++n;
    }
    return n;
}

}  // namespace

TEST_F(HotkeyTest, InstallTwiceStartsOneListenerAndDebouncesRealSigints) {
    _set_monotonic_clock_for_tests(nullptr);
    auto desktop = std::make_shared<BlockingTapDesktop>();
    platform::install_desktop(desktop);
    install_reliable_sigint(KEYWORD);
    install_reliable_sigint(KEYWORD);
    for (int i = 0; i < 200 && desktop->taps.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(desktop->taps.load(), 1);
    EXPECT_EQ(threads_named("tovak-hotkeys"), 1);

    // Two SIGINTs at once: one interrupt request, and a main-thread sleep ends at once.
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGINT);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(interrupt::sleep(20.0), InterruptRequest);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0);
    EXPECT_NO_THROW(interrupt::sleep(0.3));

    // The listener's Ctrl+C goes through the same debounce.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    _event_tap_callback({keys::KEY_C, keys::FLAG_CONTROL}, KEYWORD);
    EXPECT_THROW(interrupt::sleep(20.0), InterruptRequest);
    _event_tap_callback({keys::KEY_C, 0}, KEYWORD);  // C without Control: nothing
    EXPECT_NO_THROW(interrupt::sleep(0.3));
    desktop->release();
    for (int i = 0; i < 500 && !desktop->ended.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(desktop->ended.load());
}
