// The debounced interrupt and the global hotkeys end to end: a runner loop stub on the real X11 desktop,
// hotkeys typed through XTest while another window has the focus, the stand-in audio helper, real files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mount.h>

#include <fstream>
#include <functional>
#include <optional>

#include <opencv2/imgcodecs.hpp>

#include "hotkey_support/harness.hpp"
#include "hotkey_support/pattern.hpp"

using namespace tovak;
using namespace tovak::testing;
namespace fs = std::filesystem;

namespace {

// HOTKEY_SUPPORT_DIR has to expand to a string literal, because the path is formed by joining two
// adjacent literals at compile time.
const std::string STUB = HOTKEY_SUPPORT_DIR "/hotkey_runner_stub";
const std::string STANDIN = HOTKEY_SUPPORT_DIR "/hotkey_standin_tap";

// rfind with start position 0 can match only at the very beginning, so this is a prefix test that
// doesn't scan the rest of the line. An empty prefix matches everything, and a prefix longer than
// s matches nothing.
bool starts_with(const std::string& s, const std::string& prefix) {
    return s.rfind(prefix, 0) == 0;
}

// A project tree of its own: bin/ holds a copy of the stub (so the helper is looked up from there), and
// optionally scripts/audio_process_tap and assets/.
struct Project {
    TempDir dir;
    // Without the helper the scripts directory is not made at all, so a test can put a different
    // program there itself. The filesystem calls throw on failure, which ends the test before a
    // stub is started in a half-built tree.
    Project(bool helper, bool assets) {
        fs::create_directories(dir.path / "bin");
        fs::copy_file(STUB, dir.path / "bin" / "hotkey_runner_stub");
        if (helper) {
            fs::create_directories(dir.path / "scripts");
            fs::copy_file(STANDIN, dir.path / "scripts" / "audio_process_tap");
        }
        // Of the two output directories just assets/bg is made. assets/sounds stays absent, so a
        // recording saved there shows that the program creates it, and a test can put something
        // unusable in its place.
        if (assets) fs::create_directories(dir.path / "assets" / "bg");
    }
    fs::path log() const { return dir.path / "standin.log"; }
};

// The stub, started in the project's directory.
// Its user data directory is the project's data/, never the real user's.
std::unique_ptr<Spawned> start_stub(const Project& p, const std::string& mode,
                                    const std::string& standin_mode = "five",
                                    const std::vector<std::string>& env = {}) {
    // The shell takes the argument after the script as $0, here the project directory, and the
    // rest as "$@". These are NAME=value pairs, then the stub and its mode, which is the order env
    // expects. Both the shell and env replace themselves through exec, so the process keeps its
    // pid and a SIGINT sent to that pid reaches the stub and not a wrapper.
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "cd \"$0\" && exec env \"$@\"",
                                     p.dir.path.string(),
                                     "TOVAK_STANDIN_MODE=" + standin_mode,
                                     "TOVAK_STANDIN_LOG=" + p.log().string(),
                                     "XDG_DATA_HOME=" + (p.dir.path / "data").string()};
    // Extra settings go in before the stub's path, because env takes the first argument without an
    // equals sign as the command to run. Since they follow the defaults, a repeated name overrides
    // the earlier value.
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back((p.dir.path / "bin" / "hotkey_runner_stub").string());
    argv.push_back(mode);
    return std::make_unique<Spawned>(argv);
}

// The listener comes up asynchronously: Ctrl+E without a recording answers once it listens. Returns the index
// after which later answers are to be looked for.
const std::string PROBE_ANSWER = "[tovak-hotkey] Ctrl+E: 当前没有在录音";

// Sends up to 20 probes and gives each 2 seconds, so a stub that doesn't answer costs about 40
// seconds. Running out of probes is not reported: the function still returns the current line
// count, and the caller's next wait for an answer is what fails. The window that holds the focus
// receives the probe keys as well.
std::size_t wait_until_listening(Spawned& stub) {
    for (int i = 0; i < 20; ++i) {
        type_keys("ctrl+e");
        if (stub.out.wait_for_line(PROBE_ANSWER, 0, 2.0)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // late answers to earlier probes, debounce
    return stub.out.size();
}

// The lines after `from`, answers to late probes left out.
std::vector<std::string> lines_after(Spawned& stub, std::size_t from) {
    std::vector<std::string> out;
    // The lines are copied once, so output arriving during the loop changes neither its bound nor
    // its result. A `from` equal to the line count gives an empty list. The filter also hides a
    // real answer to Ctrl+E with no recording, so tests that expect that answer wait for it
    // directly.
    auto all = stub.out.lines();
    for (std::size_t i = from; i < all.size(); ++i)
        if (all[i] != PROBE_ANSWER) out.push_back(all[i]);
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p);
    return {std::istreambuf_iterator<char>(f), {}};
}

// One desktop serves the whole suite, while each test gets a new focus window. The desktop has to
// be in use before a window or stub is started, and it outlives them because it is deleted after
// the last test.
class Hotkeys : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        desktop = new PrivateDesktop();
        desktop->use();
    }
    static void TearDownTestSuite() {
        delete desktop;
        desktop = nullptr;
    }
    void SetUp() override {
        focus = std::make_unique<TestWindow>("hotkey-focus", 320, 200, true);
        focus->focus();
    }
    // A plain pointer, deleted in TearDownTestSuite, so the desktop ends at a known moment and not
    // during the destruction of static objects at exit.
    static PrivateDesktop* desktop;
    std::unique_ptr<TestWindow> focus;
};
PrivateDesktop* Hotkeys::desktop = nullptr;

}  // namespace

// ---- the debounced interrupt ----

TEST_F(Hotkeys, TwoSigintsWithinATenthGiveOneRequestAndTheSleepEndsAtOnce) {
    Project project(false, false);
    auto stub = start_stub(project, "count");
    // SIGINT ends a process by default, so the signal may be sent only after the stub has said it
    // is ready to receive it.
    ASSERT_TRUE(stub->err.wait_for_line("ready"));
    auto t0 = std::chrono::steady_clock::now();
    ::kill(stub->proc->pid(), SIGINT);
    // 50 ms is well inside the 0.22 s debounce window, so the second signal must be dropped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(stub->proc->pid(), SIGINT);
    ASSERT_TRUE(stub->out.wait_for_line("interrupt 1"));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
              5.0);  // not 3600 s
    // Gives a wrongly accepted second signal time to print its line. It also puts the third signal
    // at least 550 ms after the first, outside the debounce window.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(stub->out.lines(), std::vector<std::string>{"interrupt 1"});

    ::kill(stub->proc->pid(), SIGINT);  // well past 0.22 s: accepted again
    EXPECT_TRUE(stub->out.wait_for_line("interrupt 2"));
}

TEST_F(Hotkeys, ARequestOutsideAnyHandlerEndsTheProgramWithStatusOne) {
    Project project(false, false);
    auto stub = start_stub(project, "unhandled");
    ASSERT_TRUE(stub->err.wait_for_line("ready"));
    ::kill(stub->proc->pid(), SIGINT);
    // Waiting for the end comes before reading the exit status, which has no meaning while the
    // process still runs.
    ASSERT_TRUE(stub->proc->wait_for(15.0));
    EXPECT_EQ(stub->proc->exit_status(), 1);
    EXPECT_TRUE(stub->err.wait_for_line("InterruptRequest"));
}

TEST_F(Hotkeys, CtrlCTypedIntoAnotherWindowStopsTheRunner) {
    Project project(false, false);
    auto stub = start_stub(project, "runner");
    // The returned index is not needed, but the wait is: a Ctrl+C typed before the listener is up
    // would reach the focused window and leave the runner going.
    wait_until_listening(*stub);
    ASSERT_TRUE(type_keys("ctrl+c"));
    ASSERT_TRUE(stub->out.wait_for_line("[stub] 已停止"));
    ASSERT_TRUE(stub->proc->wait_for(15.0));
    EXPECT_EQ(stub->proc->exit_status(), 0);
    // The focused window got the keystroke too (C is X key code 54, Control is state bit 4).
    EXPECT_TRUE(focus->app.out.wait_for_line("key 54 4"));
}

// ---- Ctrl+P ----

TEST_F(Hotkeys, CtrlPSavesTheGameWindowPixelForPixelAndPAloneDoesNothing) {
    Project project(false, true);
    TestWindow game("Korvel", 1100, 700);
    // Creating the game window may change the focus, so it is handed back. The hotkeys are then
    // typed into a window that belongs to neither the game nor the stub.
    focus->focus();
    auto stub = start_stub(project, "count");
    std::size_t from = wait_until_listening(*stub);

    const fs::path bg = project.dir.path / "assets" / "bg";
    std::vector<fs::path> saved;
    for (const std::string combo : {"ctrl+p", "ctrl+shift+p"}) {
        ASSERT_TRUE(type_keys(combo));
        auto line = stub->out.wait_for(
            [](const std::string& l) { return starts_with(l, "[tovak-hotkey] Ctrl+P: "); }, from);
        ASSERT_TRUE(line) << combo;
        // Moves past the answer just read, so the second combination can't be satisfied by the
        // first one's line. With an answer at index 5, the next search starts at 6.
        from = line->first + 1;
        const std::string prefix = "[tovak-hotkey] Ctrl+P: 已保存 " + bg.string() + "/";
        ASSERT_TRUE(starts_with(line->second, prefix)) << line->second;
        // size() and substr both count bytes, so the multi-byte characters in the message are cut
        // off whole and the path is left.
        fs::path file = line->second.substr(std::string("[tovak-hotkey] Ctrl+P: 已保存 ").size());
        EXPECT_EQ(file.extension(), ".png");
        EXPECT_EQ(file.stem().string().size(), 13u);
        saved.push_back(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the hotkey debounce
    }
    for (const auto& file : saved) {
        // IMREAD_UNCHANGED keeps the channels and depth stored in the file. The default mode would
        // convert to 8-bit BGR and make the type check below pass for an image with alpha too.
        cv::Mat png = cv::imread(file.string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(png.type(), CV_8UC3) << file;
        ASSERT_EQ(png.cols, 1100);
        ASSERT_EQ(png.rows, 700);
        int mismatches = 0;
        for (int y = 0; y < png.rows; ++y)
            for (int x = 0; x < png.cols; ++x) {
                // OpenCV stores pixels as blue, green, red, so px[0] is compared with b and px[2]
                // with r. The comparison yields 0 or 1, which makes the sum a count of wrong
                // pixels, not of wrong channels.
                auto px = png.at<cv::Vec3b>(y, x);
                auto want = window_pattern(x, y);
                mismatches += px[0] != want.b || px[1] != want.g || px[2] != want.r;
            }
        EXPECT_EQ(mismatches, 0) << file;
    }

    ASSERT_TRUE(type_keys("p"));
    EXPECT_TRUE(focus->app.out.wait_for_line("key 33 0"));  // the focused window got it
    // Silence can't be waited for, so a fixed pause gives an unwanted answer time to appear before
    // the output is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(lines_after(*stub, from), std::vector<std::string>{});  // and the stub said nothing
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(bg)) files += e.path().extension() == ".png";
    // One file for each combination and none for the plain P. It also shows that the two
    // screenshots got different names.
    EXPECT_EQ(files, 2u);
}

// A small tmpfs over a directory for the life of the object: a read-only or a full disk under a program.
struct TmpfsMount {
    fs::path where;
    bool ok;
    TmpfsMount(const fs::path& dir, const std::string& options)
        : where(dir), ok(::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {}
    ~TmpfsMount() {
        // The lazy unmount detaches the directory even if something still has a file open there.
        // It is skipped when the mount failed, since there is then nothing of ours to remove.
        if (ok) ::umount2(where.c_str(), MNT_DETACH);
    }
};

TEST_F(Hotkeys, CtrlPIntoAReadOnlyOrFullBgSavesIntoTheUserDataDirectoryAndTheProgramGoesOn) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full" : "read-only");
        Project project(false, true);
        const fs::path bg = project.dir.path / "assets" / "bg";
        // Declared after the project and before the window and the stub. Destruction runs in
        // reverse, so the stub goes first, then the mount, and last the directory tree that
        // contains the mount point.
        TmpfsMount disk(bg, full ? "size=16k" : "size=1m");
        if (!disk.ok) GTEST_SKIP() << "mounting a tmpfs needs root";
        if (full) {
            std::ofstream fill(bg / "fill", std::ios::binary);
            const std::string block(4096, 'x');
            // 64 blocks of 4096 bytes make 256 KiB, far more than the 16 KiB mount holds. The
            // stream fails on the way, and the loop stops there with the disk full.
            for (int i = 0; i < 64 && fill; ++i) fill.write(block.data(), block.size());
        } else {
            // A read-only file system refuses writes from root as well, which directory
            // permissions would not do. Root is needed for the mount, so permissions could not
            // stand in for it.
            ASSERT_EQ(::mount(nullptr, bg.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        }
        TestWindow game("Korvel", 1100, 700);
        focus->focus();
        auto stub = start_stub(project, "count");
        std::size_t from = wait_until_listening(*stub);

        ASSERT_TRUE(type_keys("ctrl+p"));
        // The screenshot is not lost: it goes to the user's data directory, with the reason said first.
        const std::string why = "[tovak-hotkey] Ctrl+P: assets/bg 不可用（无法写入 " + bg.string() + "/";
        const std::string saved =
            "[tovak-hotkey] Ctrl+P: 已保存 " + (project.dir.path / "data/tovak-mac/assets/bg/").string();
        auto line = stub->out.wait_for([&](const std::string& l) { return starts_with(l, saved); }, from);
        ASSERT_TRUE(line) << ::testing::PrintToString(stub->out.lines());
        EXPECT_TRUE(starts_with(stub->out.lines()[line->first - 1], why))
            << ::testing::PrintToString(stub->out.lines());
        const fs::path png = line->second.substr(std::string("[tovak-hotkey] Ctrl+P: 已保存 ").size());
        // imread returns an empty image on failure instead of throwing, so this shows that the
        // file exists and decodes.
        EXPECT_FALSE(cv::imread(png.string()).empty()) << png;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the hotkey debounce
        ASSERT_TRUE(type_keys("ctrl+e"));
        EXPECT_TRUE(stub->out.wait_for_line("[tovak-hotkey] Ctrl+E: 当前没有在录音", line->first + 1));
        // A zero timeout just polls: true would mean the process has already ended.
        EXPECT_FALSE(stub->proc->wait_for(0.0)) << "the program ended";
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(bg))
            if (e.path().filename() != "fill") left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{});  // no partial file stays behind
    }
}

// ---- Ctrl+F / Ctrl+E ----

TEST_F(Hotkeys, CtrlFThenCtrlERecordsExactlyTheConvertedSamples) {
    Project project(true, true);
    TestWindow game("Korvel", 1100, 700);
    focus->focus();
    auto stub = start_stub(project, "count");
    std::size_t from = wait_until_listening(*stub);

    ASSERT_TRUE(type_keys("ctrl+f"));
    // The pid is that of the process that owns the game window, so an exact match shows that the
    // program found the right process through the window.
    const std::string started =
        "[tovak-hotkey] Ctrl+F: 开始录制游戏进程音频 (pid=" + std::to_string(game.app.proc->pid()) + ")";
    auto line = stub->out.wait_for_line(started, from);
    ASSERT_TRUE(line);
    // Waits out the debounce, so the second Ctrl+F is answered because a recording is running and
    // is not dropped as a repeat.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(type_keys("ctrl+f"));  // a second start while recording
    line = stub->out.wait_for_line("[tovak-hotkey] Ctrl+F: 已在录音，请先 Ctrl+E 结束", line->first + 1);
    ASSERT_TRUE(line);

    ASSERT_TRUE(type_keys("ctrl+e"));
    const std::string saved_prefix =
        "[tovak-hotkey] Ctrl+E: 已保存 " + (project.dir.path / "assets" / "sounds").string() + "/";
    // Accepts whichever Ctrl+E answer comes first and checks its text afterwards. A failure
    // message then shows up in the assertion at once, not as a timeout without a reason.
    line = stub->out.wait_for([&](const std::string& l) { return starts_with(l, "[tovak-hotkey] Ctrl+E: "); },
                              line->first + 1);
    ASSERT_TRUE(line);
    ASSERT_TRUE(starts_with(line->second, saved_prefix)) << line->second;
    fs::path wav = line->second.substr(std::string("[tovak-hotkey] Ctrl+E: 已保存 ").size());
    EXPECT_EQ(wav.extension(), ".wav");

    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.samplerate, 48000);
    std::vector<short> samples(16);
    // The buffer has room for 16 samples and shrinks to the number read. Surplus samples would
    // therefore make the comparison with the five expected ones fail too.
    samples.resize(static_cast<std::size_t>(sf_read_short(f, samples.data(), 16)));
    sf_close(f);
    EXPECT_EQ(samples, (std::vector<short>{32767, -32767, 16383, -16383, 32766}));
    // A 44-byte WAV header plus five 16-bit mono samples, 5 × 2 = 10 bytes, so the file holds no
    // additional chunks.
    EXPECT_EQ(fs::file_size(wav), 44u + 10u);
    // One helper started as "stream <pid>", one (the first) asked to end.
    EXPECT_EQ(read_file(project.log()), "stream " + std::to_string(game.app.proc->pid()) + "\nSIGTERM\n");

    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(type_keys("ctrl+e"));
    EXPECT_TRUE(stub->out.wait_for_line("[tovak-hotkey] Ctrl+E: 当前没有在录音", line->first + 1));
}

TEST_F(Hotkeys, EachFailurePrintsItsLine) {
    // Each case builds its own project, window and stub, so nothing carries over from one failure
    // to the next. In an answer, "@" stands for the project directory, whose path is known only
    // once the case runs.
    struct Case {
        std::string name;
        bool helper, assets, window;
        std::string standin_mode;
        // keys typed in order, each waiting for its answer (an answer ending in "*" is a prefix)
        std::vector<std::pair<std::string, std::string>> steps;
    };
    const std::string F = "[tovak-hotkey] Ctrl+F: ", E = "[tovak-hotkey] Ctrl+E: ",
                      P = "[tovak-hotkey] Ctrl+P: ";
    const std::vector<Case> cases = {
        {"three bytes",
         true,
         true,
         true,
         "three_bytes",
         {{"ctrl+f", F + "开始录制游戏进程音频 (pid=*"}, {"ctrl+e", E + "无有效音频数据"}}},
        {"no helper", false, true, true, "five", {{"ctrl+f", F + "未找到可执行 scripts/audio_process_tap"}}},
        {"no game window",
         true,
         true,
         false,
         "five",
         {{"ctrl+f", F + "找不到包含 'Korvel' 的窗口"}, {"ctrl+p", P + "找不到包含 'Korvel' 的窗口"}}},
        {"no assets",
         true,
         false,
         true,
         "five",
         {{"ctrl+p", P + "已保存 @/data/tovak-mac/assets/bg/*"},
          {"ctrl+f", F + "开始录制游戏进程音频 (pid=*"},
          {"ctrl+e", E + "已保存 @/data/tovak-mac/assets/sounds/*"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Project project(c.helper, c.assets);
        std::unique_ptr<TestWindow> game;
        // Stays null in the case without a game window, which is the condition that case tests.
        if (c.window) game = std::make_unique<TestWindow>("Korvel", 1100, 700);
        focus->focus();
        auto stub = start_stub(project, "count", c.standin_mode);
        std::size_t from = wait_until_listening(*stub);
        // The pair is copied, so the edits to answer below leave the constant table untouched.
        for (auto [combo, answer] : c.steps) {
            if (auto at = answer.find('@'); at != std::string::npos)
                answer.replace(at, 1, project.dir.path.string());
            // For "… (pid=*" the star is removed and the comparison uses the text up to "(pid=",
            // because the number differs from run to run. back() requires a non-empty answer,
            // which each step provides.
            bool prefix = answer.back() == '*';
            if (prefix) answer.pop_back();
            ASSERT_TRUE(type_keys(combo));
            auto line = stub->out.wait_for(
                [&](const std::string& l) { return prefix ? starts_with(l, answer) : l == answer; }, from);
            ASSERT_TRUE(line) << combo << " -> " << answer
                              << "\ngot: " << ::testing::PrintToString(stub->out.lines());
            // Lines before the matching one are passed over without a check, so an explanatory
            // line printed ahead of the answer doesn't disturb the step. Lines after the last
            // answer are checked below and must not exist.
            from = line->first + 1;
        }
        EXPECT_EQ(lines_after(*stub, from), std::vector<std::string>{})
            << ::testing::PrintToString(stub->out.lines());
    }
}

// Nothing recorded is lost when assets/sounds cannot take it: it goes to the user's data directory.
TEST_F(Hotkeys, CtrlESavesIntoTheUserDataDirectoryWhenAssetsSoundsIsUnusable) {
    struct Case {
        // More than a label: the text "read-only" in it decides below whether a tmpfs is mounted,
        // so renaming that case would change what it tests.
        const char* name;
        std::function<void(const fs::path&)> spoil;  // given the project directory
    };
    // Each entry blocks the directory differently. A dangling link looks absent when it is
    // followed, yet creating a directory under that name fails because the name is taken. The
    // read-only entry merely makes the mount point, and the loop does the mounting.
    const std::vector<Case> cases = {
        {"assets/sounds is a file", [](const fs::path& d) { std::ofstream(d / "assets/sounds") << "x"; }},
        {"assets/sounds is a dangling link",
         [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "assets/sounds"); }},
        {"no assets anywhere", [](const fs::path& d) { fs::remove_all(d / "assets"); }},
        {"assets/sounds on a read-only file system",
         [](const fs::path& d) { fs::create_directories(d / "assets/sounds"); }},
    };
    const std::string E = "[tovak-hotkey] Ctrl+E: ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Project project(true, true);
        c.spoil(project.dir.path);
        // Read-only for root as well: a file system mounted so.
        std::optional<TmpfsMount> disk;
        if (std::string(c.name).find("read-only") != std::string::npos) {
            const fs::path sounds = project.dir.path / "assets/sounds";
            // Built in place, because a copy of a TmpfsMount would unmount the same directory a
            // second time. The optional stays empty in the other cases.
            disk.emplace(sounds, "size=1m");
            if (!disk->ok) {
                std::printf("skipped the read-only case: mounting a tmpfs needs root\n");
                // Drops this one case. GTEST_SKIP would mark the whole test as skipped although
                // the other cases have run.
                continue;
            }
            ASSERT_EQ(::mount(nullptr, sounds.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        }
        TestWindow game("Korvel", 1100, 700);
        focus->focus();
        auto stub = start_stub(project, "count");
        std::size_t from = wait_until_listening(*stub);
        ASSERT_TRUE(type_keys("ctrl+f"));
        auto line = stub->out.wait_for(
            [](const std::string& l) {
                return starts_with(l, "[tovak-hotkey] Ctrl+F: 开始录制游戏进程音频");
            },
            from);
        ASSERT_TRUE(line) << ::testing::PrintToString(stub->out.lines());
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ASSERT_TRUE(type_keys("ctrl+e"));
        const std::string saved =
            E + "已保存 " + (project.dir.path / "data/tovak-mac/assets/sounds/").string();
        // Searches for the complete fallback path, so a recording saved under the project's
        // assets/sounds would not match and the wait would fail.
        auto saved_line =
            stub->out.wait_for([&](const std::string& l) { return starts_with(l, saved); }, line->first + 1);
        ASSERT_TRUE(saved_line) << ::testing::PrintToString(stub->out.lines());
        // One line before it says why the usual place was not used.
        EXPECT_TRUE(starts_with(stub->out.lines()[saved_line->first - 1], E + "assets/sounds 不可用（"))
            << ::testing::PrintToString(stub->out.lines());
        const fs::path wav = saved_line->second.substr((E + "已保存 ").size());
        SF_INFO info{};
        SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << wav;
        std::vector<short> samples(16);
        samples.resize(static_cast<std::size_t>(sf_read_short(f, samples.data(), 16)));
        sf_close(f);
        // The same five samples as in a normal recording, so the fallback changes where the file
        // goes and not what it contains.
        EXPECT_EQ(samples, (std::vector<short>{32767, -32767, 16383, -16383, 32766}));
    }
}

TEST_F(Hotkeys, CtrlFWithNoSoundServerPrintsTheHelpersFailure) {
    Project project(false, true);
    fs::create_directories(project.dir.path / "scripts");
    fs::copy_file(AUDIO_TAP, project.dir.path / "scripts" / "audio_process_tap");
    TestWindow game("Korvel", 1100, 700);
    focus->focus();
    auto stub = start_stub(project, "count", "five", {"PULSE_SERVER=unix:/nonexistent/pulse"});
    std::size_t from = wait_until_listening(*stub);
    ASSERT_TRUE(type_keys("ctrl+f"));
    auto line = stub->out.wait_for(
        [](const std::string& l) { return starts_with(l, "[tovak-hotkey] Ctrl+F: "); }, from);
    ASSERT_TRUE(line);
    EXPECT_TRUE(
        starts_with(line->second, "[tovak-hotkey] Ctrl+F: 进程音频启动失败（状态 1）: 无法连接音频服务器"))
        << line->second;
    // Nothing is being recorded.
    ASSERT_TRUE(type_keys("ctrl+e"));
    EXPECT_TRUE(stub->out.wait_for_line("[tovak-hotkey] Ctrl+E: 当前没有在录音", line->first + 1));
}

// ---- without RECORD ----

TEST(HotkeysWithoutRecord, NothingIsPrintedAndTheTerminalsCtrlCStillWorks) {
    // Uses a desktop of its own and not the Hotkeys fixture, whose shared desktop is created
    // without this argument.
    PrivateDesktop desktop(false);
    desktop.use();
    Project project(true, true);
    auto stub = start_stub(project, "count");
    ASSERT_TRUE(stub->err.wait_for_line("ready"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // time for a listener to fail
    ::kill(stub->proc->pid(), SIGINT);
    ASSERT_TRUE(stub->out.wait_for_line("interrupt 1"));
    // Leaves time for late output, because the next two checks compare the complete output. A
    // listener that can't start must not add a line to either stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(stub->out.lines(), std::vector<std::string>{"interrupt 1"});
    EXPECT_EQ(stub->err.lines(), std::vector<std::string>{"ready"});
}
