// The tree `cmake --install` makes, in a temporary prefix: the program started through bin/ from a directory
// of its own with a fresh HOME, against the practice game, finds everything it reads and writes where it
// says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;

const fs::path BUILD = TOVAK_BINARY_DIR;
const fs::path GAME = BUILD / "sim/Applications/Korvel.app/Contents/MacOS/Korvel";

// One installed tree for the whole suite.
class InstallE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        prefix_dir = std::make_unique<TempDir>();
        install_result = run_program(
            {TOVAK_CMAKE_COMMAND, "--install", BUILD.string(), "--prefix", prefix_dir->path.string()},
            RunOptions{{}, {}, 120});
    }
    static void TearDownTestSuite() { prefix_dir.reset(); }

    void SetUp() override {
        ASSERT_EQ(install_result.status, 0) << install_result.out << install_result.err;
        fs::create_directories(home.path / "home");
        fs::create_directories(home.path / "cwd");
    }

    static fs::path prefix() { return prefix_dir->path; }
    static fs::path share() { return prefix() / "share/tovak-mac"; }
    static std::string program() { return (prefix() / "bin/tovak-mac").string(); }
    // A user's environment: a HOME with nothing in it, started from `cwd`.
    std::vector<std::string> user_env() const {
        std::vector<std::string> env = {"HOME=" + (home.path / "home").string()};
        if (desktop)
            for (const auto& e : desktop->env()) env.push_back(e);
        return env;
    }
    RunOptions user_run(const fs::path& cwd) const {
        RunOptions opt{cwd, {{"HOME", (home.path / "home").string()}}, 60};
        return opt;
    }

    std::unique_ptr<Background> start_game(const std::string& mode) {
        EXPECT_TRUE(wait_for([] { return running_games().empty(); }, 120.0)) << "another Korvel runs";
        events = home.path / "events.jsonl";
        auto game = std::make_unique<Background>(
            std::vector<std::string>{GAME.string(), "--mode", mode, "--seed", "7", "--events",
                                     events.string()},
            home.path, home.path / "game.out", home.path / "game.err", desktop ? desktop->env() : user_env());
        EXPECT_TRUE(wait_for([&] { return count_events(events, "ready") > 0; }, 30.0))
            << slurp(home.path / "game.err");
        return game;
    }

    static inline std::unique_ptr<TempDir> prefix_dir;
    static inline RunResult install_result;
    TempDir home;
    std::unique_ptr<NestedDesktop> desktop;
    fs::path events;
};

TEST_F(InstallE2E, LayoutPutsTheProgramBesideItsFiles) {
    // bin/ holds a relative link, so the program's resolved folder is the one with assets/ and scripts/.
    const fs::path link = prefix() / "bin/tovak-mac";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::read_symlink(link).is_relative()) << fs::read_symlink(link);
    EXPECT_EQ(fs::canonical(link), share() / "tovak-mac");
    for (const char* rel : {"tovak-mac", "scripts/audio_process_tap"})
        EXPECT_EQ(::access((share() / rel).c_str(), X_OK), 0) << rel;
    for (const char* rel :
         {"assets/templates/wait.png", "assets/templates/bite.png", "assets/templates/done.png",
          "assets/bg/done.png", "assets/bg/done2.png", "assets/sounds/dodge.wav"})
        EXPECT_TRUE(fs::is_regular_file(share() / rel)) << rel;
    EXPECT_TRUE(fs::is_regular_file(prefix() / "share/doc/tovak-mac/copyright"));
    // The filter caches ship fresh, so combat never writes into a read-only share directory.
    for (const std::string wav : {"dodge.wav", "counter.wav"}) {
        const fs::path w = share() / "assets/sounds" / wav, cache = w.string() + "_32000_4_1000.npy";
        ASSERT_TRUE(fs::is_regular_file(cache)) << cache;
        EXPECT_GT(fs::last_write_time(cache), fs::last_write_time(w)) << wav;
    }
    // The practice game is a test fixture, not part of the package.
    for (const auto& entry : fs::recursive_directory_iterator(prefix()))
        EXPECT_EQ(entry.path().string().find("Korvel"), std::string::npos) << entry.path();

    auto r = run_program({program(), "--version"}, user_run(home.path / "cwd"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "tovak-mac " TOVAK_PROJECT_VERSION "\n");
}

TEST_F(InstallE2E, TestCommandFromAnEmptyDirectory) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs scripts/with-desktop";
    auto game = start_game("fishing");
    auto r = run_program({program(), "test"}, user_run(home.path / "cwd"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "的匹配结果"), 2u) << r.out;
    EXPECT_TRUE(fs::is_empty(home.path / "cwd"));
    EXPECT_NE(slurp(events).find("1139"), std::string::npos) << "the game saw no resize";
}

// Ctrl+P, Ctrl+F and Ctrl+E while combat runs, typed on a desktop of the test's own. From an empty directory
// the files go under the package's assets; from a directory with an assets/ folder, there.
TEST_F(InstallE2E, CombatAndHotkeysSaveWhereTheySay) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs scripts/with-desktop";
    const fs::path cache = share() / "assets/sounds/dodge.wav_32000_4_1000.npy";
    const auto cache_time = fs::last_write_time(cache);
    struct Case {
        const char* name;
        bool own_assets;
    };
    for (const Case c : {Case{"empty directory", false}, Case{"directory with assets/", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path cwd = home.path / (c.own_assets ? "work" : "empty");
        fs::create_directories(c.own_assets ? cwd / "assets" : cwd);
        const fs::path saves = c.own_assets ? cwd / "assets" : share() / "assets";
        desktop = std::make_unique<NestedDesktop>(home.path);
        ASSERT_TRUE(desktop->up()) << slurp(home.path / "desktop.err");
        auto game = start_game("combat");
        const fs::path out = home.path / "bot.out";
        Background bot({program(), "combat"}, cwd, out, home.path / "bot.err", user_env());
        ASSERT_TRUE(
            wait_for([&] { return slurp(out).find("monitoring for triggers") != std::string::npos; }, 60.0))
            << bot.out() << bot.err();

        auto key = [&](const char* keys) {
            RunOptions opt;
            opt.env["DISPLAY"] = desktop->display();
            opt.timeout = 30.0;
            return run_program({"xdotool", "key", keys}, opt).status;
        };
        const auto said = [&](const std::string& tag) {
            const std::string text = slurp(out);
            const auto at = text.find("[tovak-hotkey] " + tag + ": 已保存 ");
            if (at == std::string::npos) return fs::path();
            const auto from = text.find("已保存 ", at) + std::string("已保存 ").size();
            return fs::path(text.substr(from, text.find('\n', from) - from));
        };
        // The key listener comes up on its own thread after the command starts: press until it answers.
        ASSERT_TRUE(wait_for(
            [&] { return key("ctrl+p") == 0 && wait_for([&] { return !said("Ctrl+P").empty(); }, 1.0); },
            30.0))
            << bot.out();
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the hotkey debounce
        ASSERT_EQ(key("ctrl+f"), 0);
        ASSERT_TRUE(wait_for([&] { return slurp(out).find("Ctrl+F: 开始录制") != std::string::npos; }, 15.0))
            << bot.out();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_EQ(key("ctrl+e"), 0);
        ASSERT_TRUE(wait_for([&] { return !said("Ctrl+E").empty(); }, 15.0)) << bot.out();
        bot.signal(SIGINT);
        EXPECT_EQ(bot.wait(20.0), std::optional<int>(0)) << bot.out() << bot.err();

        const fs::path shot = said("Ctrl+P"), rec = said("Ctrl+E");
        EXPECT_EQ(shot.parent_path(), saves / "bg") << bot.out();
        EXPECT_EQ(rec.parent_path(), saves / "sounds") << bot.out();
        EXPECT_EQ(shot.extension(), ".png");
        EXPECT_EQ(rec.extension(), ".wav");
        EXPECT_GT(fs::file_size(shot), 0u);
        EXPECT_GT(fs::file_size(rec), 44u);
        game->signal(SIGTERM);
        game->wait(10.0);
        desktop.reset();
    }
    EXPECT_EQ(fs::last_write_time(cache), cache_time) << "combat rewrote the shipped cache";
}

}  // namespace
