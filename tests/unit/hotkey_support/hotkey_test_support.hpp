#pragma once
// What the hotkey suites share: a fake desktop installed for each test, the debounces' clock moved by hand,
// the "[tovak-hotkey]" lines collected, and a game window with a patterned image.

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
#include "tovak_mac/hotkeys/hotkey_worker.hpp"
#include "tovak_mac/hotkeys/hotkeys.hpp"
#include "tovak_mac/hotkeys/screenshot.hpp"
#include "tovak_mac/platform/keys.hpp"
#include "tovak_mac/util/clock.hpp"
#include "tovak_mac/util/interrupt.hpp"
#include "tovak_mac/util/sigint.hpp"

namespace tovak::hotkey_test {

using tovak::testing::FakeDesktop;
using tovak::testing::TempDir;
namespace fs = std::filesystem;
namespace keys = tovak::platform::keys;

inline const std::string KEYWORD = "Korvel";

inline void reset_debounces() {
    _reset_sigint_debounce_for_tests();
    _reset_hotkey_debounce_for_tests();
}

// The debounces' clock, moved by hand.
inline std::atomic<long long> g_fake_ms{0};
inline double fake_clock() {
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

// A 400 x 300 window whose pixels all differ from their neighbours, with row padding in the platform image.
inline platform::WindowImage pattern_image(std::size_t w, std::size_t h) {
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

inline void add_game_window(FakeDesktop& fake, std::size_t w, std::size_t h) {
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

inline std::vector<fs::path> pngs_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".png") out.push_back(e.path());
    return out;
}

}  // namespace tovak::hotkey_test
