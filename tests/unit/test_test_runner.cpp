#include "tovak_mac/test/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <thread>

#include "support/fake_desktop.hpp"
#include "support/process.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/util/interrupt.hpp"

using namespace tovak::test_cmd;

TEST(NormRegionToSlice, Cases) {
    struct Case {
        Region region;
        int width, height;
        PixelSlice slice;
    } cases[] = {
        {{0.0, 0.0, 1.0, 1.0}, 1139, 748, {0, 0, 1139, 748}},
        {{0.5, 0.0, 0.5, 1.0}, 999, 600, {499, 0, 500, 600}},  // floor and ceil of 499.5 differ
        {{1.0, 1.0, 0.0, 0.0}, 1000, 600, {0, 0, 1000, 600}},  // reversed corners
        {{0.3, 0.8, 0.1, 0.2}, 1000, 600, {100, 120, 300, 480}},
        {{-0.2, 0.0, 1.3, 1.0}, 1000, 600, {0, 0, 1000, 600}},  // clamped
    };
    for (const auto& c : cases) EXPECT_EQ(_norm_region_to_slice(c.region, c.width, c.height), c.slice);
}

TEST(NormRegionToSlice, EmptyRegionsFail) {
    try {
        _norm_region_to_slice({0.5, 0.0, 0.5, 1.0}, 1000, 600);
        FAIL();
    } catch (const tovak::InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(),
                     "归一化区域换算后无效或面积为 0: (0.5, 0.0, 0.5, 1.0) → 像素 [500, 0, 500, 600]，图尺寸 "
                     "1000x600");
    }
    EXPECT_THROW(_norm_region_to_slice({1.2, 0.0, 1.5, 1.0}, 1000, 600), tovak::InvalidArgumentError);
}

TEST(SliceToNormRegion, RoundsExactBinaryValueHalfToEven) {
    EXPECT_EQ(_slice_to_norm_region(1, 3, 16, 16, 16, 16), (Region{0.062, 0.188, 1.0, 1.0}));
    EXPECT_EQ(format_region(_slice_to_norm_region(71, 1, 1139, 1, 1139, 3)), "(0.062, 0.333, 1.0, 0.333)");
    EXPECT_EQ(format_region({0.062, 0.1, 1.0, 0.333}), "(0.062, 0.1, 1.0, 0.333)");
}

TEST(TestCommandLines, VerdictAndWindowSize) {
    EXPECT_EQ(_verdict_line("done.png", "done.png", {true, 1.0}),
              "截图 done.png 对模板 done.png: 通过（及格线 0.35，最佳匹配比例 100%）");
    EXPECT_EQ(_verdict_line("done2.png", "done.png", {false, 1.254}),
              "截图 done2.png 对模板 done.png: 未通过（及格线 0.35，最佳匹配比例 125%）");
    EXPECT_EQ(_verdict_line("x.png", "done.png", {false, std::nullopt}),
              "截图 x.png 对模板 done.png: 未通过（及格线 0.35）");
    EXPECT_EQ(_window_size_line(std::pair<long long, long long>{1139, 748}), "调整后的窗口尺寸: 1139 x 748");
    EXPECT_EQ(_window_size_line(std::pair<long long, long long>{1920, 1080}),
              "调整后的窗口尺寸: 1920 x 1080（请求的 1139 x 748 未生效）");
    EXPECT_EQ(_window_size_line(std::nullopt), "调整后的窗口尺寸: 未知（窗口已不在屏幕上）");
}

namespace {

// The fake desktop, optionally as a tiling window manager that takes the resize request and keeps the window
// at the tile's size. It tells when the hotkey listener, which the command starts once per process, is done
// with it, so that it is not destroyed under that thread.
struct TestDesktop : tovak::testing::FakeDesktop {
    explicit TestDesktop(bool tiling) : tiling_(tiling) {}
    int set_size(tovak::platform::AxWindow handle, double width, double height) override {
        if (!tiling_) return FakeDesktop::set_size(handle, width, height);
        record("set_size " + std::to_string(handle));
        return tovak::platform::AX_SUCCESS;
    }
    bool run_key_down_tap(const std::function<void(const tovak::platform::KeyDown&)>& callback) override {
        const bool ran = FakeDesktop::run_key_down_tap(callback);
        tap_ended.store(true);  // the listener's last touch of this object
        return ran;
    }
    std::atomic<bool> tap_ended{false};

  private:
    const bool tiling_;
};

}  // namespace

// The whole command against the fake desktop: a verdict after each check line, status 0 whatever they say,
// and the size the window really has after the resize.
TEST(ExecuteTest, SaysWhatItFound) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        bool noise_first;  // the first screenshot replaced by noise: its check fails
        bool tiling;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"both pass, resized",
         false,
         false,
         {"截图 done.png 对模板 done.png: 通过（及格线 0.35，最佳匹配比例 100%）",
          "截图 done2.png 对模板 done.png: 通过（及格线 0.35，最佳匹配比例 100%）",
          "调整后的窗口尺寸: 1139 x 748"}},
        // Noise matches best at some scale or other: only that the line names one.
        {"first fails, resize refused",
         true,
         true,
         {"截图 done.png 对模板 done.png: 未通过（及格线 0.35，最佳匹配比例 ",
          "截图 done2.png 对模板 done.png: 通过（及格线 0.35，最佳匹配比例 100%）",
          "调整后的窗口尺寸: 1920 x 1080（请求的 1139 x 748 未生效）"}},
    };
    tovak::interrupt::mark_main_thread();
    const fs::path old_cwd = fs::current_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tovak::testing::TempDir tree;
        fs::create_directories(tree.path / "assets/templates");
        fs::create_directories(tree.path / "assets/bg");
        const fs::path assets = fs::path(TOVAK_SOURCE_DIR) / "assets";
        fs::copy_file(assets / "templates/done.png", tree.path / "assets/templates/done.png");
        fs::copy_file(assets / "bg/done.png", tree.path / "assets/bg/done.png");
        fs::copy_file(assets / "bg/done2.png", tree.path / "assets/bg/done2.png");
        if (c.noise_first) {
            cv::Mat noise(748, 1139, CV_8UC3);
            cv::randu(noise, 0, 255);
            cv::imwrite((tree.path / "assets/bg/done.png").string(), noise);
        }
        auto desk = std::make_shared<TestDesktop>(c.tiling);
        desk->window_table = {tovak::testing::FakeWindow{
            tovak::platform::WindowEntry{77, 4242, std::string("Korvel"), std::string("Korvel"), 0,
                                         tovak::platform::BoundsRecord{0.0, 0.0, 1920.0, 1080.0}},
            true, 9}};
        desk->running_apps = {4242};
        tovak::platform::install_desktop(desk);
        fs::current_path(tree.path);
        ::testing::internal::CaptureStdout();
        const int status = execute_test();
        const std::string out = ::testing::internal::GetCapturedStdout();
        fs::current_path(old_cwd);
        // The first run starts the listener on this desktop.
        for (int i = 0; &c == &cases[0] && i < 1000 && !desk->tap_ended.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tovak::platform::install_desktop(nullptr);
        EXPECT_EQ(status, 0);
        // Each verdict right after its check's line, the size last.
        std::vector<std::string> got;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) got.push_back(line);
        ASSERT_EQ(got.size(), 5u) << out;
        EXPECT_NE(got[0].find("[INFO] done.png 的匹配结果: score="), std::string::npos) << out;
        EXPECT_EQ(got[1].rfind("[INFO] " + c.lines[0], 0), 0u) << got[1];
        if (!c.noise_first) {
            EXPECT_EQ(got[1], "[INFO] " + c.lines[0]);
        }
        EXPECT_NE(got[2].find("[INFO] done.png 的匹配结果: score="), std::string::npos) << out;
        EXPECT_EQ(got[3], "[INFO] " + c.lines[1]);
        EXPECT_EQ(got[4], "[INFO] " + c.lines[2]);
    }
}
