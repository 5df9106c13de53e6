// The tree `cmake --install` makes, in a temporary prefix laid out as the Debian package: the program started
// through bin/ from a directory of its own with a fresh HOME, against the practice game, finds everything it
// reads and writes where it says; its manual page matches its help; and a normal user, who cannot write into
// the tree, runs it from a directory without assets and leaves the tree as it was.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;

const fs::path BUILD = TOVAK_BINARY_DIR;
const fs::path GAME = BUILD / "sim/Applications/Korvel.app/Contents/MacOS/Korvel";

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Every entry of a tree with its type, size and modification time, to tell whether anything was written.
std::map<std::string, std::string> tree_state(const fs::path& root) {
    std::map<std::string, std::string> state;
    const auto note = [&state](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return;
        state[p.string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    };
    note(root);
    for (const auto& entry : fs::recursive_directory_iterator(root)) note(entry.path());
    return state;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of a manual page's section: after ".SH {name}" up to the next ".SH".
std::vector<std::string> man_section(const std::string& page, const std::string& name) {
    std::vector<std::string> section;
    bool inside = false;
    for (const auto& line : lines_of(page)) {
        if (line.rfind(".SH ", 0) == 0) {
            std::string title = line.substr(4);
            std::erase(title, '"');
            inside = title == name;
        } else if (inside) {
            section.push_back(line);
        }
    }
    return section;
}

// The tags of a section's .TP items, font macro, quotes, blanks and escaped hyphens taken out: ".BI 128+ n"
// gives "128+n".
std::vector<std::string> man_tags(const std::vector<std::string>& section) {
    std::vector<std::string> tags;
    for (std::size_t i = 0; i + 1 < section.size(); ++i) {
        if (section[i] != ".TP") continue;
        std::string tag = section[i + 1];
        if (tag.rfind('.', 0) == 0)
            tag.erase(0, tag.find(' ') == std::string::npos ? tag.size() : tag.find(' '));
        for (std::size_t at; (at = tag.find("\\-")) != std::string::npos;) tag.erase(at, 1);
        std::erase(tag, '"');
        std::erase(tag, ' ');
        tags.push_back(tag);
    }
    return tags;
}

// The command words of the root help: the rows under "commands:" up to the blank line.
std::vector<std::string> help_commands(const std::string& help) {
    std::vector<std::string> words;
    bool inside = false;
    for (const auto& line : lines_of(help)) {
        if (line == "commands:") {
            inside = true;
        } else if (inside && line.empty()) {
            break;
        } else if (inside) {
            std::istringstream row(line);
            std::string word;
            row >> word;
            words.push_back(word);
        }
    }
    return words;
}

// An account of the test's own: made with useradd, given `home`, removed with userdel when the test ends.
class NormalUser {
  public:
    explicit NormalUser(const fs::path& home) : name_("tovak-e2e-" + std::to_string(::getpid())) {
        const auto made = run_program({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home",
                                       "--home-dir", home.string(), "--shell", "/usr/sbin/nologin", name_},
                                      RunOptions{{}, {}, 60});
        if (made.status != 0) {
            error_ = "useradd: " + made.out + made.err;
            return;
        }
        created_ = true;
        const passwd* pw = ::getpwnam(name_.c_str());
        if (!pw) {
            error_ = "no passwd entry for " + name_;
            return;
        }
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        make_dir(home);
    }
    ~NormalUser() {
        // Forced, so that a process a failed test left behind does not keep the account.
        if (created_) run_program({"/usr/sbin/userdel", "--force", name_}, RunOptions{{}, {}, 60});
    }
    NormalUser(const NormalUser&) = delete;
    NormalUser& operator=(const NormalUser&) = delete;

    bool ok() const { return uid_ != 0; }
    const std::string& error() const { return error_; }
    uid_t uid() const { return uid_; }

    // A directory of this user's, private to it.
    void make_dir(const fs::path& dir) const {
        fs::create_directories(dir);
        if (::chown(dir.c_str(), uid_, gid_) != 0) ADD_FAILURE() << "chown " << dir;
        fs::permissions(dir, fs::perms::owner_all);
    }
    // What runs a program as this user, with the login's HOME, USER, SHELL and PATH and `env` ("NAME=value")
    // as its whole environment, as a session of the user's own would have it.
    std::vector<std::string> launcher(const std::vector<std::string>& env = {}) const {
        return joined({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                       "--regid=" + std::to_string(gid_), "--init-groups", "--reset-env", "/usr/bin/env"},
                      env);
    }

  private:
    std::string name_;
    bool created_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string error_;
};

// One installed tree for the whole suite.
class InstallE2E : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        prefix_dir = std::make_unique<TempDir>();
        // Installed trees are readable by everyone, as /usr is.
        fs::permissions(prefix_dir->path, fs::perms(0755));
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
    static fs::path program_dir() { return prefix() / "libexec/tovak-mac"; }
    static std::string program() { return (prefix() / "bin/tovak-mac").string(); }
    // A user's environment: a HOME with nothing in it and no XDG_DATA_HOME, so the user data folder is
    // ~/.local/share/tovak-mac.
    std::vector<std::string> user_env() const {
        std::vector<std::string> env = {"HOME=" + (home.path / "home").string(), "XDG_DATA_HOME="};
        if (desktop)
            for (const auto& e : desktop->env()) env.push_back(e);
        return env;
    }
    RunOptions user_run(const fs::path& cwd) const {
        RunOptions opt{cwd, {{"HOME", (home.path / "home").string()}, {"XDG_DATA_HOME", ""}}, 60};
        return opt;
    }

    // The practice game on this test's desktop (else on the suite's), through `launcher`, its event log in
    // `dir`.
    std::unique_ptr<Background> start_game(const std::string& mode,
                                           const std::vector<std::string>& launcher = {},
                                           const fs::path& dir = {}) {
        // Games of other desktops on this machine are no concern (of several, the combat bot takes the one
        // with a window on its display); one still on this desktop would be.
        const char* own = std::getenv("DISPLAY");
        const std::string display = desktop ? desktop->display() : std::string(own ? own : "");
        EXPECT_TRUE(wait_for([&] { return games_on_display(display).empty(); }, 60.0))
            << "another Korvel runs on this desktop";
        const fs::path where = dir.empty() ? home.path : dir;
        events = where / "events.jsonl";
        auto game = std::make_unique<Background>(
            joined(launcher, {GAME.string(), "--mode", mode, "--seed", "7", "--events", events.string()}),
            where, where / "game.out", where / "game.err", desktop ? desktop->env() : user_env());
        EXPECT_TRUE(wait_for([&] { return count_events(events, "ready") > 0; }, 30.0))
            << slurp(where / "game.err");
        return game;
    }

    struct Saved {
        fs::path shot, recording;
    };
    // Ctrl+P, then Ctrl+F and a second later Ctrl+E, typed on this test's desktop through `launcher` while
    // the bot whose output is `out` runs; the files its lines say were saved.
    void save_with_hotkeys(const fs::path& out, const std::vector<std::string>& launcher, Saved& saved) {
        const auto key = [&](const char* keys) {
            RunOptions opt;
            opt.env["DISPLAY"] = desktop->display();
            opt.timeout = 30.0;
            return run_program(joined(launcher, {"xdotool", "key", keys}), opt).status;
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
            << slurp(out);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the hotkey debounce
        ASSERT_EQ(key("ctrl+f"), 0);
        ASSERT_TRUE(wait_for([&] { return slurp(out).find("Ctrl+F: 开始录制") != std::string::npos; }, 15.0))
            << slurp(out);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_EQ(key("ctrl+e"), 0);
        ASSERT_TRUE(wait_for([&] { return !said("Ctrl+E").empty(); }, 15.0)) << slurp(out);
        saved = {said("Ctrl+P"), said("Ctrl+E")};
    }

    // What the saves must look like: in `saves`/bg and `saves`/sounds, not empty; when `saves` is the user
    // data folder, each announced by the line that says why, naming the directory the bot started in.
    static void expect_saved(const Saved& saved, const fs::path& saves, const std::string& out,
                             const fs::path& started_in, bool user_data) {
        EXPECT_EQ(saved.shot.parent_path(), saves / "bg") << out;
        EXPECT_EQ(saved.recording.parent_path(), saves / "sounds") << out;
        EXPECT_EQ(saved.shot.extension(), ".png");
        EXPECT_EQ(saved.recording.extension(), ".wav");
        EXPECT_GT(fs::file_size(saved.shot), 0u);
        EXPECT_GT(fs::file_size(saved.recording), 44u);
        if (!user_data) return;
        for (const auto& [key, leaf] : {std::pair{"Ctrl+P", "bg"}, std::pair{"Ctrl+E", "sounds"}})
            EXPECT_NE(out.find(std::string("[tovak-hotkey] ") + key + ": assets/" + leaf +
                               " 不可用（找不到可用的 assets/" + leaf + " 目录（cwd=" + started_in.string() +
                               "）），改存到用户数据目录\n"),
                      std::string::npos)
                << out;
    }

    static inline std::unique_ptr<TempDir> prefix_dir;
    static inline RunResult install_result;
    TempDir home;
    // Declared in this order so that the desktop, which may run as the user, ends before the account does.
    std::unique_ptr<NormalUser> user;
    std::unique_ptr<NestedDesktop> desktop;
    fs::path events;
};

TEST_F(InstallE2E, LayoutIsThePackagesAndTheProgramFindsItsFilesFromIt) {
    // bin/ holds a relative link to the program in libexec/, whose helper sits in scripts/ beside it.
    const fs::path link = prefix() / "bin/tovak-mac";
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::read_symlink(link).is_relative()) << fs::read_symlink(link);
    EXPECT_EQ(fs::canonical(link), program_dir() / "tovak-mac");
    for (const char* rel : {"tovak-mac", "scripts/audio_process_tap"})
        EXPECT_EQ(::access((program_dir() / rel).c_str(), X_OK), 0) << rel;
    // share/ holds data alone: nothing in it may be executed.
    constexpr auto any_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    for (const auto& entry : fs::recursive_directory_iterator(prefix() / "share")) {
        if (!entry.is_regular_file()) continue;
        EXPECT_EQ(entry.status().permissions() & any_exec, fs::perms::none) << entry.path();
    }
    for (const char* rel :
         {"assets/templates/wait.png", "assets/templates/bite.png", "assets/templates/done.png",
          "assets/bg/done.png", "assets/bg/done2.png", "assets/sounds/dodge.wav"})
        EXPECT_TRUE(fs::is_regular_file(share() / rel)) << rel;
    for (const char* rel : {"share/doc/tovak-mac/copyright", "share/doc/tovak-mac/changelog.gz",
                            "share/man/man1/tovak-mac.1.gz"})
        EXPECT_TRUE(fs::is_regular_file(prefix() / rel)) << rel;
    const auto changelog =
        run_program({"gzip", "-dc", (prefix() / "share/doc/tovak-mac/changelog.gz").string()});
    EXPECT_EQ(changelog.out.rfind("tovak-mac (" TOVAK_PROJECT_VERSION ") ", 0), 0u) << changelog.out;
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

// `man tovak-mac` finds the installed page and shows it without a warning; it names exactly the commands of
// `--help` and covers the hotkeys, the exit statuses, the files, the desktops and the held-modifier limit.
TEST_F(InstallE2E, ManualPageNamesEveryCommandOfTheHelp) {
    const fs::path page_file = prefix() / "share/man/man1/tovak-mac.1.gz";
    RunOptions man_env{home.path / "cwd",
                       {{"MANPATH", (prefix() / "share/man").string()}, {"MANWIDTH", "80"}, {"LC_ALL", "C"}},
                       60};
    const auto where = run_program({"man", "-w", "tovak-mac"}, man_env);
    EXPECT_EQ(where.out, page_file.string() + "\n") << where.err;
    const auto shown = run_program({"man", "--warnings", "tovak-mac"}, man_env);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.err, "");
    EXPECT_NE(shown.out.find("tovak-mac - command-line assistant"), std::string::npos) << shown.out;

    const std::string page = run_program({"gzip", "-dc", page_file.string()}).out;
    const auto help = run_program({program(), "--help"}, user_run(home.path / "cwd"));
    ASSERT_EQ(help.status, 0) << help.err;
    const auto commands = help_commands(help.out);
    ASSERT_FALSE(commands.empty()) << help.out;
    EXPECT_EQ(std::set<std::string>(commands.begin(), commands.end()),
              (std::set<std::string>{"fishing", "combat", "test"}));
    const auto documented = man_tags(man_section(page, "COMMANDS"));
    EXPECT_EQ(std::multiset<std::string>(documented.begin(), documented.end()),
              std::multiset<std::string>(commands.begin(), commands.end()))
        << page;
    EXPECT_EQ(man_tags(man_section(page, "HOTKEYS")),
              (std::vector<std::string>{"Ctrl+C", "Ctrl+P", "Ctrl+F", "Ctrl+E"}));
    EXPECT_EQ(man_tags(man_section(page, "EXIT STATUS")), (std::vector<std::string>{"0", "1", "2", "128+n"}));
    std::string files;
    for (const auto& line : man_section(page, "FILES")) files += line + "\n";
    for (const char* named : {"assets/templates/wait.png", "assets/bg/done.png", "assets/sounds/dodge.wav",
                              "dodge.wav_32000_4_1000.npy", "scripts/audio_process_tap", "XDG_DATA_HOME",
                              "~/.local/share/tovak-mac/assets/"})
        EXPECT_NE(files.find(named), std::string::npos) << named;
    for (const char* section : {"DESKTOPS", "BUGS"})
        EXPECT_FALSE(man_section(page, section).empty()) << section;
}

TEST_F(InstallE2E, TestCommandFromAnEmptyDirectory) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs scripts/with-desktop";
    auto game = start_game("fishing");
    auto r = run_program({program(), "test"}, user_run(home.path / "cwd"));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "的匹配结果"), 2u) << r.out;
    EXPECT_TRUE(fs::is_empty(home.path / "cwd"));
    // The game logs the new size once its window has it, which may come after the command has ended.
    EXPECT_TRUE(wait_for([&] { return slurp(events).find("1139") != std::string::npos; }, 15.0))
        << "the game saw no resize";
}

// Ctrl+P, Ctrl+F and Ctrl+E while combat runs, typed on a desktop of the test's own. From an empty directory
// the files go to the user data folder, with the line that says so; from a directory with an assets/ folder,
// there.
TEST_F(InstallE2E, CombatAndHotkeysSaveWhereTheySay) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs scripts/with-desktop";
    const auto before = tree_state(prefix());
    struct Case {
        const char* name;
        bool own_assets;
    };
    for (const Case c : {Case{"empty directory", false}, Case{"directory with assets/", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path cwd = home.path / (c.own_assets ? "work" : "empty");
        fs::create_directories(c.own_assets ? cwd / "assets" : cwd);
        const fs::path saves =
            c.own_assets ? cwd / "assets" : home.path / "home/.local/share/tovak-mac/assets";
        desktop = std::make_unique<NestedDesktop>(home.path);
        ASSERT_TRUE(desktop->up()) << slurp(home.path / "desktop.err");
        auto game = start_game("combat");
        const fs::path out = home.path / "bot.out";
        Background bot({program(), "combat"}, cwd, out, home.path / "bot.err", user_env());
        ASSERT_TRUE(
            wait_for([&] { return slurp(out).find("monitoring for triggers") != std::string::npos; }, 60.0))
            << bot.out() << bot.err();
        Saved saved;
        ASSERT_NO_FATAL_FAILURE(save_with_hotkeys(out, {}, saved));
        bot.signal(SIGINT);
        EXPECT_EQ(bot.wait(20.0), std::optional<int>(0)) << bot.out() << bot.err();
        expect_saved(saved, saves, bot.out(), cwd, !c.own_assets);
        EXPECT_EQ(bot.out().find("[警告]"), std::string::npos) << bot.out();
        game->signal(SIGTERM);
        game->wait(10.0);
        desktop.reset();
    }
    EXPECT_EQ(tree_state(prefix()), before) << "something was written into the installed tree";
}

// A normal user, in a desktop session of its own, runs the tree as a package installs it for everyone:
// read-only to it. From a directory without an assets/ folder `test` and `fishing` find the shipped templates
// and screenshots, Ctrl+P and Ctrl+E save into the user's data folder with the line that says so, Ctrl+F
// finds the helper, `combat` uses the shipped sample caches as they are, and nothing under the tree changes.
TEST_F(InstallE2E, ANormalUserRunsTheReadOnlyTreeFromADirectoryWithoutAssets) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to add a normal user for the run (useradd); skipped";
    fs::permissions(home.path, fs::perms(0711));  // the user's home below it is the user's alone
    const fs::path user_home = home.path / "user";
    user = std::make_unique<NormalUser>(user_home);
    ASSERT_TRUE(user->ok()) << user->error();
    const fs::path cwd = user_home / "work";
    user->make_dir(cwd);
    const auto before = tree_state(prefix());

    desktop = std::make_unique<NestedDesktop>(user_home, user->launcher());
    ASSERT_TRUE(desktop->up()) << slurp(user_home / "desktop.err");
    const auto as_user = user->launcher(desktop->env());
    auto game = start_game("fishing", as_user, user_home);

    const auto test_run = run_program(joined(as_user, {program(), "test"}), RunOptions{cwd, {}, 120});
    EXPECT_EQ(test_run.status, 0) << test_run.out << test_run.err;
    EXPECT_EQ(count_of(test_run.out, "的匹配结果"), 2u) << test_run.out;

    {
        const fs::path out = user_home / "fishing.out";
        Background bot(joined(as_user, {program(), "fishing"}), cwd, out, user_home / "fishing.err");
        // A catch needs every shipped template: the wait screen, the bite and the result.
        EXPECT_TRUE(wait_for([&] { return count_events(events, "catch") > 0; }, 120.0))
            << bot.out() << bot.err();
        Saved saved;
        ASSERT_NO_FATAL_FAILURE(save_with_hotkeys(out, as_user, saved));
        bot.signal(SIGINT);
        EXPECT_EQ(bot.wait(30.0), std::optional<int>(0)) << bot.out() << bot.err();
        expect_saved(saved, user_home / ".local/share/tovak-mac/assets", bot.out(), cwd, true);
        for (const fs::path& file : {saved.shot, saved.recording}) {
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_uid, user->uid()) << file;
        }
        EXPECT_EQ(bot.err(), "");
    }
    game->signal(SIGTERM);
    game->wait(10.0);

    game = start_game("combat", as_user, user_home);
    const fs::path out = user_home / "combat.out";
    Background bot(joined(as_user, {program(), "combat"}), cwd, out, user_home / "combat.err");
    EXPECT_TRUE(
        wait_for([&] { return slurp(out).find("monitoring for triggers") != std::string::npos; }, 60.0))
        << bot.out() << bot.err();
    bot.signal(SIGINT);
    EXPECT_EQ(bot.wait(20.0), std::optional<int>(0)) << bot.out() << bot.err();
    // A cache it had to rebuild, or could not write, would have its warning line.
    EXPECT_EQ(bot.out().find("[警告]"), std::string::npos) << bot.out();
    game->signal(SIGTERM);
    game->wait(10.0);

    EXPECT_TRUE(fs::is_empty(cwd));
    EXPECT_EQ(tree_state(prefix()), before) << "something was written into the installed tree";
    desktop.reset();
}

}  // namespace
