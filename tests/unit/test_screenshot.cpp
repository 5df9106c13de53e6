// The Ctrl+P worker against the fake desktop.
#include "tovak_mac/hotkeys/screenshot.hpp"

#include <gtest/gtest.h>

#include "unit/hotkey_support/hotkey_test_support.hpp"

using namespace tovak;
using namespace tovak::hotkey_test;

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
