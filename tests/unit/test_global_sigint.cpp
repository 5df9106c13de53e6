// The debounced interrupt, the hotkey dispatch and the Ctrl+P worker against the fake desktop, and the entry
// that installs them.
#include "tovak_mac/core/global_sigint.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "support/fake_desktop.hpp"
#include "support/process.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/core/hotkey_worker.hpp"
#include "tovak_mac/core/hotkeys.hpp"
#include "tovak_mac/core/interrupt.hpp"
#include "tovak_mac/core/screenshot.hpp"
#include "tovak_mac/core/sigint.hpp"
#include "tovak_mac/platform/keys.hpp"

using namespace tovak;
using tovak::testing::FakeDesktop;
using tovak::testing::TempDir;
namespace fs = std::filesystem;
namespace keys = tovak::platform::keys;

namespace {

const std::string KEYWORD = "Korvel";

void reset_debounces() {
    _reset_sigint_debounce_for_tests();
    _reset_hotkey_debounce_for_tests();
}

// The debounces' clock, moved by hand.
std::atomic<long long> g_fake_ms{0};
double fake_clock() {
    return static_cast<double>(g_fake_ms.load()) / 1000.0;
}

// Collects the "[tovak-hotkey]" lines instead of printing them. The state is shared with the sink, so a
// worker that prints late never writes into a collector already gone.
class LineSink {
  public:
    LineSink() : state_(std::make_shared<State>()) {
        _set_hotkey_line_sink_for_tests([state = state_](const std::string& line) {
            std::lock_guard g(state->lock);
            state->lines.push_back(line);
            state->cv.notify_all();
        });
    }
    ~LineSink() { _set_hotkey_line_sink_for_tests(nullptr); }
    // Waits until `n` lines arrived (generous time-out), then returns all of them.
    std::vector<std::string> wait_for(std::size_t n, double timeout = 10.0) {
        std::unique_lock g(state_->lock);
        state_->cv.wait_for(g, std::chrono::duration<double>(timeout),
                            [&] { return state_->lines.size() >= n; });
        return state_->lines;
    }
    std::vector<std::string> snapshot() {
        std::lock_guard g(state_->lock);
        return state_->lines;
    }

  private:
    struct State {
        std::mutex lock;
        std::condition_variable cv;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_;
};

class HotkeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        interrupt::mark_main_thread();
        reset_debounces();
        _set_monotonic_clock_for_tests(fake_clock);
        g_fake_ms = 100'000;
        fake = std::make_shared<FakeDesktop>();
        platform::install_desktop(fake);
        old_cwd = fs::current_path();
        fs::create_directories(dir.path / "assets" / "bg");
        fs::current_path(dir.path);
        drain_interrupts();
    }
    void TearDown() override {
        fs::current_path(old_cwd);
        _set_monotonic_clock_for_tests(nullptr);
        drain_interrupts();
    }
    static int drain_interrupts() {
        int n = 0;
        try {
            interrupt::check();
        } catch (const InterruptRequest&) {
            ++n;
        }
        return n;
    }

    std::shared_ptr<FakeDesktop> fake;
    TempDir dir;
    fs::path old_cwd;
};

}  // namespace

// ---- debounces ----

TEST_F(HotkeyTest, SigintDebounceAcceptsOnlyWhatLiesFarEnoughFromTheLastAccepted) {
    struct Case {
        std::vector<long long> ms;
        std::vector<bool> accepted;
    };
    const std::vector<Case> cases = {
        {{0, 100}, {true, false}},                         // 0.1 s apart: one request
        {{0, 300}, {true, true}},                          // 0.3 s apart: two
        {{7}, {true}},                                     // the first is always accepted
        {{0, 210, 430}, {true, false, true}},              // a dropped one does not move the mark
        {{0, 215, 225, 440}, {true, false, true, false}},  // either side of 0.22 s
    };
    for (const auto& c : cases) {
        reset_debounces();
        int requests = 0;
        for (std::size_t i = 0; i < c.ms.size(); ++i) {
            g_fake_ms = 50'000 + c.ms[i];
            EXPECT_EQ(_debounced_sigint(), c.accepted[i]) << "press " << i;
            requests += drain_interrupts();
        }
        EXPECT_EQ(requests, std::count(c.accepted.begin(), c.accepted.end(), true));
    }
}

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

namespace {

// A 400 x 300 window whose pixels all differ from their neighbours, with row padding in the platform image.
platform::WindowImage pattern_image(std::size_t w, std::size_t h) {
    platform::WindowImage img{w, h, w * 4 + 16, {}};
    img.bytes.resize(img.bytes_per_row * h);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            auto* p = &img.bytes[y * img.bytes_per_row + x * 4];
            p[0] = static_cast<std::uint8_t>(x * 7 + y);
            p[1] = static_cast<std::uint8_t>(y * 5 + 3);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            p[3] = 0x55;
        }
    return img;
}

void add_game_window(FakeDesktop& fake, std::size_t w, std::size_t h) {
    platform::WindowEntry e;
    e.number = 4242;
    e.owner_pid = 777;
    e.owner_name = "Korvel";
    e.title = "Korvel";
    e.layer = 0;
    e.bounds = platform::BoundsRecord{10.0, 20.0, double(w), double(h)};
    std::lock_guard g(fake.lock);
    fake.set_window_list({e});
    fake.images[4242] = pattern_image(w, h);
}

std::vector<fs::path> pngs_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".png") out.push_back(e.path());
    return out;
}

}  // namespace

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

TEST_F(HotkeyTest, ScreenshotIsTheCapturedWindowPixelForPixel) {
    add_game_window(*fake, 401, 303);
    LineSink sink;
    _event_tap_callback({keys::KEY_P, keys::FLAG_CONTROL}, KEYWORD);
    auto lines = sink.wait_for(1);
    ASSERT_EQ(lines.size(), 1u);
    auto files = pngs_in(dir.path / "assets" / "bg");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(lines[0], "[tovak-hotkey] Ctrl+P: 已保存 " + files[0].string());
    std::string stem = files[0].stem().string();
    EXPECT_EQ(stem.size(), 13u);  // whole milliseconds since the epoch
    EXPECT_EQ(stem.find_first_not_of("0123456789"), std::string::npos);

    cv::Mat saved = cv::imread(files[0].string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(saved.type(), CV_8UC3);
    ASSERT_EQ(saved.cols, 401);
    ASSERT_EQ(saved.rows, 303);
    auto src = pattern_image(401, 303);
    int mismatches = 0;
    for (int y = 0; y < saved.rows; ++y)
        for (int x = 0; x < saved.cols; ++x) {
            auto px = saved.at<cv::Vec3b>(y, x);
            const auto* p = &src.bytes[y * src.bytes_per_row + x * 4];
            if (px[0] != p[0] || px[1] != p[1] || px[2] != p[2]) ++mismatches;
        }
    EXPECT_EQ(mismatches, 0);
    // Nothing half written stays behind.
    for (const auto& e : fs::directory_iterator(dir.path / "assets" / "bg"))
        EXPECT_EQ(e.path().extension(), ".png");
}

TEST_F(HotkeyTest, ScreenshotFailuresPrintTheirLines) {
    // The window is looked for by the keyword the command passed in.
    {
        add_game_window(*fake, 400, 300);
        LineSink sink;
        _screenshot_game_window_thread("Other");
        EXPECT_EQ(sink.snapshot(),
                  std::vector<std::string>{"[tovak-hotkey] Ctrl+P: 找不到包含 'Other' 的窗口"});
        EXPECT_TRUE(pngs_in(dir.path / "assets" / "bg").empty());
    }
    // An empty capture.
    {
        add_game_window(*fake, 400, 300);
        {
            std::lock_guard g(fake->lock);
            fake->images.clear();
        }
        LineSink sink;
        _screenshot_game_window_thread(KEYWORD);
        EXPECT_EQ(sink.snapshot(), std::vector<std::string>{"[tovak-hotkey] Ctrl+P: 截取游戏窗口为空"});
    }
    // A PNG that cannot be written: assets/bg is a directory we may not write into (root may, so not as
    // root).
    if (::geteuid() != 0) {
        add_game_window(*fake, 400, 300);
        fs::permissions(dir.path / "assets" / "bg", fs::perms::owner_read | fs::perms::owner_exec);
        LineSink sink;
        _screenshot_game_window_thread(KEYWORD);
        fs::permissions(dir.path / "assets" / "bg", fs::perms::owner_all);
        auto lines = sink.snapshot();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("[tovak-hotkey] Ctrl+P: 截图失败 (RuntimeError: ", 0), 0u) << lines[0];
        EXPECT_TRUE(pngs_in(dir.path / "assets" / "bg").empty());
    }
}

// Only a lookup that finds no window is told as the lookup's bare message; any other failure of it is the
// screenshot's failure.
TEST_F(HotkeyTest, AWindowLookupFailureOtherThanNoWindowIsAScreenshotFailure) {
    class BrokenWindowList : public FakeDesktop {
      public:
        std::vector<platform::WindowEntry> copy_window_list() override {
            throw RuntimeError("窗口列表不可读");
        }
    };
    platform::install_desktop(std::make_shared<BrokenWindowList>());
    LineSink sink;
    _screenshot_game_window_thread(KEYWORD);
    EXPECT_EQ(sink.snapshot(),
              std::vector<std::string>{"[tovak-hotkey] Ctrl+P: 截图失败 (RuntimeError: 窗口列表不可读)"});
    EXPECT_TRUE(pngs_in(dir.path / "assets" / "bg").empty());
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
    EXPECT_EQ(threads_named("tovak-global-si"), 1);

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
