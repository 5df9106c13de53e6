// The fishing loop against the fake desktop: frames are served like a game would, reacting to the input the
// runner sent (a cast makes the bite appear, a strike the battle, and so on).
#include "tovak_mac/fishing/runner.hpp"

#include <gtest/gtest.h>
#include <algorithm>

#include <atomic>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "support/fake_desktop.hpp"
#include "support/process.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/fishing/config.hpp"
#include "tovak_mac/util/interrupt.hpp"

namespace fs = std::filesystem;

using namespace tovak;
using namespace tovak::fishing;
using namespace tovak::testing;

namespace {

constexpr long long PID = 4242, WID = 77;

cv::Mat noise(int seed) {
    cv::Mat m(748, 1139, CV_8UC3);
    cv::RNG rng(0x9E3779B97F4A7C15ull * static_cast<unsigned>(seed));  // small seeds give related streams
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

WindowImage to_platform(const cv::Mat& bgr) {
    cv::Mat bgra;
    cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
    WindowImage img{
        static_cast<size_t>(bgr.cols), static_cast<size_t>(bgr.rows), static_cast<size_t>(bgr.cols) * 4, {}};
    img.bytes.assign(bgra.data, bgra.data + bgra.total() * 4);
    return img;
}

// A marker at `offset` pixels from the cyan zone's centre, drawn into the battle-bar region.
cv::Mat with_bar(cv::Mat frame, int offset) {
    cv::Mat crop = frame(cv::Rect(357, 62, 432, 28));
    crop.setTo(cv::Scalar(30, 20, 10));
    crop(cv::Rect(160 + offset - 2, 4, 5, 20))
        .setTo(cv::Scalar(40, 200, 240));                             // yellow marker, behind the bar
    crop(cv::Rect(100, 9, 120, 10)).setTo(cv::Scalar(180, 230, 60));  // cyan zone, centre 160
    return frame;
}

struct Fixture : ::testing::Test {
    TempDir tree;
    std::shared_ptr<FakeDesktop> desk = std::make_shared<FakeDesktop>();
    cv::Mat wait = noise(1), bite = noise(2), done = noise(3), other = noise(4);
    std::ostringstream out;
    ConsoleLog log;
    fs::path old_cwd = fs::current_path();

    void SetUp() override {
        interrupt::mark_main_thread();
        fs::create_directories(tree.path / "assets/templates");
        cv::imwrite((tree.path / "assets/templates/wait.png").string(), gray(wait(cut(WAIT_TEMPLATE_CUT))));
        cv::imwrite((tree.path / "assets/templates/bite.png").string(), gray(bite(cut(BITE_TEMPLATE_CUT))));
        cv::imwrite((tree.path / "assets/templates/done.png").string(), gray(done(cut(DONE_TEMPLATE_CUT))));
        fs::current_path(tree.path);
        desk->window_table = {FakeWindow{window(1280, 800), true, 9}};
        desk->running_apps = {PID};
        platform::install_desktop(desk);
        log.stdout_ = &out;
    }
    void TearDown() override {
        fs::current_path(old_cwd);
        platform::install_desktop(nullptr);
    }
    // Each template cut where the game's own lies on its screen: the matches place the bar and the click.
    static cv::Rect cut(const std::array<double, 4>& r) {
        return cv::Rect(static_cast<int>(r[0]), static_cast<int>(r[1]), static_cast<int>(r[2]),
                        static_cast<int>(r[3]));
    }
    static cv::Mat gray(const cv::Mat& bgr) {
        cv::Mat g;
        cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
        return g;
    }
    static WindowEntry window(double w, double h) {
        return WindowEntry{
            WID, PID, std::string("Korvel"), std::string("Korvel"), 0, BoundsRecord{100.0, 50.0, w, h}};
    }
    int count(EventType type, Route route, int key = -1) {
        int n = 0;
        for (const auto& p : desk->posted_snapshot())
            if (p.event.type == type && p.route == route && (key < 0 || p.event.key_code == key)) ++n;
        return n;
    }
    // Serves frames chosen by `pick` (called under the fake's lock); interrupts after `limit` captures.
    void serve(std::function<std::optional<cv::Mat>(int)> pick, int limit = 100000) {
        auto calls = std::make_shared<int>(0);
        desk->image_source = [this, pick, calls, limit](long long,
                                                        std::optional<Rect>) -> std::optional<WindowImage> {
            if (++*calls >= limit) interrupt::request();
            auto f = pick(*calls);
            if (!f) return std::nullopt;
            return to_platform(*f);
        };
    }
    int f_presses() { return count(EventType::KeyDown, Route::System, KEY_F); }
};

}  // namespace

TEST_F(Fixture, OneWholeRoundAndInterruptInThePause) {
    int battle_frames = 0;
    serve([&](int) -> std::optional<cv::Mat> {
        int lefts = 0;
        for (const auto& p : desk->posted)
            if (p.event.type == EventType::LeftMouseUp) ++lefts;
        if (f_presses() == 0) return wait;
        if (f_presses() == 2) return bite;
        if (battle_frames == 0) desk->move_window(WID, 200, 80);  // dragged during the fight
        if (battle_frames < 5) return ++battle_frames, with_bar(other.clone(), 40);
        return with_bar(done.clone(), 40);  // the done frame still gets its tap first
    });
    std::thread interrupter([&] {
        while (count(EventType::LeftMouseUp, Route::System) < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        interrupt::request();
    });
    int status = run_fishing_bot(log);
    interrupter.join();
    EXPECT_EQ(status, 0);
    std::string s = out.str();
    // A perfect match floors to 99 or 100 depending on rounding inside the matcher.
    for (size_t p = s.find("score=99"); p != std::string::npos; p = s.find("score=99", p))
        s.replace(p, 8, "score=100");
    const char* expected_in_order[] = {
        "[INFO] 已找到游戏窗口\nowner = Korvel\ntitle = Korvel\npid   = 4242\nsize  = 1139 x 748\n"
        "阶段  = 等待 → 开始 → 博弈 → 完成 → 等待\n",
        "[INFO] wait.png 的匹配结果: score=100\n[阶段] 等待->开始\n[键鼠] F HID ×2（hold=0.12s）\n",
        "[INFO] 忽略 bite: score=100 wait=",
        "streak=1/3\n",
        "streak=2/3\n",
        "[INFO] bite.png 的匹配结果: score=100 (wait=",
        ", 连续 3 帧)\n[阶段] 开始->博弈\n[键鼠] F HID ×2（hold=0.12s）\n",
        "[INFO] done.png 的匹配结果: score=100\n[阶段] 博弈->完成\n[阶段] 完成->等待\n",
        "[键鼠] 左键 HID ×2 @ (900, 480) 窗口 1139×748\n\n[退出] 收到 Ctrl+C, 已停止.\n",
        "[汇总] 抛竿 1 次，提竿 1 次，完成博弈 1 次；重复点击 0 次，再按 F 0 次；抛竿到完成平均 ",
    };
    size_t at = 0;
    for (const char* part : expected_in_order) {
        size_t p = s.find(part, at);
        ASSERT_NE(p, std::string::npos) << "missing after " << at << ": " << part << "\n--- output:\n" << s;
        at = p + std::strlen(part);
    }
    // The average: whole seconds, one decimal, " s" and the line's end.
    const std::string average = s.substr(at);
    const std::size_t dot = average.find('.');
    const auto digits = [&](std::size_t from, std::size_t to) {
        return from < to && std::all_of(average.begin() + static_cast<std::ptrdiff_t>(from),
                                        average.begin() + static_cast<std::ptrdiff_t>(to),
                                        [](char c) { return c >= '0' && c <= '9'; });
    };
    EXPECT_TRUE(dot != std::string::npos && digits(0, dot) && average.size() == dot + 5 &&
                digits(dot + 1, dot + 2) && average.substr(dot + 2) == " s\n")
        << average;
    EXPECT_EQ(desk->held_snapshot(), std::set<std::string>{}) << "nothing stays pressed";
    // Resized once, to 1139 x 748; battle taps of A (marker right of centre) on the per-process route.
    auto calls = desk->calls_snapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "set_size 9 1139x748"), 1);
    EXPECT_GE(count(EventType::KeyDown, Route::ToPid, KEY_A), 1);
    EXPECT_EQ(count(EventType::KeyDown, Route::ToPid, KEY_D), 0);
    EXPECT_EQ(f_presses(), 4);
    // The completion clicks land at (700, 400) of the window where it lies now, (200, 80).
    for (const auto& p : desk->posted_snapshot())
        if (p.event.type == EventType::LeftMouseDown) {
            EXPECT_EQ(p.event.location, (Point{900.0, 480.0}));
        }
}

TEST_F(Fixture, DwellDropsAPerfectBiteAndStreakResetsSilently) {
    auto cast_time = std::make_shared<double>(-1);
    serve([&](int) -> std::optional<cv::Mat> {
        // The cast follows the last frame of the wait screen.
        if (f_presses() == 0) return *cast_time = desk->now(), wait;
        double since = desk->now() - *cast_time;
        // Inside the 0.75 s dwell, with room for a loaded machine between a capture and its reading: dropped.
        if (since < 0.45) return bite;
        if (since > 1.6) interrupt::request();
        return other;
    });
    EXPECT_EQ(run_fishing_bot(log), 0);
    EXPECT_EQ(out.str().find("bite"), std::string::npos) << out.str();
    EXPECT_EQ(f_presses(), 2);
}

// The window's place is looked at again soon after the first frame and then now and then, never on every
// frame: a window-list walk costs more than a capture.
TEST_F(Fixture, AWindowDraggedPartlyOffScreenIsSaidWithoutAWindowListWalkPerFrame) {
    auto started = std::make_shared<double>(-1);
    serve([&](int) -> std::optional<cv::Mat> {
        if (*started < 0) {
            *started = desk->now();
            desk->move_window(WID, 1500, 50);  // dragged over the screen's right edge
        }
        // Enough turns of the loop to tell, however slow the build: the game stays on its wait screen (the
        // bot casts and casts again), each turn after the scale is fixed a cheap one.
        const double since = desk->now() - *started;
        if ((since > 2.5 && desk->change_waits > 100) || since > 60) interrupt::request();
        return wait;
    });
    EXPECT_EQ(run_fishing_bot(log), 0);
    const std::string s = out.str();
    EXPECT_NE(s.find("[窗口] 游戏窗口有一部分在屏幕 1920×1080 之外"), std::string::npos) << s;
    const auto calls = desk->calls_snapshot();
    const auto walks = std::count(calls.begin(), calls.end(), "copy_window_list");
    const int frames = desk->change_waits;  // the game draws every time it is asked
    EXPECT_GT(frames, 50);
    EXPECT_LT(walks, 20) << frames << " frames";
}

TEST_F(Fixture, StreakOneTwoZeroPrintsTwoIgnoreLines) {
    auto after_dwell = std::make_shared<int>(0);
    auto cast_time = std::make_shared<double>(-1);
    cv::Mat both = bite.clone();
    wait(cut(WAIT_TEMPLATE_CUT)).copyTo(both(cut(WAIT_TEMPLATE_CUT)));
    serve([&](int) -> std::optional<cv::Mat> {
        if (f_presses() == 0) return wait;
        if (*cast_time < 0) *cast_time = desk->now();
        if (desk->now() - *cast_time < 0.8) return other;
        int n = ++*after_dwell;
        if (n <= 2) return bite;
        if (n == 3) return other;  // the run is broken silently
        if (n <= 5) return both;   // the wait screen is still up: silent
        interrupt::request();
        return other;
    });
    EXPECT_EQ(run_fishing_bot(log), 0);
    std::string s = out.str();
    EXPECT_NE(s.find("streak=1/3\n"), std::string::npos) << s;
    EXPECT_NE(s.find("streak=2/3\n"), std::string::npos) << s;
    size_t ignores = 0;
    for (size_t p = s.find("忽略 bite"); p != std::string::npos; p = s.find("忽略 bite", p + 1)) ++ignores;
    EXPECT_EQ(ignores, 2u) << s;
    // A machine slow enough to keep the wait screen up past the repeat time gets a said second cast, and
    // only that.
    size_t recasts = 0;
    for (size_t p = s.find("，再按 F（第"); p != std::string::npos; p = s.find("，再按 F（第", p + 1))
        ++recasts;
    EXPECT_EQ(f_presses(), 2 * (1 + static_cast<int>(recasts))) << s;
}

TEST_F(Fixture, CaptureFailureInBattleSendsNothing) {
    serve([&](int) -> std::optional<cv::Mat> {
        if (f_presses() == 0) return wait;
        if (f_presses() == 2) return bite;
        if (f_presses() == 4 && desk->now() > 0) {
            static int n = 0;
            if (++n > 200) interrupt::request();
            return std::nullopt;
        }
        return other;
    });
    EXPECT_EQ(run_fishing_bot(log), 0);
    EXPECT_EQ(count(EventType::KeyDown, Route::ToPid), 0);
    EXPECT_EQ(out.str().find("博弈->完成"), std::string::npos);
}

TEST_F(Fixture, StrikeAfterTheBiteHadGoneCastsAgainOnTheWaitScreen) {
    // The strike came too late: no battle bar, then the cast screen is back; a new round must follow.
    serve(
        [&](int) -> std::optional<cv::Mat> {
            if (f_presses() == 0) return wait;
            if (f_presses() == 2) return bite;
            if (f_presses() == 4) {
                static int n = 0;
                return ++n < 5 ? other : wait;
            }
            interrupt::request();
            return other;
        },
        2000);  // a bot stuck in its battle phase still ends
    EXPECT_EQ(run_fishing_bot(log), 0);
    const std::string s = out.str();
    EXPECT_NE(s.find("(未见博弈条)\n[阶段] 博弈->等待\n[INFO] wait.png 的匹配结果: score="),
              std::string::npos)
        << s;
    EXPECT_EQ(f_presses(), 6) << s;
    EXPECT_EQ(count(EventType::KeyDown, Route::ToPid), 0) << "no battle tap without a bar";
    EXPECT_EQ(desk->held_snapshot(), std::set<std::string>{});
}

TEST_F(Fixture, InterruptDuringTheFPressLetsGoOfF) {
    serve([&](int) -> std::optional<cv::Mat> { return wait; });
    std::thread interrupter([&] {
        while (f_presses() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        interrupt::request();
    });
    EXPECT_EQ(run_fishing_bot(log), 0);
    interrupter.join();
    EXPECT_EQ(f_presses(), 1);                                    // the hold was cut short...
    EXPECT_EQ(count(EventType::KeyUp, Route::System, KEY_F), 1);  // ...and F went up anyway
    EXPECT_NE(out.str().find("\n[退出] 收到 Ctrl+C, 已停止.\n"), std::string::npos);
}

TEST_F(Fixture, ClosedWindowIsSaidOnceAndTheReturningGameIsTaken) {
    std::atomic<bool> closed = false;
    serve([&](int) -> std::optional<cv::Mat> {
        if (f_presses() == 2 && !closed) {  // the game quits while the bot waits for the bite
            desk->window_table.clear();
            desk->running_apps.clear();
            closed = true;
        }
        if (closed && desk->window_table.empty()) return std::nullopt;
        if (f_presses() >= 4) interrupt::request();
        return wait;
    });
    std::thread restarter([&] {
        while (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a few quiet looks
        std::lock_guard g(desk->lock);
        desk->window_table = {FakeWindow{WindowEntry{78, 4343, std::string("Korvel"), std::string("Korvel"),
                                                     0, BoundsRecord{10.0, 20.0, 800.0, 500.0}},
                                         true, 10}};
        desk->running_apps = {4343};
    });
    EXPECT_EQ(run_fishing_bot(log), 0);
    restarter.join();
    const std::string s = out.str();
    const std::string gone = "[窗口] 游戏窗口已不在屏幕上 (pid=4242)，等待包含 'Korvel' 的窗口重新出现…\n";
    const std::string back = "[窗口] 已重新找到游戏窗口: pid=4343, size = 1139 x 748，回到等待阶段\n";
    auto count_of = [&](const std::string& line) {
        size_t n = 0;
        for (size_t p = s.find(line); p != std::string::npos; p = s.find(line, p + 1)) ++n;
        return n;
    };
    ASSERT_EQ(count_of(gone), 1u) << s;
    ASSERT_EQ(count_of(back), 1u) << s;
    EXPECT_LT(s.find(gone), s.find(back));
    // Cast again at the new game: resized and raised, F on the system route.
    EXPECT_EQ(f_presses(), 4);
    auto calls = desk->calls_snapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "set_size 10 1139x748"), 1);
    // Quiet while it waited: a look every half second, not a spin.
    EXPECT_LE(std::count(calls.begin(), calls.end(), "copy_window_list"), 40);
    EXPECT_EQ(desk->held_snapshot(), std::set<std::string>{});
}

TEST_F(Fixture, BoundsRefreshAndCompletionPoint) {
    WindowInfo win{WID, PID, "Korvel", "Korvel", BoundsRecord{100.0, 50.0, 1280.0, 800.0}};
    desk->set_window_list({window(1139, 748)});
    _refresh_window_bounds(win);
    EXPECT_EQ(win.bounds, (BoundsRecord{100.0, 50.0, 1139.0, 748.0}));
    auto [x, y] = _screen_point_from_window_norm(win, 0.6145741878841089, 0.5347593582887701);
    EXPECT_EQ(x, 800.0);
    EXPECT_EQ(y, 450.0);
    desk->set_window_list({});
    _refresh_window_bounds(win);  // gone from the list: the old bounds stay
    EXPECT_EQ(win.bounds, (BoundsRecord{100.0, 50.0, 1139.0, 748.0}));
    desk->set_window_list({WindowEntry{WID, PID, {}, {}, {}, BoundsRecord{}}});
    _refresh_window_bounds(win);  // an empty record is not taken
    EXPECT_EQ(win.bounds, (BoundsRecord{100.0, 50.0, 1139.0, 748.0}));
}

TEST_F(Fixture, TemplateLargerThanTheFrameIsReportedOnce) {
    cv::Mat tall(749, 1139, CV_8UC1);
    cv::randu(tall, 0, 256);
    cv::imwrite((tree.path / "assets/templates/done.png").string(), tall);
    const cv::Mat small = wait(cv::Rect(0, 0, 1000, 700)).clone();
    serve([&](int n) -> std::optional<cv::Mat> { return n < 6 ? other : small; }, 15);
    EXPECT_EQ(run_fishing_bot(log), 0);
    const std::string s = out.str(),
                      line_748 = "[模板] done.png 为 1139×749，大于游戏画面 1139×748，无法匹配\n";
    EXPECT_EQ(s.find(line_748), s.rfind(line_748)) << s;
    ASSERT_NE(s.find(line_748), std::string::npos) << s;
    // wait.png and bite.png fit the later, smaller frame; done.png was said already.
    EXPECT_EQ(s.find("大于游戏画面 1000×700"), std::string::npos) << s;
}

TEST_F(Fixture, StartUpFailuresSendNothing) {
    std::ofstream(tree.path / "assets/templates/done.png") << "not an image";
    try {
        run_fishing_bot(log);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "无法读取模板: " + (tree.path / "assets/templates/done.png").string() +
                      "（不是 PNG、JPEG 或 BMP 图像）");
    }
    EXPECT_TRUE(desk->posted_snapshot().empty());
}

TEST_F(Fixture, WindowOfAnotherSizeIsReadAtTheTemplatesScaleAndSaidOnEachChange) {
    // Smooth frames, which survive being drawn larger; the wait template is cut from the reference one.
    cv::Mat small(47, 71, CV_8UC3), smooth;
    cv::RNG(5).fill(small, cv::RNG::UNIFORM, 0, 256);
    cv::resize(small, smooth, cv::Size(1139, 748), 0, 0, cv::INTER_CUBIC);
    cv::imwrite((tree.path / "assets/templates/wait.png").string(),
                gray(smooth(cv::Rect(380, 560, 360, 110))));
    cv::Mat larger;
    cv::resize(smooth, larger, cv::Size(1708, 1122), 0, 0, cv::INTER_LINEAR);  // the game kept 1708 x 1122
    const cv::Mat reference = other.clone(), narrow = other(cv::Rect(0, 0, 900, 600)).clone();
    auto after_cast = std::make_shared<int>(0);
    serve([&](int) -> std::optional<cv::Mat> {
        if (f_presses() == 0) return larger;
        const int n = ++*after_cast;
        if (n <= 5) return reference;
        if (n <= 10) return narrow;
        interrupt::request();
        return narrow;
    });
    EXPECT_EQ(run_fishing_bot(log), 0);
    const std::string s = out.str();
    const std::string lines[] = {
        "[窗口] 游戏窗口为 1708 x 1122，不是模板的 1139 x 748：每一帧按模板的比例读取\n",
        "[INFO] wait.png 的匹配结果: score=",
        "[窗口] 游戏窗口为 1139 x 748，每一帧按原样读取\n",
        "[窗口] 游戏窗口为 900 x 600，不是模板的 1139 x 748：每一帧按模板的比例读取\n",
    };
    size_t at = 0;
    for (const std::string& line : lines) {
        const size_t p = s.find(line, at);
        ASSERT_NE(p, std::string::npos) << line << "\n--- output:\n" << s;
        EXPECT_EQ(s.find(line, p + 1), std::string::npos) << "said once: " << line << "\n" << s;
        at = p + line.size();
    }
    EXPECT_EQ(f_presses(), 2) << "cast on the larger window's wait screen";
}

namespace {

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// Times of the posted events of one type on the system route, in order.
std::vector<double> times_of(const std::vector<PostedEvent>& posted, EventType type, int key = -1) {
    std::vector<double> t;
    for (const auto& p : posted)
        if (p.route == Route::System && p.event.type == type && (key < 0 || p.event.key_code == key))
            t.push_back(p.time);
    return t;
}

}  // namespace

// The scale is said once a second frame shows a template at it, and searched again, said, after 15 s in
// which nothing matched at it; found again, it is said again.
TEST_F(Fixture, TheInterfaceScaleIsSaidOnceFixedAndSearchedAgainAfterQuietTime) {
    auto cast_at = std::make_shared<double>(-1);
    serve([&](int) -> std::optional<cv::Mat> {
        if (f_presses() == 0) return wait;
        if (*cast_at < 0) *cast_at = desk->now();
        const double since = desk->now() - *cast_at;
        // The wait screen stays past the dwell (the scale is fixed on it), then the cast screen, which
        // matches nothing, then the wait screen again.
        if (since < 1.2) return wait;
        if (since < UI_SCALE_RESEARCH_SEC + 2.5) return other;
        // Until the wait screen is cast on again: the scale was fixed anew (a slow build takes longer).
        if (f_presses() >= 4 || since > UI_SCALE_RESEARCH_SEC + 120) interrupt::request();
        return wait;
    });
    EXPECT_EQ(run_fishing_bot(log), 0);
    const std::string s = out.str();
    const std::string fixed = "[画面] 游戏界面比例约为 100%，按此比例读取\n";
    const std::string again = "[画面] 按 100% 已 15.0 s 未见任何画面，重新搜索游戏界面比例\n";
    const auto first = s.find(fixed);
    ASSERT_NE(first, std::string::npos) << s;
    const auto research = s.find(again, first);
    ASSERT_NE(research, std::string::npos) << s;
    EXPECT_NE(s.find(fixed, research), std::string::npos) << s;
    EXPECT_EQ(occurrences(s, again), 1u) << s;
}

TEST_F(Fixture, AResultScreenThatStaysIsClickedAgainAtTheSamePointOfTheMovedWindow) {
    int battle_frames = 0;
    serve([&](int) -> std::optional<cv::Mat> {
        const int clicks = count(EventType::LeftMouseDown, Route::System);
        if (f_presses() == 0) return wait;
        if (f_presses() == 2) return bite;
        if (f_presses() == 4 && battle_frames < 3) return ++battle_frames, with_bar(other.clone(), 0);
        if (clicks == 2) desk->move_window(WID, 300, 100);  // the click went beside the window: it moved
        if (clicks < 4) return done;                        // the result screen stays after the first click
        if (f_presses() >= 6) interrupt::request();
        return wait;
    });
    EXPECT_EQ(run_fishing_bot(log), 0);
    const std::string s = out.str();
    EXPECT_NE(s.find("[键鼠] 左键 HID ×2 @ (800, 450) 窗口 1139×748\n"), std::string::npos) << s;
    EXPECT_NE(s.find("，再次点击（第 1 次重试）\n[键鼠] 左键 HID ×2 @ (1000, 500) 窗口 1139×748\n"),
              std::string::npos)
        << s;
    EXPECT_EQ(occurrences(s, "[重试]"), 1u) << s;
    EXPECT_NE(s.find("[汇总] 抛竿 2 次，提竿 1 次，完成博弈 1 次；重复点击 1 次，再按 F 0 次；"),
              std::string::npos)
        << s;
    const auto posted = desk->posted_snapshot();
    const auto downs = times_of(posted, EventType::LeftMouseDown),
               ups = times_of(posted, EventType::LeftMouseUp);
    ASSERT_EQ(downs.size(), 4u);
    // No burst while a result screen fades in: the repeat comes 2.5 s after the first click ended.
    EXPECT_GE(downs[2] - ups[1], CLICK_REPEAT_AFTER_SEC);
    EXPECT_LT(downs[2] - ups[1], 10.0);
    for (const auto& p : posted)
        if (p.event.type == EventType::LeftMouseDown && p.time > ups[1]) {
            EXPECT_EQ(p.event.location, (Point{1000.0, 500.0}));
        }
    EXPECT_EQ(desk->held_snapshot(), std::set<std::string>{});
}

// A window nobody draws into is captured once and read from that one frame: the cast, the dwell and the
// repeat of a cast that did not take all still come.
TEST_F(Fixture, AWindowThatDoesNotChangeIsCapturedOnceAndStillRead) {
    desk->window_change = WindowChange::Unchanged;
    int captures = 0;
    serve([&](int) -> std::optional<cv::Mat> {
        ++captures;
        return wait;
    });
    std::thread interrupter([&] {
        while (count(EventType::KeyUp, Route::System, KEY_F) < 4)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        interrupt::request();
    });
    EXPECT_EQ(run_fishing_bot(log), 0);
    interrupter.join();
    const std::string s = out.str();
    EXPECT_EQ(captures, 1) << s;
    EXPECT_NE(s.find("[阶段] 等待->开始\n[键鼠] F HID ×2（hold=0.12s）\n[重试] 等待画面仍在 (wait="),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("，再按 F（第 1 次重试）\n"), std::string::npos) << s;
    EXPECT_EQ(s.find("重画"), std::string::npos) << "the server reports drawing: nothing to say";
}

TEST_F(Fixture, WithoutDrawingReportsEveryFrameIsCapturedAndThatIsSaidOnce) {
    desk->window_change = WindowChange::Unsupported;
    serve([&](int) -> std::optional<cv::Mat> { return other; }, 30);
    EXPECT_EQ(run_fishing_bot(log), 0);
    EXPECT_EQ(occurrences(out.str(), "[窗口] 窗口服务器不报告窗口何时重画：每 8 ms 截取一帧\n"), 1u)
        << out.str();
}

TEST_F(Fixture, ACastThatDidNotTakeIsPressedAgain) {
    serve([&](int) -> std::optional<cv::Mat> {
        if (f_presses() < 4) return wait;  // the first cast was lost
        if (f_presses() == 4 && count(EventType::KeyUp, Route::System, KEY_F) == 4) interrupt::request();
        return other;
    });
    EXPECT_EQ(run_fishing_bot(log), 0);
    const std::string s = out.str();
    EXPECT_NE(s.find("[重试] 等待画面仍在 (wait="), std::string::npos) << s;
    EXPECT_NE(s.find("，再按 F（第 1 次重试）\n[键鼠] F HID ×2（hold=0.12s）\n"), std::string::npos) << s;
    EXPECT_NE(
        s.find("[汇总] 抛竿 1 次，提竿 0 次，完成博弈 0 次；重复点击 0 次，再按 F 1 次；抛竿到完成平均 -\n"),
        std::string::npos)
        << s;
    const auto posted = desk->posted_snapshot();
    const auto downs = times_of(posted, EventType::KeyDown, KEY_F),
               ups = times_of(posted, EventType::KeyUp, KEY_F);
    ASSERT_EQ(downs.size(), 4u);
    EXPECT_GE(downs[2] - ups[1], CAST_REPEAT_AFTER_SEC);
    EXPECT_LT(downs[2] - ups[1], 10.0);
}

// The window lies partly off a 1920-wide screen: (700, 400) of it is at (2200, 500).
FakeWindow partly_off_the_screen() {
    return FakeWindow{WindowEntry{WID, PID, std::string("Korvel"), std::string("Korvel"), 0,
                                  BoundsRecord{1500.0, 100.0, 1280.0, 800.0}},
                      true, 9};
}

TEST_F(Fixture, AClickPointOffTheScreenIsBroughtOnScreenByMovingTheWindow) {
    desk->window_table = {partly_off_the_screen()};
    serve([&](int) -> std::optional<cv::Mat> {
        if (f_presses() == 0) return wait;
        if (f_presses() == 2) return bite;
        if (count(EventType::LeftMouseUp, Route::System) >= 2) interrupt::request();
        return f_presses() == 4 ? done : other;
    });
    EXPECT_EQ(run_fishing_bot(log), 0);
    const std::string s = out.str();
    // Resized to 1139 x 748, then moved by as little as keeps the whole window on the screen: x 781.
    EXPECT_NE(
        s.find("[窗口] 结果画面的点击点 (2200, 500) 在屏幕 1920×1080 之外，已把游戏窗口移到 (781, 100)\n"
               "[键鼠] 左键 HID ×2 @ (1481, 500) 窗口 1139×748\n"),
        std::string::npos)
        << s;
    for (const auto& p : desk->posted_snapshot())
        if (p.event.type == EventType::LeftMouseDown) {
            EXPECT_LT(p.event.location.x, 1920.0);
        }
}

TEST_F(Fixture, AClickPointOffTheScreenIsNeverClickedAndSaidOnce) {
    desk->window_table = {partly_off_the_screen()};
    desk->window_table[0].position_error = AX_ERROR_CANNOT_COMPLETE;  // the window does not move
    int battle_frames = 0;
    serve([&](int) -> std::optional<cv::Mat> {
        if (f_presses() == 0) return wait;
        if (f_presses() == 2) return bite;
        if (battle_frames < 3) return ++battle_frames, with_bar(other.clone(), 0);
        // One look at the screen at the start (what of the window it shows), then one per click tried.
        auto calls = desk->calls;
        if (std::count(calls.begin(), calls.end(), "screen_bounds") >= 3) interrupt::request();
        return done;
    });
    EXPECT_EQ(run_fishing_bot(log), 0);
    const std::string s = out.str();
    const std::string why =
        "[窗口] 结果画面的点击点 (2200, 500) 在屏幕 1920×1080 "
        "之外，移动游戏窗口未成功，不点击；请把游戏窗口移回屏幕内\n";
    EXPECT_EQ(occurrences(s, why), 1u) << s;
    EXPECT_EQ(s.find("左键 HID"), std::string::npos) << s;
    EXPECT_EQ(s.find("[重试]"), std::string::npos) << "a repeat that does not click says nothing\n" << s;
    EXPECT_EQ(count(EventType::LeftMouseDown, Route::System), 0);
    EXPECT_EQ(count(EventType::MouseMoved, Route::System), 0);
}

TEST(OnScreenOrigin, TheWholeWindowWhereItFitsElseThePointAtTheMiddle) {
    struct Case {
        double start, length, expected;
    } cases[] = {
        {1500, 1280, 640},            // right of the screen: as little as keeps it all on
        {-300, 1280, 0},              // left of it
        {200, 1280, 200},             // on it already
        {0, 3000, 960 - 0.5 * 3000},  // larger than the screen: the point at the middle
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(_on_screen_origin(0, 1920, c.start, c.length, 0.5), c.expected);
}

TEST_F(Fixture, ClickPointRefusals) {
    const WindowInfo game{WID, PID, "Korvel", "Korvel", BoundsRecord{100.0, 50.0, 1139.0, 748.0}};
    const WindowEntry xterm{
        5, 99, std::string("XTerm"), std::string("xterm"), 0, BoundsRecord{700.0, 400.0, 200.0, 100.0}};
    struct Case {
        const char* name;
        std::vector<WindowEntry> list;  // front to back
        double x, y;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"clear", {window(1139, 748)}, 800, 450, std::nullopt},
        {"under_a_window_in_front", {xterm, window(1139, 748)}, 800, 450, "covered 5"},
        {"beside_the_window_in_front", {xterm, window(1139, 748)}, 699, 450, std::nullopt},
        {"a_window_behind_does_not_count", {window(1139, 748), xterm}, 800, 450, std::nullopt},
        {"last_pixel_of_the_screen", {window(1139, 748)}, 1919.9, 1079.9, std::nullopt},
        {"right_of_the_screen", {window(1139, 748)}, 1920, 500, "off-screen"},
        {"above_the_screen", {window(1139, 748)}, 800, -1, "off-screen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desk->set_window_list(c.list);
        const auto refusal = _click_point_refusal(game, c.x, c.y);
        EXPECT_EQ(refusal ? std::optional<std::string>(refusal->reason) : std::nullopt, c.reason);
    }
    desk->set_window_list({xterm, window(1139, 748)});
    EXPECT_EQ(_click_point_refusal(game, 800, 450)->text,
              "结果画面的点击点 (800, 450) 被窗口 'XTerm' 遮住，不点击");
}

TEST_F(Fixture, WhatOfTheWindowCannotBeSeenIsNamed) {
    const WindowInfo game{WID, PID, "Korvel", "Korvel", BoundsRecord{100.0, 50.0, 1139.0, 748.0}};
    const auto with = [](long long layer, BoundsRecord b) {
        return WindowEntry{5, 99, std::string("Panel"), std::string("panel"), layer, b};
    };
    struct Case {
        const char* name;
        BoundsRecord bounds;
        std::vector<WindowEntry> others;
        std::optional<std::string> notice;
    };
    const std::string under =
        "游戏窗口有一部分被 'Panel' 遮住：那里的画面读不到，请把游戏窗口完整地放在屏幕上";
    const Case cases[] = {
        {"all_of_it", {100.0, 50.0, 1139.0, 748.0}, {}, std::nullopt},
        {"off_the_right",
         {1000.0, 50.0, 1139.0, 748.0},
         {},
         "游戏窗口有一部分在屏幕 1920×1080 之外：那里的画面读不到，请把游戏窗口完整地放在屏幕上"},
        {"under_a_panel", {100.0, 50.0, 1139.0, 748.0}, {with(20, {0.0, 0.0, 1920.0, 60.0})}, under},
        {"a_panel_elsewhere", {100.0, 50.0, 1139.0, 748.0}, {with(20, {0.0, 1040.0, 1920.0, 40.0})}, {}},
        {"a_pop_up_comes_and_goes", {100.0, 50.0, 1139.0, 748.0}, {with(101, {0.0, 0.0, 1920.0, 60.0})}, {}},
        {"a_normal_window_in_front", {100.0, 50.0, 1139.0, 748.0}, {with(0, {0.0, 0.0, 1920.0, 60.0})}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<WindowEntry> list = c.others;
        list.push_back(WindowEntry{WID, PID, std::string("Korvel"), std::string("Korvel"), 0, c.bounds});
        desk->set_window_list(list);
        WindowInfo win = game;
        win.bounds = c.bounds;
        EXPECT_EQ(_window_view_notice(win), c.notice);
    }
}

// A guide that names the game in its title is watched when it is all there is, but never resized.
TEST_F(Fixture, AWindowOfAnotherProgramIsNotResized) {
    desk->window_table = {
        FakeWindow{WindowEntry{WID, PID, std::string("Notes"), std::string("Korvel fishing guide - Notes"), 0,
                               BoundsRecord{0.0, 0.0, 1500.0, 900.0}},
                   true, 9}};
    serve([&](int) -> std::optional<cv::Mat> {
        interrupt::request();
        return other;
    });
    EXPECT_EQ(run_fishing_bot(log), 0);
    const auto calls = desk->calls_snapshot();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.rfind("set_size", 0) == 0; }),
              0);
    EXPECT_NE(out.str().find("[窗口] 窗口 'Korvel fishing guide - Notes' 属于 'Notes'，只有标题含 'Korvel'："
                             "不是游戏本身的窗口，不改变它的大小\n"),
              std::string::npos)
        << out.str();
}

TEST_F(Fixture, AnErrorInTheLoopEndsWithTheExitLineAndTheSummary) {
    serve([&](int) -> std::optional<cv::Mat> {
        desk->window_table[0].raise_error = AX_ERROR_CANNOT_COMPLETE;  // the raise before the cast fails
        return wait;
    });
    EXPECT_THROW(run_fishing_bot(log), RuntimeError);
    const std::string s = out.str();
    EXPECT_NE(s.find("\n\n[退出] 出错，已停止.\n[汇总] 抛竿 0 次，提竿 0 次，完成博弈 0 次；重复点击 0 "
                     "次，再按 F 0 次；"
                     "抛竿到完成平均 -\n"),
              std::string::npos)
        << s;
    EXPECT_EQ(desk->held_snapshot(), std::set<std::string>{});
}
