// tovak-mac under faults, against the practice game on a desktop of each test's own: the game killed in each
// fishing phase, Ctrl+C in each phase, the X server or the sound server killed, a storm of SIGINTs, SIGTERM
// and SIGHUP mid-press, a stop asked for during the set-up, the user moving the pointer or holding Ctrl
// while the bot works, text typed into another window while a command runs, Ctrl+Z and SIGCONT, a second
// bot on the same display, a broken standard output and closed standard descriptors. After every exit
// nothing the bot pressed stays pressed.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/process.hpp"

// Last: Xlib's macros would clash with the test framework's names.
#include <X11/Xlib.h>

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;

const fs::path BUILD = TOVAK_BINARY_DIR;
const fs::path SOURCE = TOVAK_SOURCE_DIR;
const fs::path TOVAK = BUILD / "src/tovak-mac";
const fs::path GAME = BUILD / "sim/Applications/Korvel.app/Contents/MacOS/Korvel";
const fs::path HELPER = BUILD / "src/audio_process_tap/audio_process_tap";
const fs::path NOTES_WINDOW = BUILD / "tests/integration/hotkey_support/hotkey_korvel_window";

const std::string FISHING_STOPPED = "\n[退出] 收到 Ctrl+C, 已停止.\n";
const std::string COMBAT_STOPPING = "\n[退出] 收到 Ctrl+C, 正在停止 ...\n";

// Keys and mouse buttons the X server holds down, as names; empty when nothing is held.
std::vector<std::string> held_on_server(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return {"(display gone)"};
    std::vector<std::string> held;
    char keys[32] = {};
    XQueryKeymap(d, keys);
    for (int code = 0; code < 256; ++code)
        if (keys[code / 8] & (1 << (code % 8))) held.push_back("key " + std::to_string(code));
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    for (int b = 1; b <= 5; ++b)
        if (mask & (Button1Mask << (b - 1))) held.push_back("button " + std::to_string(b));
    XCloseDisplay(d);
    return held;
}

// Whether the program `exe` runs as `pid` with a handler of its own for `sig` (its SigCgt mask), so a
// signal sent now reaches the program and not the default action. Before the exec the mask is the test's.
bool catches(pid_t pid, const fs::path& exe, int sig) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != exe) return false;
    const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("SigCgt:");
    if (at == std::string::npos) return false;
    const unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
    return (mask >> (sig - 1)) & 1u;
}

// The pointer's position on the server.
std::pair<int, int> pointer_on_server(Display* d) {
    Window root = 0, child = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
}

// Keys and buttons the game holds down by its own log (every route, the bot's sent events included).
std::set<std::string> held_by_game(const fs::path& events) {
    std::set<std::string> held;
    for (const auto& e : read_events(events)) {
        if (e.ev != "key" && e.ev != "button") continue;
        const std::string what = e.ev == "key"
                                     ? "key " + std::to_string(static_cast<int>(e.num("keycode")))
                                     : "button " + std::to_string(static_cast<int>(e.num("button")));
        if (e.line.find("\"down\":true") != std::string::npos)
            held.insert(what);
        else
            held.erase(what);
    }
    return held;
}

// The process's state letter from /proc (R, S, T for stopped, ...).
char process_state(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Events of the game that the bot's raise, resize, keys and clicks make.
std::size_t touches(const fs::path& events) {
    return count_events(events, "focus") + count_events(events, "resize") + count_events(events, "key") +
           count_events(events, "button");
}

class FaultsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER"))
            GTEST_SKIP() << "needs scripts/with-desktop (DISPLAY and PULSE_SERVER)";
        for (const auto& p : {TOVAK, GAME, HELPER}) ASSERT_TRUE(fs::exists(p)) << p << " not built";
        // A project tree of its own, the program included, so the lookup never reaches this checkout.
        fs::create_directories(tree.path / "bin");
        fs::create_directories(tree.path / "scripts");
        fs::create_directories(tree.path / "assets/bg");
        for (const char* shot : {"done.png", "done2.png"})  // what `test` checks offline
            fs::copy_file(SOURCE / "assets/bg" / shot, tree.path / "assets/bg" / shot);
        fs::copy(SOURCE / "assets/templates", tree.path / "assets/templates");
        fs::create_directories(tree.path / "assets/sounds");
        fs::copy_file(SOURCE / "assets/sounds/dodge.wav", tree.path / "assets/sounds/dodge.wav");
        fs::copy_file(TOVAK, bot_path);
        fs::copy_file(HELPER, tree.path / "scripts/audio_process_tap");
        desktop = std::make_unique<NestedDesktop>(tree.path);
        ASSERT_TRUE(desktop->up()) << slurp(tree.path / "desktop.err");
    }

    std::unique_ptr<Background> start_game(const std::string& mode, int seed) {
        // Of several games the combat bot takes the one with a window on its display: those of other
        // desktops are no concern, one still on this desktop would be.
        EXPECT_TRUE(wait_for([&] { return games_on_display(desktop->display()).empty(); }, 60.0))
            << "another Korvel runs on this desktop";
        ++games;
        events = tree.path / ("events-" + std::to_string(games) + ".jsonl");
        auto game = std::make_unique<Background>(
            std::vector<std::string>{GAME.string(), "--mode", mode, "--seed", std::to_string(seed),
                                     "--events", events.string()},
            tree.path, tree.path / "game.out", tree.path / "game.err", desktop->env());
        EXPECT_TRUE(wait_for([&] { return count_events(events, "ready") > 0; }, 30.0))
            << slurp(tree.path / "game.err");
        if (mode == "combat") {
            EXPECT_TRUE(wait_for([&] { return count_events(events, "audio_ready") > 0; }, 30.0));
        }
        return game;
    }

    std::unique_ptr<Background> start_bot(const std::string& command) {
        ++runs;
        return std::make_unique<Background>(std::vector<std::string>{bot_path.string(), command}, tree.path,
                                            bot_out(), bot_err(), desktop->env());
    }
    fs::path bot_out() const { return tree.path / ("bot-" + std::to_string(runs) + ".out"); }
    fs::path bot_err() const { return tree.path / ("bot-" + std::to_string(runs) + ".err"); }

    // Ends the game with SIGTERM; gives its exit event.
    Event end_game(Background& game) {
        game.signal(SIGTERM);
        EXPECT_EQ(game.wait(15.0), std::optional<int>(0));
        for (const auto& e : read_events(events))
            if (e.ev == "exit") return e;
        ADD_FAILURE() << "the game wrote no exit event";
        return {};
    }

    bool reached(const struct Phase& phase);

    void expect_nothing_held(const std::string& when) {
        EXPECT_EQ(held_on_server(desktop->display()), std::vector<std::string>{}) << when;
    }

    TempDir tree;
    fs::path bot_path = tree.path / "bin/tovak-mac";
    std::unique_ptr<NestedDesktop> desktop;
    fs::path events;
    int games = 0, runs = 0;
};

// The moment of a fishing round to act in, by the game's own event that starts it (or, before the first
// cast, the bot's word that it has found the window).
struct Phase {
    const char* name;
    const char* event;
    double after;  // seconds after the event
};
constexpr std::array<Phase, 4> FISHING_PHASES = {{
    {"waiting for the cast", nullptr, 0.0},
    {"waiting for the bite", "cast", 0.5},
    {"battle", "battle", 1.0},
    {"result", "result", 0.0},
}};

bool FaultsE2E::reached(const Phase& phase) {
    const bool seen =
        phase.event
            ? wait_for([&] { return count_events(events, phase.event) > 0; }, 90.0)
            : wait_for([&] { return slurp(bot_out()).find("已找到游戏窗口") != std::string::npos; }, 30.0);
    std::this_thread::sleep_for(std::chrono::duration<double>(phase.after));
    return seen;
}

TEST_F(FaultsE2E, GameKilledInEachFishingPhaseLeavesTheBotRunningUntilCtrlC) {
    for (const auto& phase : FISHING_PHASES) {
        SCOPED_TRACE(phase.name);
        auto game = start_game("fishing", 21);
        auto bot = start_bot("fishing");
        ASSERT_TRUE(reached(phase)) << bot->out();
        game->signal(SIGKILL);
        ASSERT_EQ(game->wait(10.0), std::optional<int>(128 + SIGKILL));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ASSERT_FALSE(bot->wait(0.0)) << "the bot ended when the game died:\n" << bot->out() << bot->err();
        EXPECT_EQ(bot->err(), "");

        bot->signal(SIGINT);
        ASSERT_EQ(bot->wait(15.0), std::optional<int>(0)) << bot->out() << bot->err();
        EXPECT_NE(bot->out().find(FISHING_STOPPED), std::string::npos) << bot->out();
        expect_nothing_held(phase.name);
    }
}

TEST_F(FaultsE2E, CtrlCInEachFishingPhaseLeavesNothingHeld) {
    for (Phase phase : FISHING_PHASES) {
        SCOPED_TRACE(phase.name);
        // Right at the window line the templates are still loading: a Ctrl+C there belongs to the set-up
        // (AStopDuringTheSetUpStartsNothingFurther). The wait for the cast begins once the loop runs.
        if (!phase.event) phase.after = 0.3;
        auto game = start_game("fishing", 22);
        auto bot = start_bot("fishing");
        ASSERT_TRUE(reached(phase)) << bot->out();
        bot->signal(SIGINT);
        ASSERT_EQ(bot->wait(15.0), std::optional<int>(0)) << bot->out() << bot->err();
        EXPECT_NE(bot->out().find(FISHING_STOPPED), std::string::npos) << bot->out();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Event exit = end_game(*game);
        EXPECT_EQ(exit.list("held_keys"), "") << exit.line;
        EXPECT_EQ(exit.list("held_buttons"), "") << exit.line;
        expect_nothing_held(phase.name);
    }
}

TEST_F(FaultsE2E, CtrlCDuringADodgeAndItsBurstLeavesNothingHeld) {
    auto game = start_game("combat", 4);
    auto bot = start_bot("combat");
    ASSERT_TRUE(
        wait_for([&] { return slurp(bot_out()).find("monitoring for triggers") != std::string::npos; }, 30.0))
        << bot->out() << bot->err();
    // Inside the burst that follows the first dodge.
    ASSERT_TRUE(wait_for([&] { return count_events(events, "dodge") > 0; }, 90.0)) << bot->out();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bot->signal(SIGINT);
    ASSERT_EQ(bot->wait(15.0), std::optional<int>(0)) << bot->out() << bot->err();
    const std::string out = bot->out();
    auto stopping = out.find(COMBAT_STOPPING);
    ASSERT_NE(stopping, std::string::npos) << out;
    EXPECT_NE(out.find("[INFO] ProcessTapListener stopped\n", stopping), std::string::npos) << out;
    EXPECT_NE(out.find("[INFO] LeftBurstClicker stopped\n", stopping), std::string::npos) << out;
    Event exit = end_game(*game);
    EXPECT_EQ(exit.list("held_keys"), "") << exit.line;
    EXPECT_EQ(exit.list("held_buttons"), "") << exit.line;
    expect_nothing_held("after the burst was cut short");
}

// SIGTERM (a `kill`) and SIGHUP (the terminal closed) while the bot holds a key or a button: the same exit
// path as Ctrl+C, then the signal's own status.
TEST_F(FaultsE2E, TerminationSignalsMidPressLeaveNothingHeld) {
    struct Case {
        const char* command;
        int signal;
    };
    for (const Case c : {Case{"fishing", SIGTERM}, Case{"fishing", SIGHUP}, Case{"combat", SIGTERM},
                         Case{"combat", SIGHUP}}) {
        const std::string command = c.command;
        SCOPED_TRACE(command + " " + strsignal(c.signal));
        auto game = start_game(command, 27);
        auto bot = start_bot(command);
        if (command == "fishing") {  // during the cast's F hold
            ASSERT_TRUE(wait_for(
                [&] {
                    const std::string log = slurp(events);
                    return log.find("\"key\":\"f\",\"keycode\":41,\"down\":true") != std::string::npos;
                },
                60.0))
                << bot->out() << bot->err();
        } else {  // inside the burst that follows the first dodge
            ASSERT_TRUE(wait_for([&] { return count_events(events, "dodge") > 0; }, 90.0)) << bot->out();
            ASSERT_TRUE(wait_for([&] { return count_events(events, "button") > 2; }, 10.0)) << bot->out();
        }
        bot->signal(c.signal);
        ASSERT_EQ(bot->wait(3.0), std::optional<int>(128 + c.signal)) << bot->out() << bot->err();
        EXPECT_NE(bot->out().find("[退出] 收到 Ctrl+C"), std::string::npos) << bot->out();
        expect_nothing_held("after the signal");
        Event exit = end_game(*game);
        EXPECT_EQ(exit.list("held_keys"), "") << exit.line;
        EXPECT_EQ(exit.list("held_buttons"), "") << exit.line;
    }
}

// A stop asked for before a command's loop: nothing further starts, and the program ends as a failure (the
// signal's status for a termination signal). The game sees no raise, resize, key or click of the bot's.
TEST_F(FaultsE2E, AStopDuringTheSetUpStartsNothingFurther) {
    struct Case {
        const char* command;
        const char* game_mode;
        int signal;
        const char* never;  // a line the command prints only once its set-up is done ("": none)
    };
    for (const Case c :
         {Case{"test", "fishing", SIGINT, ""}, Case{"fishing", "fishing", SIGTERM, "已找到游戏窗口"},
          Case{"fishing", "fishing", SIGINT, "已找到游戏窗口"},
          Case{"combat", "combat", SIGINT, "声音触发模式启动"}}) {
        SCOPED_TRACE(std::string(c.command) + " " + strsignal(c.signal));
        auto game = start_game(c.game_mode, 28);
        const std::size_t before = touches(events);
        auto bot = start_bot(c.command);
        // Sent as soon as the program handles it: for SIGINT that is the command's first step.
        // Polled tightly: combat's set-up takes a few milliseconds only.
        bool handled = false;
        for (int i = 0; i < 30000 && !handled; ++i) {
            handled = catches(bot->pid(), bot_path, c.signal);
            if (!handled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(handled) << bot->err();
        bot->signal(c.signal);
        const int status = c.signal == SIGINT ? 1 : 128 + c.signal;
        ASSERT_EQ(bot->wait(15.0), std::optional<int>(status)) << bot->out() << bot->err();
        EXPECT_NE(bot->err().find("InterruptRequest"), std::string::npos) << bot->err();
        if (*c.never) {
            EXPECT_EQ(bot->out().find(c.never), std::string::npos) << bot->out();
        }
        // Ctrl+C's request travels through the debounce's thread, so a raise may already be under way when
        // it lands; the resize, the keys and the clicks come later and never follow it.
        if (c.signal != SIGINT || std::string(c.command) == "test") {
            EXPECT_EQ(touches(events), before) << slurp(events);
        } else {
            EXPECT_EQ(
                count_events(events, "resize") + count_events(events, "key") + count_events(events, "button"),
                0u)
                << slurp(events);
        }
        end_game(*game);
    }
}

// The user moves the pointer across the game while the burst clicks: every click happens where the pointer
// is, and the program never puts it back where a click began.
TEST_F(FaultsE2E, CombatClicksNeverMoveThePointerBack) {
    auto game = start_game("combat", 29);
    auto bot = start_bot("combat");
    ASSERT_TRUE(wait_for([&] { return count_events(events, "dodge") > 0; }, 90.0)) << bot->out();
    Display* d = XOpenDisplay(desktop->display().c_str());
    ASSERT_NE(d, nullptr);
    const std::size_t buttons_before = count_events(events, "button");
    std::vector<std::string> moved_back;
    for (int step = 0; step < 60 && moved_back.empty(); ++step) {
        const int x = 200 + 7 * step, y = 300 + 3 * step;  // a fresh point each step, inside the window
        XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
        XSync(d, False);
        for (int look = 0; look < 5; ++look) {
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
            const auto [px, py] = pointer_on_server(d);
            if (px != x || py != y)
                moved_back.push_back("step " + std::to_string(step) + ": at (" + std::to_string(px) + ", " +
                                     std::to_string(py) + ")");
        }
    }
    XCloseDisplay(d);
    const std::size_t clicks = count_events(events, "button") - buttons_before;
    bot->signal(SIGINT);
    ASSERT_EQ(bot->wait(15.0), std::optional<int>(0)) << bot->out() << bot->err();
    EXPECT_EQ(moved_back, std::vector<std::string>{});
    EXPECT_GE(clicks, 2u) << "the moves missed the burst: " << slurp(events);
    end_game(*game);
}

// The user holds Ctrl while the bot casts: the bot's own F is not the user's Ctrl+F, so no recording starts.
TEST_F(FaultsE2E, CtrlHeldWhileTheBotCastsStartsNoRecording) {
    auto game = start_game("fishing", 30);
    auto bot = start_bot("fishing");
    ASSERT_TRUE(wait_for([&] { return slurp(bot_out()).find("已找到游戏窗口") != std::string::npos; }, 30.0))
        << bot->out() << bot->err();
    RunOptions opt;
    opt.env["DISPLAY"] = desktop->display();
    opt.timeout = 30.0;
    ASSERT_EQ(run_program({"xdotool", "keydown", "Control_L"}, opt).status, 0);
    const bool cast = wait_for([&] { return count_events(events, "cast") > 0; }, 60.0);
    // Long enough for a recording that had started to say so.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(run_program({"xdotool", "keyup", "Control_L"}, opt).status, 0);
    ASSERT_TRUE(cast) << bot->out();
    bot->signal(SIGINT);
    ASSERT_EQ(bot->wait(15.0), std::optional<int>(0)) << bot->out() << bot->err();
    EXPECT_EQ(bot->out().find("[tovak-hotkey]"), std::string::npos) << bot->out();
    expect_nothing_held("after Ctrl went up");
    end_game(*game);
}

TEST_F(FaultsE2E, XServerKilledEndsEachCommandWithStatusOneAndAClearMessage) {
    for (const std::string command : {"fishing", "combat"}) {
        SCOPED_TRACE(command);
        if (command == "combat") {  // a fresh desktop: the first one is gone
            desktop.reset();
            desktop = std::make_unique<NestedDesktop>(tree.path);
            ASSERT_TRUE(desktop->up());
        }
        auto game = start_game(command, 23);
        auto bot = start_bot(command);
        const std::string running = command == "fishing" ? "已找到游戏窗口" : "monitoring for triggers";
        ASSERT_TRUE(wait_for([&] { return slurp(bot_out()).find(running) != std::string::npos; }, 30.0))
            << bot->out() << bot->err();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        auto servers = desktop->x_server();
        ASSERT_EQ(servers.size(), 1u);
        ::kill(servers.front(), SIGKILL);
        ASSERT_EQ(bot->wait(20.0), std::optional<int>(1)) << bot->out() << bot->err();
        EXPECT_NE(bot->err().find("与 X 服务器的连接已断开"), std::string::npos) << bot->err();
        if (command == "fishing") {  // what the run did, as on every other way out
            EXPECT_NE(bot->out().find("\n[退出] 出错，已停止.\n[汇总] 抛竿 "), std::string::npos)
                << bot->out();
        }
    }
}

TEST_F(FaultsE2E, SoundServerKilledEndsCombatByItself) {
    auto game = start_game("combat", 24);
    auto bot = start_bot("combat");
    ASSERT_TRUE(
        wait_for([&] { return slurp(bot_out()).find("monitoring for triggers") != std::string::npos; }, 30.0))
        << bot->out() << bot->err();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto servers = desktop->sound_server();
    ASSERT_EQ(servers.size(), 1u);
    ::kill(servers.front(), SIGKILL);
    ASSERT_EQ(bot->wait(20.0), std::optional<int>(0)) << bot->out() << bot->err();
    const std::string out = bot->out();
    EXPECT_NE(out.find("与音频服务器的连接已断开"), std::string::npos) << out << bot->err();
    auto stopped = out.find("[INFO] ProcessTapListener stopped\n");
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_NE(out.find("[INFO] LeftBurstClicker stopped\n", stopped), std::string::npos) << out;
    Event exit = end_game(*game);
    EXPECT_EQ(exit.list("held_buttons"), "") << exit.line;
}

TEST_F(FaultsE2E, AStormOfSigintsGivesOneCleanExit) {
    for (const std::string command : {"fishing", "combat"}) {
        SCOPED_TRACE(command);
        auto game = start_game(command, 25);
        auto bot = start_bot(command);
        const std::string running = command == "fishing" ? "已找到游戏窗口" : "monitoring for triggers";
        ASSERT_TRUE(wait_for([&] { return slurp(bot_out()).find(running) != std::string::npos; }, 30.0))
            << bot->out() << bot->err();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (int i = 0; i < 100; ++i) {  // 100 in one second
            bot->signal(SIGINT);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(bot->wait(15.0), std::optional<int>(0)) << bot->out() << bot->err();
        EXPECT_EQ(count_of(bot->out(), "[退出]"), 1u) << bot->out();
        EXPECT_EQ(bot->err(), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Event exit = end_game(*game);
        EXPECT_EQ(exit.list("held_keys"), "") << exit.line;
        EXPECT_EQ(exit.list("held_buttons"), "") << exit.line;
    }
}

TEST_F(FaultsE2E, TextTypedIntoAnotherWindowAppearsNowhere) {
    const std::string secret = "quietly typed words 7391";
    auto game = start_game("fishing", 26);
    TempDir elsewhere;  // the other window's own key log stays out of the searched tree
    const fs::path notes_out = elsewhere.path / "notes.out";
    auto notes = std::make_unique<Background>(
        std::vector<std::string>{NOTES_WINDOW.string(), "notes", "400", "300", "--print-keys"},
        elsewhere.path, notes_out, elsewhere.path / "notes.err", desktop->env());
    ASSERT_TRUE(wait_for([&] { return slurp(notes_out).find("ready ") != std::string::npos; }, 30.0));
    const std::string out = slurp(notes_out);
    const std::string notes_id = out.substr(out.find("ready ") + 6, out.find('\n') - out.find("ready ") - 6);
    auto bot = start_bot("fishing");
    ASSERT_TRUE(wait_for([&] { return count_events(events, "cast") > 0; }, 60.0)) << bot->out();

    auto xdotool = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions opt;
        opt.env["DISPLAY"] = desktop->display();
        opt.timeout = 30.0;
        return run_program(argv, opt).status;
    };
    // A screenshot and a short recording on the way, so the program writes every kind of file it writes.
    ASSERT_EQ(xdotool({"windowfocus", "--sync", notes_id}), 0);
    const auto past_debounce = [] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); };
    ASSERT_EQ(xdotool({"key", "ctrl+p"}), 0);
    past_debounce();
    ASSERT_EQ(xdotool({"key", "ctrl+f"}), 0);
    ASSERT_TRUE(
        wait_for([&] { return slurp(bot_out()).find("Ctrl+F: 开始录制") != std::string::npos; }, 15.0))
        << bot->out();
    ASSERT_EQ(xdotool({"windowfocus", "--sync", notes_id}), 0);
    ASSERT_EQ(xdotool({"type", "--delay", "30", secret}), 0);
    ASSERT_TRUE(wait_for([&] { return count_of(slurp(notes_out), "\nkey ") >= secret.size(); }, 15.0))
        << "the other window did not get the text";
    past_debounce();
    ASSERT_EQ(xdotool({"key", "ctrl+e"}), 0);
    ASSERT_TRUE(wait_for([&] { return slurp(bot_out()).find("Ctrl+E: 已保存") != std::string::npos; }, 15.0))
        << bot->out();
    bot->signal(SIGINT);
    ASSERT_EQ(bot->wait(15.0), std::optional<int>(0)) << bot->out() << bot->err();
    EXPECT_NE(bot->out().find("Ctrl+P: 已保存"), std::string::npos) << bot->out();

    // Every file of the project tree (the program's output, its screenshot and recording, the cache), the
    // text whole and its longest word alike.
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(tree.path)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string content = slurp(entry.path());
        EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
        EXPECT_EQ(content.find("quietly"), std::string::npos) << entry.path();
    }
    EXPECT_GE(files, 5u);
    end_game(*game);
}

// Ctrl+Z in a battle and during a combat burst: everything the bot holds comes up, one line says so, and the
// process stops; the game sees nothing of it while it is stopped. SIGCONT: one line, and the bot carries on
// (the battle is played on, the next warning dodged). Ctrl+C then ends it as always, nothing held.
TEST_F(FaultsE2E, CtrlZReleasesEverythingThenStopsAndSigcontCarriesOn) {
    struct Case {
        const char* command;
        const char* busy_event;  // the game's event after which the bot is busy pressing
        const char* carry_on_event;
    };
    for (const Case c : {Case{"fishing", "battle_start", "key"}, Case{"combat", "dodge", "dodge"}}) {
        const std::string command = c.command;
        SCOPED_TRACE(command);
        auto game = start_game(command, 31);
        auto bot = start_bot(command);
        ASSERT_TRUE(wait_for([&] { return count_events(events, c.busy_event) > 0; }, 90.0))
            << bot->out() << bot->err();
        if (command == "fishing") {  // inside the battle's taps
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        } else {  // inside the burst that follows the dodge
            const std::size_t buttons = count_events(events, "button");
            ASSERT_TRUE(wait_for([&] { return count_events(events, "button") > buttons + 2; }, 10.0));
        }
        bot->signal(SIGTSTP);
        ASSERT_TRUE(wait_for([&] { return process_state(bot->pid()) == 'T'; }, 15.0)) << bot->out();
        EXPECT_NE(bot->out().find("\n[暂停] 收到 Ctrl+Z, 已松开所有按键, 已暂停.\n"), std::string::npos)
            << bot->out();
        expect_nothing_held("while stopped");
        EXPECT_EQ(held_by_game(events), std::set<std::string>{}) << slurp(events);
        // Stopped means stopped: no key or click reaches the game meanwhile.
        const std::size_t input = count_events(events, "key") + count_events(events, "button");
        const std::size_t carried = count_events(events, c.carry_on_event);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(count_events(events, "key") + count_events(events, "button"), input);
        EXPECT_EQ(process_state(bot->pid()), 'T');

        bot->signal(SIGCONT);
        ASSERT_TRUE(wait_for(
            [&] { return bot->out().find("[继续] 收到 SIGCONT, 继续运行.\n") != std::string::npos; }, 15.0))
            << bot->out();
        EXPECT_TRUE(wait_for([&] { return count_events(events, c.carry_on_event) > carried; }, 60.0))
            << "the bot did not carry on:\n"
            << bot->out() << bot->err();
        bot->signal(SIGINT);
        ASSERT_EQ(bot->wait(15.0), std::optional<int>(0)) << bot->out() << bot->err();
        EXPECT_EQ(count_of(bot->out(), "[暂停]"), 1u) << bot->out();
        EXPECT_EQ(bot->err(), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Event exit = end_game(*game);
        EXPECT_EQ(exit.list("held_keys"), "") << exit.line;
        EXPECT_EQ(exit.list("held_buttons"), "") << exit.line;
        expect_nothing_held("after Ctrl+C");
    }
}

// One bot per display and user: the second is told which process runs and ends with status 1, one on
// another display is not stopped by the lock, and a bot that was killed leaves no lock behind.
TEST_F(FaultsE2E, ASecondBotOnTheDisplayNamesTheFirstAndTheLockDiesWithIt) {
    auto game = start_game("fishing", 32);
    auto first = start_bot("fishing");
    ASSERT_TRUE(wait_for([&] { return slurp(bot_out()).find("已找到游戏窗口") != std::string::npos; }, 30.0))
        << first->out() << first->err();
    RunOptions opt;
    opt.cwd = tree.path;
    for (const auto& entry : desktop->env())
        opt.env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
    opt.timeout = 30.0;
    const auto second = run_program({bot_path.string(), "fishing"}, opt);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    EXPECT_EQ(second.err, "tovak-mac 已在本显示器上运行（pid " + std::to_string(first->pid()) +
                              "，命令: tovak-mac fishing），同一显示器上每个用户只能运行一个\n");
    EXPECT_EQ(second.out, "");
    // Another display is another lock: that one gets as far as its X server (there is none).
    RunOptions elsewhere = opt;
    elsewhere.env["DISPLAY"] = ":" + std::to_string(9000 + (::getpid() % 900));
    elsewhere.env["XDG_RUNTIME_DIR"] = tree.path.string();  // that display's lock file goes with the test
    const auto other = run_program({bot_path.string(), "combat"}, elsewhere);
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.err.find("已在本显示器上运行"), std::string::npos) << other.err;

    first->signal(SIGKILL);
    ASSERT_EQ(first->wait(10.0), std::optional<int>(128 + SIGKILL));
    auto next = start_bot("fishing");
    ASSERT_TRUE(wait_for([&] { return slurp(bot_out()).find("已找到游戏窗口") != std::string::npos; }, 30.0))
        << next->out() << next->err();
    // Past the set-up (the templates load after that line), where Ctrl+C ends the command with status 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    next->signal(SIGINT);
    EXPECT_EQ(next->wait(15.0), std::optional<int>(0)) << next->out() << next->err();
    end_game(*game);
}

// `fishing | head -n 3` and the like: once standard output's reader is gone the command ends as Ctrl+C ends
// it, holds released, with status 1 and one line on standard error; combat alike, although it writes
// nothing more once it listens.
TEST_F(FaultsE2E, ABrokenStdoutEndsEachCommandCleanlyWithStatusOne) {
    struct Case {
        const char* command;
        const char* last_line_read;  // the reader goes away after the line holding this
    };
    for (const Case c : {Case{"fishing", "[阶段] 等待->开始"}, Case{"combat", "monitoring for triggers"}}) {
        const std::string command = c.command;
        SCOPED_TRACE(command);
        auto game = start_game(command, 33);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const fs::path err = tree.path / (command + "-broken.err");
        Background bot({bot_path.string(), command}, tree.path, tree.path / (command + "-broken.out"),
                       tree.path / (command + "-broken.unused"), desktop->env(), [&] {
                           ::dup2(out[1], 1);
                           ::close(out[0]);
                           ::close(out[1]);
                           const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                           ::dup2(e, 2);
                       });
        ::close(out[1]);
        std::string read;
        char buf[4096];
        const double give_up = mono_now() + 90.0;
        while (read.find(c.last_line_read) == std::string::npos && mono_now() < give_up) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            read.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        ASSERT_NE(read.find(c.last_line_read), std::string::npos) << read << slurp(err);
        ASSERT_EQ(bot.wait(15.0), std::optional<int>(1)) << slurp(err);
        EXPECT_EQ(slurp(err), "[退出] 标准输出已断开（管道的读取端已关闭）, 已停止.\n");
        expect_nothing_held("after the reader went away");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Event exit = end_game(*game);
        EXPECT_EQ(exit.list("held_keys"), "") << exit.line;
        EXPECT_EQ(exit.list("held_buttons"), "") << exit.line;
    }
}

// Started with its standard descriptors closed, the bot fills them with /dev/null before anything else takes
// their numbers: it plays, and Ctrl+C still ends it with status 0.
TEST_F(FaultsE2E, ClosedStandardDescriptorsAreFilledWithDevNull) {
    auto game = start_game("fishing", 34);
    Background bot({bot_path.string(), "fishing"}, tree.path, tree.path / "closed.out",
                   tree.path / "closed.err", desktop->env(), [] {
                       for (int fd = 0; fd <= 2; ++fd) ::close(fd);
                   });
    ASSERT_TRUE(wait_for([&] { return count_events(events, "cast") > 0; }, 60.0)) << slurp(events);
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(bot.pid()) + "/fd/" + std::to_string(fd), ec),
                  "/dev/null")
            << fd;
    }
    ::kill(bot.pid(), SIGINT);
    EXPECT_EQ(bot.wait(15.0), std::optional<int>(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Event exit = end_game(*game);
    EXPECT_EQ(exit.list("held_keys"), "") << exit.line;
}

}  // namespace
