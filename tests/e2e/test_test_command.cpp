// The built `tovak-mac test` in temporary project trees, and against the practice game.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "support/process.hpp"

namespace fs = std::filesystem;
using tovak::testing::run_program;
using tovak::testing::RunOptions;
using tovak::testing::TempDir;

namespace {
// Runs the program's `test` command as a child process and judges it from exit status, stdout and
// stderr alone. Five tests call make_tree for a throwaway project, spoil or leave out one
// screenshot, and run the copied program with that project as working directory. The last one
// instead starts the practice game in a forked child, runs the built program from the source tree,
// and compares what the program reports with the game's own event log.
const std::string BIN = TOVAK_BINARY_DIR "/src/tovak-mac";
const fs::path ASSETS = TOVAK_SOURCE_DIR "/assets";

// A project tree with its own copy of the program (so that the lookup never reaches this checkout's
// assets through the program's ancestors), the shipped template and the chosen screenshots.
std::string make_tree(const fs::path& root, bool with_done2) {
    fs::create_directories(root / "bin");
    fs::copy_file(BIN, root / "bin/tovak-mac");
    fs::create_directories(root / "assets/templates");
    fs::create_directories(root / "assets/bg");
    // copy_file throws when the target already exists, so `root` has to be a fresh directory for
    // each call.
    fs::copy_file(ASSETS / "templates/done.png", root / "assets/templates/done.png");
    fs::copy_file(ASSETS / "bg/done.png", root / "assets/bg/done.png");
    if (with_done2) fs::copy_file(ASSETS / "bg/done2.png", root / "assets/bg/done2.png");
    return (root / "bin/tovak-mac").string();
}

// Moves on by one character after a hit, so overlapping matches count too: "aa" in "aaa" gives 2.
size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}
}  // namespace

TEST(TestCommand, BothChecksLogThenNoWindow) {
    TempDir t;
    std::string bin = make_tree(t.path, true);
    // First screenshot replaced by plain noise: its check fails the threshold, the second still runs.
    cv::Mat noise(748, 1139, CV_8UC3);
    // Mat takes rows first, so this is a picture 1139 wide and 748 high. The upper bound of randu
    // is exclusive, giving values 0 to 254.
    cv::randu(noise, 0, 255);
    cv::imwrite((t.path / "assets/bg/done.png").string(), noise);
    auto r = run_program({bin, "test"}, RunOptions{t.path, {}, 60});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Both result lines carry the template's name, done.png, even the one for screenshot
    // done2.png, hence 2 and not 1.
    EXPECT_EQ(count(r.out, "[INFO] done.png 的匹配结果: score="), 2u) << r.out;
    // Status 1 comes from the window lookup after both checks, so no Korvel window may be open on
    // the display during this test.
    EXPECT_NE(r.err.find("找不到包含 'Korvel' 的窗口"), std::string::npos) << r.err;
}

TEST(TestCommand, MissingSecondScreenshotEndsAfterFirstLine) {
    TempDir t;
    std::string bin = make_tree(t.path, false);
    auto r = run_program({bin, "test"}, RunOptions{t.path, {}, 60});
    EXPECT_EQ(r.status, 1);
    // One result line shows that the first check finishes before the absence of the second file is
    // noticed.
    EXPECT_EQ(count(r.out, "的匹配结果"), 1u) << r.out;
    EXPECT_NE(r.err.find("缺少文件: assets/bg/done2.png"), std::string::npos) << r.err;
}

TEST(TestCommand, UndecodableScreenshotFailsBeforeItsLine) {
    TempDir t;
    std::string bin = make_tree(t.path, true);
    // The temporary stream truncates the copied file and closes at the end of the statement, so
    // the text is on disk before the program starts.
    std::ofstream(t.path / "assets/bg/done2.png") << "not a png";
    auto r = run_program({bin, "test"}, RunOptions{t.path, {}, 60});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count(r.out, "的匹配结果"), 1u) << r.out;
    EXPECT_NE(r.err.find("无法读取截图"), std::string::npos) << r.err;
}

TEST(TestCommand, CutScreenshotIsNamedWithTheReasonAndNoLibrarySpeaks) {
    TempDir t;
    std::string bin = make_tree(t.path, true);
    const fs::path shot = t.path / "assets/bg/done2.png";
    const auto size = fs::file_size(shot);
    // Half the file keeps the PNG signature and header, so decoding starts and then runs out of
    // data, unlike the plain text in the test above.
    fs::resize_file(shot, size / 2);
    auto r = run_program({bin, "test"}, RunOptions{t.path, {}, 60});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("无法读取截图: " + shot.string() + "（PNG 数据不完整或已损坏）"), std::string::npos)
        << r.err;
    // libpng prints its own messages to stderr by default; both streams are searched so that the
    // program's line is the sole report.
    EXPECT_EQ(r.err.find("libpng"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("libpng"), std::string::npos) << r.out;
}

TEST(TestCommand, TemplateLargerThanScreenshot) {
    TempDir t;
    std::string bin = make_tree(t.path, true);
    cv::imwrite((t.path / "assets/bg/done.png").string(), cv::Mat(20, 20, CV_8UC3, cv::Scalar(9, 9, 9)));
    auto r = run_program({bin, "test"}, RunOptions{t.path, {}, 60});
    EXPECT_NE(r.out.find("[INFO] done.png 的匹配结果: score=0, loc=<none>\n"), std::string::npos) << r.out;
}

TEST(TestCommand, AgainstThePracticeGame) {
    const std::string game = TOVAK_BINARY_DIR "/sim/Applications/Korvel.app/Contents/MacOS/Korvel";
    TempDir t;
    fs::path events = t.path / "events.jsonl";
    // Should exec fail, the child leaves through _exit, which skips the exit handlers and stdio
    // buffers it inherited from the test process.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(game.c_str(), game.c_str(), "--mode", "fishing", "--seed", "3", "--events", events.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The command ends with status 1 when it finds no window, so the game gets time to open one.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto r = run_program({BIN, "test"}, RunOptions{TOVAK_SOURCE_DIR, {}, 60});
    ::kill(pid, SIGTERM);
    // Reaping the game here means it has ended before its event log is read below.
    int st;
    ::waitpid(pid, &st, 0);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Both shipped screenshots pass the 0.35 mark.
    for (size_t p = r.out.find("score="); p != std::string::npos; p = r.out.find("score=", p + 1))
        EXPECT_GE(std::atoi(r.out.c_str() + p + 6), 35) << r.out;
    // The score loop above would pass without a single "score=" in the output; this count rules
    // that out.
    EXPECT_EQ(count(r.out, "的匹配结果"), 2u);
    // A verdict after each check, and the size the window really has after the resize.
    for (const char* shot : {"done.png", "done2.png"})
        EXPECT_NE(r.out.find(std::string("[INFO] 截图 ") + shot +
                             " 对模板 done.png: 通过（及格线 0.35，最佳匹配比例 100%）\n"),
                  std::string::npos)
            << r.out;
    EXPECT_NE(r.out.find("[INFO] 调整后的窗口尺寸: 1139 x 748\n"), std::string::npos) << r.out;
    std::ifstream in(events);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(all.find("1139"), std::string::npos) << "the game saw no resize to 1139 x 748: " << all;
}
