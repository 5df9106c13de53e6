// tovak-mac combat against the practice game in combat mode: dodges by ear, counter bursts, clean exits.
// Runs inside scripts/with-desktop (a private X server and sound server); skipped outside one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;

const fs::path BUILD = TOVAK_BINARY_DIR;
const fs::path SOURCE = TOVAK_SOURCE_DIR;
const fs::path TOVAK = BUILD / "src/tovak-mac";
const fs::path GAME = BUILD / "sim/Applications/Korvel.app/Contents/MacOS/Korvel";
const fs::path HELPER = BUILD / "src/audio_process_tap/audio_process_tap";

// This suite's desktop (scripts/with-desktop's).
std::string own_display() {
    const char* display = std::getenv("DISPLAY");
    return display ? display : "";
}

class CombatE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "needs scripts/with-desktop (DISPLAY and PULSE_SERVER)";
        for (const auto& p : {TOVAK, GAME, HELPER}) ASSERT_TRUE(fs::exists(p)) << p << " not built";
        // Games of other desktops on this machine are no concern: of several, the bot takes the one with a
        // window on its own display. One left on this desktop would be.
        ASSERT_TRUE(wait_for([] { return games_on_display(own_display()).empty(); }, 60.0))
            << "another Korvel keeps running on this desktop";
        // A project tree of its own, the program included: the source tree above the build directory holds
        // a helper and assets of its own, which the lookup would find through the program's directory.
        fs::create_directories(tree.path / "assets/sounds");
        fs::copy_file(SOURCE / "assets/sounds/dodge.wav", tree.path / "assets/sounds/dodge.wav");
        fs::create_directories(tree.path / "bin");
        fs::copy_file(TOVAK, bot_path);
    }

    void install_helper() {
        fs::create_directories(tree.path / "scripts");
        fs::copy_file(HELPER, tree.path / "scripts/audio_process_tap");
    }

    // The game in combat mode, once its window is up and its sound plays.
    std::unique_ptr<Background> start_game(int seed) {
        EXPECT_TRUE(wait_for([] { return games_on_display(own_display()).empty(); }, 60.0))
            << "another Korvel keeps running on this desktop";
        events = tree.path / ("events-" + std::to_string(seed) + ".jsonl");
        auto game = std::make_unique<Background>(
            std::vector<std::string>{GAME.string(), "--mode", "combat", "--seed", std::to_string(seed),
                                     "--events", events.string(), "--title",
                                     "Korvel combat e2e " + std::to_string(::getpid())},
            tree.path, tree.path / "game.out", tree.path / "game.err");
        bool up = wait_for(
            [&] {
                std::string text = slurp(events);
                return text.find("\"ev\":\"ready\"") != std::string::npos &&
                       text.find("\"ev\":\"audio_ready\"") != std::string::npos;
            },
            20.0);
        EXPECT_TRUE(up) << slurp(tree.path / "game.err");
        return game;
    }

    // Each run writes files of its own, so no wait ever reads an earlier run's output. `launcher` goes before
    // the program.
    std::unique_ptr<Background> start_bot(const std::vector<std::string>& env = {},
                                          std::vector<std::string> launcher = {}) {
        ++runs;
        launcher.insert(launcher.end(), {bot_path.string(), "combat"});
        return std::make_unique<Background>(launcher, tree.path,
                                            tree.path / ("bot-" + std::to_string(runs) + ".out"),
                                            tree.path / ("bot-" + std::to_string(runs) + ".err"), env);
    }

    // Plays until `warnings` warnings were heard, stops the bot with Ctrl+C and checks from the game's own
    // events that each of them was dodged and nothing else clicked. Returns the bot's standard output.
    std::string expect_every_warning_dodged(int seed, int warnings) {
        auto game = start_game(seed);
        auto bot = start_bot();
        EXPECT_TRUE(
            wait_for([&] { return bot->out().find("monitoring for triggers") != std::string::npos; }, 20.0))
            << bot->out() << bot->err();
        const double listening = mono_now() + 0.5;  // the helper attaching to the game's stream
        auto heard = [&] {
            std::set<int> ids;
            for (const auto& e : read_events(events))
                if (e.ev == "warning" && e.num("onset") > listening)
                    ids.insert(static_cast<int>(e.num("id")));
            return ids;
        };
        EXPECT_TRUE(wait_for([&] { return static_cast<int>(heard().size()) >= warnings; }, 90.0))
            << bot->out();
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the last one judged
        bot->signal(SIGINT);
        EXPECT_EQ(bot->wait(10.0), std::optional<int>(0)) << bot->out() << bot->err();
        Event exit = end_game(*game);
        EXPECT_EQ(exit.list("held_buttons"), "");
        std::set<int> due, dodged;
        int false_dodges = 0;
        std::string judged;  // the game's own account, to tell an early click from a late one
        for (const auto& e : read_events(events)) {
            if (e.ev == "warning" && e.num("onset") > listening && e.num("onset") < exit.t - 1.5)
                due.insert(static_cast<int>(e.num("id")));
            if (e.ev == "dodge") dodged.insert(static_cast<int>(e.num("id")));
            if (e.ev == "false_dodge") ++false_dodges;
            if (e.ev == "warning" || e.ev == "dodge" || e.ev == "false_dodge" || e.ev == "miss")
                judged += e.line + "\n";
        }
        EXPECT_FALSE(due.empty());
        for (int id : due)
            EXPECT_TRUE(dodged.count(id)) << "warning " << id << " not dodged\n" << judged << bot->out();
        EXPECT_EQ(false_dodges, 0) << judged;
        return bot->out();
    }

    // Ends the game with SIGTERM and returns its exit event.
    Event end_game(Background& game) {
        game.signal(SIGTERM);
        EXPECT_EQ(game.wait(10.0), std::optional<int>(0));
        for (const auto& e : read_events(events))
            if (e.ev == "exit") return e;
        ADD_FAILURE() << "the game wrote no exit event";
        return {};
    }

    static void expect_exit_block(const std::string& out) {
        auto stopped = out.find("[INFO] ProcessTapListener stopped\n");
        ASSERT_NE(stopped, std::string::npos) << out;
        EXPECT_NE(out.find("[INFO] LeftBurstClicker stopped\n", stopped), std::string::npos) << out;
    }

    TempDir tree;
    fs::path bot_path = tree.path / "bin/tovak-mac";
    fs::path events;
    int runs = 0;
};

TEST_F(CombatE2E, DodgesWarningsAmongDistractorsAndCountersEachDodge) {
    install_helper();
    int warnings_total = 0, dodged_total = 0;
    std::vector<double> delays;
    for (int seed : {3, 8}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto game = start_game(seed);
        auto bot = start_bot();
        ASSERT_TRUE(
            wait_for([&] { return bot->out().find("monitoring for triggers") != std::string::npos; }, 20.0))
            << bot->out() << bot->err();
        EXPECT_NE(
            bot->out().find("[INFO] 已解析进程 PID = " + std::to_string(game->pid()) + "（'Korvel'）\n"),
            std::string::npos)
            << "tovak-mac took another process for the game:\n"
            << bot->out();
        // The helper needs a moment to attach to the game's stream.
        const double listening = mono_now() + 0.5;
        auto counted = [&] {
            int n = 0;
            for (const auto& e : read_events(events))
                if (e.ev == "warning" && e.num("onset") > listening) ++n;
            return n;
        };
        ASSERT_TRUE(wait_for([&] { return counted() >= 11; }, 90.0)) << bot->out();
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the last one judged, its burst done

        bot->signal(SIGINT);
        ASSERT_EQ(bot->wait(10.0), std::optional<int>(0)) << bot->out() << bot->err();
        const std::string out = bot->out();
        auto exit_line = out.find("\n[退出] 收到 Ctrl+C, 正在停止 ...\n");
        ASSERT_NE(exit_line, std::string::npos) << out;
        expect_exit_block(out.substr(exit_line));
        Event exit = end_game(*game);
        EXPECT_EQ(exit.list("held_buttons"), "");
        EXPECT_EQ(exit.list("held_keys"), "");

        const auto all = read_events(events);
        std::map<int, double> onsets;  // warning id -> onset, those the bot could hear
        std::vector<double> dodge_times, attack_times;
        int false_dodges = 0, dodged = 0;
        for (const auto& e : all) {
            if (e.ev == "warning" && e.num("onset") > listening && e.num("onset") < exit.t - 1.5)
                onsets[static_cast<int>(e.num("id"))] = e.num("onset");
            if (e.ev == "false_dodge") ++false_dodges;
            if (e.ev == "attack") attack_times.push_back(e.t);
        }
        for (const auto& e : all) {
            if (e.ev != "dodge") continue;
            dodge_times.push_back(e.t);
            if (onsets.count(static_cast<int>(e.num("id")))) {
                ++dodged;
                delays.push_back(e.num("delay"));
            }
        }
        // The n-th dispatched hit of the bot is the n-th right click the game judged.
        std::vector<std::string> hit_scores;
        {
            std::string pending;
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);) {
                const std::string hit = "声纹命中 score=";
                if (auto at = line.find(hit); at != std::string::npos)
                    pending = line.substr(at + hit.size(), 6);
                if (line.find("闪避派发") != std::string::npos) hit_scores.push_back(pending);
            }
        }
        std::string clicks;
        std::size_t n_click = 0;
        for (const auto& e : all) {
            if (e.ev != "dodge" && e.ev != "false_dodge") continue;
            clicks += " " + e.ev + "@" + (n_click < hit_scores.size() ? hit_scores[n_click] : "?");
            ++n_click;
        }
        std::printf("seed %d right clicks (score of the hit):%s\n", seed, clicks.c_str());
        EXPECT_EQ(false_dodges, 0) << "a right click with no warning to dodge:" << clicks;
        for (const auto& e : all) {
            if (e.ev != "false_dodge") continue;
            std::string around;
            for (const auto& n : all)
                if (n.t > e.t - 2.5 && n.t < e.t + 0.5 &&
                    (n.ev == "warning" || n.ev == "distractor" || n.ev == "dodge"))
                    around += n.line + "\n";
            ADD_FAILURE() << "false dodge at " << e.t << " after:\n" << around;
        }
        std::string bursts;
        for (double d : dodge_times) {
            long burst = std::count_if(attack_times.begin(), attack_times.end(),
                                       [&](double t) { return t > d && t < d + 1.5; });
            bursts.append(" ").append(std::to_string(burst));
            // Five with a 0.2 s cycle. A slow delivery stretches the cycle: on two loaded cores (the test
            // command runs two suites at once) the window has held as few as three; more than five would
            // mean it stayed open too long.
            EXPECT_TRUE(burst >= 3 && burst <= 5) << "burst of " << burst << " after the dodge at " << d;
        }
        std::printf("seed %d burst clicks after each dodge:%s\n", seed, bursts.c_str());
        warnings_total += static_cast<int>(onsets.size());
        dodged_total += dodged;
        std::printf("seed %d: %zu warnings, %d dodged, %d false dodges, %zu attacks\n", seed, onsets.size(),
                    dodged, false_dodges, attack_times.size());
    }
    ASSERT_GE(warnings_total, 20);
    // Every warning is dodged within the game's window, on a busy machine too.
    EXPECT_EQ(dodged_total, warnings_total) << dodged_total << " of " << warnings_total;
    ASSERT_FALSE(delays.empty());
    std::sort(delays.begin(), delays.end());
    // How soon is a figure, not a pass mark (scripts/soak measures it, loaded and not): the hit comes with
    // the first 0.1 s chunk that holds the warning's start, so 0 to 0.1 s after the onset, and the click
    // follows.
    std::printf("onset -> right click: median %.1f ms, worst %.1f ms over %zu dodges\n",
                delays[delays.size() / 2] * 1000, delays.back() * 1000, delays.size());
}

TEST_F(CombatE2E, HelperKilledMidStreamEndsTheCommandByItself) {
    install_helper();
    auto game = start_game(5);
    auto bot = start_bot();
    ASSERT_TRUE(
        wait_for([&] { return bot->out().find("monitoring for triggers") != std::string::npos; }, 20.0))
        << bot->out() << bot->err();
    std::vector<pid_t> helpers;
    ASSERT_TRUE(
        wait_for([&] { return !(helpers = children_named(bot->pid(), "audio_process_tap")).empty(); }, 5.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(helpers.front(), SIGKILL);
    ASSERT_EQ(bot->wait(10.0), std::optional<int>(0)) << bot->out() << bot->err();
    expect_exit_block(bot->out());
    EXPECT_EQ(bot->out().find("[退出]"), std::string::npos);
    Event exit = end_game(*game);
    EXPECT_EQ(exit.list("held_buttons"), "");
}

TEST_F(CombatE2E, HelperMissingEndsTheCommandWithStatusOne) {
    auto game = start_game(6);
    auto bot = start_bot();
    ASSERT_EQ(bot->wait(15.0), std::optional<int>(1)) << bot->out() << bot->err();
    EXPECT_NE(
        bot->err().find("缺少可执行文件 scripts/audio_process_tap（先运行 ./scripts/build_audio_tap）\n"),
        std::string::npos)
        << bot->err();
    expect_exit_block(bot->out());
    end_game(*game);
}

TEST_F(CombatE2E, OfTwoGamesTheOneWithAWindowOnThisDisplayIsChosen) {
    install_helper();
    fs::create_directories(tree.path / "elsewhere");
    NestedDesktop elsewhere(tree.path / "elsewhere");
    ASSERT_TRUE(elsewhere.up()) << slurp(tree.path / "elsewhere/desktop.err");
    auto start = [&](const std::string& name, const std::vector<std::string>& env) {
        const fs::path ev = tree.path / (name + ".jsonl");
        auto game = std::make_unique<Background>(
            std::vector<std::string>{GAME.string(), "--mode", "combat", "--seed", "9", "--events",
                                     ev.string(), "--title", "Korvel"},
            tree.path, tree.path / (name + ".out"), tree.path / (name + ".err"), env);
        EXPECT_TRUE(wait_for([&] { return count_events(ev, "audio_ready") > 0; }, 20.0))
            << slurp(tree.path / (name + ".err"));
        return game;
    };
    // The one on the other display first, so that it has the lower pid as a rule.
    auto other = start("other", elsewhere.env());
    auto here = start("here", {});
    auto bot = start_bot();
    ASSERT_TRUE(
        wait_for([&] { return bot->out().find("monitoring for triggers") != std::string::npos; }, 20.0))
        << bot->out() << bot->err();
    const std::string out = bot->out(), pid = std::to_string(here->pid());
    // Both are listed (other suites on this machine may run a game of their own too).
    const auto listed = out.find(" 个 'Korvel' 进程 (pid ");
    ASSERT_NE(listed, std::string::npos) << out;
    const std::string line = out.substr(listed, out.find('\n', listed) - listed);
    for (auto* game : {here.get(), other.get()})
        EXPECT_NE(line.find(std::to_string(game->pid())), std::string::npos) << line;
    EXPECT_NE(out.find("，选用 pid=" + pid + "（本显示器上有它的窗口）\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[INFO] 已解析进程 PID = " + pid + "（'Korvel'）\n"), std::string::npos) << out;
    bot->signal(SIGINT);
    EXPECT_EQ(bot->wait(15.0), std::optional<int>(0)) << bot->out() << bot->err();
    for (auto* game : {here.get(), other.get()}) {
        game->signal(SIGTERM);
        EXPECT_EQ(game->wait(10.0), std::optional<int>(0));
    }
}

TEST_F(CombatE2E, GameNotRunningEndsWithStatusOne) {
    install_helper();
    // The bot looks for the game machine-wide and takes a lone one wherever it runs, so a game of another
    // desktop on this machine would be found: the bot runs where it sees no process but its own.
    const auto alone = alone_in_process_namespace();
    if (alone.empty() && !running_games().empty())
        GTEST_SKIP() << "another Korvel runs on this machine and no process namespace can hide it";
    auto bot = start_bot({}, alone);
    ASSERT_EQ(bot->wait(15.0), std::optional<int>(1)) << bot->out() << bot->err();
    EXPECT_NE(bot->err().find("找不到进程: 'Korvel'"), std::string::npos) << bot->err();
    EXPECT_EQ(bot->out().find("Sound samples loaded"), std::string::npos) << bot->out();
    EXPECT_FALSE(fs::exists(tree.path / "assets/sounds/dodge.wav_32000_4_1000.npy"));
}

// ---- a damaged or stale cache, a read-only sounds folder: warned about, rebuilt, every warning dodged ----

TEST_F(CombatE2E, GarbageCacheNewerThanTheWavIsRebuilt) {
    install_helper();
    const fs::path cache = tree.path / "assets/sounds/dodge.wav_32000_4_1000.npy";
    std::ofstream(cache) << "not a cache at all";
    fs::last_write_time(cache,
                        fs::last_write_time(tree.path / "assets/sounds/dodge.wav") + std::chrono::hours(1));
    const std::string out = expect_every_warning_dodged(11, 4);
    EXPECT_NE(out.find("[警告] 缓存文件 " + cache.string() + " 不可用"), std::string::npos) << out;
    EXPECT_EQ(fs::file_size(cache), 87512u);
}

TEST_F(CombatE2E, CacheOfAnotherSoundOlderThanAWavMovedIntoPlaceIsRebuilt) {
    install_helper();
    const fs::path wav = tree.path / "assets/sounds/dodge.wav";
    const fs::path cache = tree.path / "assets/sounds/dodge.wav_32000_4_1000.npy";
    // A well-formed cache, of the counter sound, written when that sound stood in dodge.wav's place.
    fs::copy_file(SOURCE / "assets/sounds/counter.wav", tree.path / "counter.wav");
    fs::copy_file(tree.path / "counter.wav", wav, fs::copy_options::overwrite_existing);
    {
        auto game = start_game(12);
        auto bot = start_bot();
        ASSERT_TRUE(wait_for([&] { return fs::exists(cache); }, 20.0)) << bot->out() << bot->err();
        bot->signal(SIGINT);
        bot->wait(10.0);
        end_game(*game);
    }
    // The real dodge sound moved in with `mv`, its old modification time kept.
    fs::copy_file(SOURCE / "assets/sounds/dodge.wav", tree.path / "dodge.wav");
    fs::last_write_time(tree.path / "dodge.wav", fs::last_write_time(cache) - std::chrono::hours(1));
    fs::rename(tree.path / "dodge.wav", wav);
    expect_every_warning_dodged(13, 4);
}

TEST_F(CombatE2E, ReadOnlySoundsFolderWithoutCacheStillDodges) {
    install_helper();
    const fs::path sounds = tree.path / "assets/sounds";
    // Read-only for root as well: a file system mounted so, holding the WAV alone; a mode without write
    // bits where mounting is not allowed (it binds every other user).
    const bool mounted = ::mount("tmpfs", sounds.c_str(), "tmpfs", 0, "size=1m") == 0;
    if (mounted) {
        fs::copy_file(SOURCE / "assets/sounds/dodge.wav", sounds / "dodge.wav");
        ASSERT_EQ(::mount(nullptr, sounds.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    } else {
        if (::geteuid() == 0) GTEST_SKIP() << "root that cannot mount: no way to make the folder read-only";
        fs::permissions(sounds, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const std::string out = expect_every_warning_dodged(14, 4);
    if (mounted) {
        ::umount2(sounds.c_str(), MNT_DETACH);
    } else {
        fs::permissions(sounds, fs::perms::owner_all);
    }
    EXPECT_NE(out.find("[警告] 无法写入缓存文件 " + (sounds / "dodge.wav_32000_4_1000.npy").string()),
              std::string::npos)
        << out;
}

// ---- start-up failures: status 1 and the reason ----

TEST_F(CombatE2E, StartUpFailuresEndWithStatusOneAndTheReason) {
    struct Case {
        const char* name;
        std::string helper_script;  // empty: the real helper
        std::vector<std::string> env;
        std::string reason;
    } cases[] = {
        {"sound server unreachable", "", {"PULSE_SERVER=unix:/nonexistent/pulse"}, "无法连接音频服务器"},
        {"helper exits with status 3",
         "#!/bin/sh\necho 'tap: cannot capture' >&2\nexit 3\n",
         {},
         "audio_process_tap 异常退出（状态 3）: tap: cannot capture"},
    };
    int seed = 15;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tree.path / "scripts");
        if (c.helper_script.empty()) {
            install_helper();
        } else {
            fs::create_directories(tree.path / "scripts");
            std::ofstream(tree.path / "scripts/audio_process_tap") << c.helper_script;
            fs::permissions(tree.path / "scripts/audio_process_tap", fs::perms(0755));
        }
        auto game = start_game(seed++);
        auto bot = start_bot(c.env);
        ASSERT_EQ(bot->wait(20.0), std::optional<int>(1)) << bot->out() << bot->err();
        EXPECT_NE(bot->err().find(c.reason), std::string::npos) << bot->err();
        expect_exit_block(bot->out());
        Event exit = end_game(*game);
        EXPECT_EQ(exit.list("held_buttons"), "");
    }
}

}  // namespace
