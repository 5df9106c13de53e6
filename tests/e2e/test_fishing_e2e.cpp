// tovak-mac fishing against the practice game on a private desktop: fish are caught, Ctrl+C ends it cleanly
// and nothing stays pressed; and as players have the window: at another size, moved, closed and back. Under
// a tiling window manager (TOVAK_DESKTOP=i3) the window keeps its tile's size, the whole 1920 x 1080 screen,
// and the bot reads it at the templates' scale.
#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"
#include "support/fishing_programs.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;
using namespace std::chrono_literals;

int xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions opt;
    opt.timeout = 30.0;
    return run_program(argv, opt).status;
}

// The game's window on this display, found by its process.
std::string window_of(pid_t pid) {
    RunOptions opt;
    opt.timeout = 30.0;
    auto r = run_program({"xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(pid)}, opt);
    return r.out.substr(0, r.out.find('\n'));
}

// The window's top-left corner on this display.
std::pair<int, int> position_of(const std::string& id) {
    RunOptions opt;
    opt.timeout = 30.0;
    const std::string out = run_program({"xdotool", "getwindowgeometry", "--shell", id}, opt).out;
    auto value = [&](const std::string& key) {
        const auto at = out.find(key + "=");
        return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + key.size() + 1);
    };
    return {value("X"), value("Y")};
}

// Moves the window by (dx, dy) as a player would: a window manager honours the client's own request; a
// Wayland compositor does not, so there the window is dragged with Super and the left button on the
// compositor's own seat. Empty once the window has moved, else what was tried and seen.
std::string move_window_by(const std::string& id, int dx, int dy) {
    const auto [x, y] = position_of(id);
    std::ostringstream seen;
    seen << "window " << id << " at " << x << "," << y << "; windowmove status "
         << xdotool({"windowmove", id, std::to_string(x + dx), std::to_string(y + dy)});
    const auto moved = [&, x = x, y = y] { return position_of(id) != std::pair<int, int>{x, y}; };
    if (wait_for(moved, 3.0)) return "";
    const char* host = std::getenv("TOVAK_DESKTOP_HOST_DISPLAY");
    if (!host) return seen.str();
    RunOptions opt;
    opt.timeout = 30.0;
    opt.env["DISPLAY"] = host;
    const int cx = x + 400, cy = y + 250;  // inside the window, on the compositor's output at (0, 0)
    // The far corner of the host screen lies outside the compositor's output.
    std::istringstream host_size(run_program({"xdotool", "getdisplaygeometry"}, opt).out);
    int host_width = 0, host_height = 0;
    host_size >> host_width >> host_height;
    // A compositor slowed by a busy machine may miss a drag, and one drag that went wrong can leave the seat
    // stuck (twice every drag of a case has failed): a player would let go, move the pointer off and back,
    // and drag again, slower.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string pause = std::to_string(0.3 * (attempt + 1));
        const auto at = [&](int px, int py) {
            return std::vector<std::string>{"mousemove", std::to_string(px), std::to_string(py), "sleep",
                                            pause};
        };
        std::vector<std::string> drag{"xdotool"};
        if (attempt > 0)
            for (const auto& part : {std::vector<std::string>{"mouseup", "1", "keyup", "super"},
                                     at(host_width - 1, host_height - 1)})
                drag.insert(drag.end(), part.begin(), part.end());
        for (const auto& part : {at(cx, cy), std::vector<std::string>{"keydown", "super", "mousedown", "1"},
                                 at(cx + dx / 2, cy + dy / 2), at(cx + dx, cy + dy),
                                 std::vector<std::string>{"mouseup", "1", "keyup", "super"}})
            drag.insert(drag.end(), part.begin(), part.end());
        const RunResult r = run_program(drag, opt);
        if (wait_for(moved, 3.0)) return "";
        const auto [nx, ny] = position_of(id);
        seen << "; drag " << attempt + 1 << " status " << r.status << " " << r.err << "-> window at " << nx
             << "," << ny << ", host " << run_program({"xdotool", "getmouselocation"}, opt).out;
    }
    return seen.str();
}

// CPU seconds the process has used so far (user and system), from /proc.
double cpu_seconds(pid_t pid) {
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) {
            stime = std::stod(field);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Game {
    Game(const fs::path& dir, const std::string& name, int seed, std::vector<std::string> extra = {})
        : events(dir / (name + ".jsonl")) {
        std::vector<std::string> argv = {
            GAME,       "--mode",        "fishing", "--seed", std::to_string(seed),
            "--events", events.string(), "--title", "Korvel"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process = std::make_unique<Background>(argv, dir, dir / (name + ".log"), dir / (name + ".err"));
        wait_for([&] { return count_events(events, "ready") > 0; }, 30.0);
    }
    std::size_t count(const std::string& ev) const { return count_events(events, ev); }
    fs::path events;
    std::unique_ptr<Background> process;
};

bool skip_without_desktop() {
    return !std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER");
}

bool tiling_desktop() {
    const char* desktop = std::getenv("TOVAK_DESKTOP");
    return desktop && std::string(desktop) == "i3";
}

// The size the game window has once the bot took it: the resize it asks for, or the tile's.
std::string taken_size() {
    return tiling_desktop() ? "1920 x 1080" : "1139 x 748";
}
std::string taken_resize_event() {
    return tiling_desktop() ? "\"ev\":\"resize\",\"w\":1920,\"h\":1080"
                            : "\"ev\":\"resize\",\"w\":1139,\"h\":748";
}
const std::string SCALED_READING =
    "[窗口] 游戏窗口为 1920 x 1080，不是模板的 1139 x 748：每一帧按模板的比例读取\n";

}  // namespace

TEST(FishingE2E, CatchesFishThenCtrlCLeavesNothingHeld) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs scripts/with-desktop";
    TempDir t;
    fs::path events = t.path / "events.jsonl";
    Background game(
        {GAME, "--mode", "fishing", "--seed", "11", "--events", events.string(), "--title", "Korvel"}, t.path,
        t.path / "game.log", t.path / "game.err");
    for (int i = 0; i < 100 && count_events(events, "ready") == 0; ++i) std::this_thread::sleep_for(100ms);
    // The bot runs from the project tree, so it uses the shipped templates.
    Background bot({TOVAK, "fishing"}, TOVAK_SOURCE_DIR, t.path / "bot.log", t.path / "bot.err");
    for (int i = 0; i < 900 && count_events(events, "catch") < 5; ++i) std::this_thread::sleep_for(100ms);
    bot.signal(SIGINT);
    auto status = bot.wait(30);
    std::this_thread::sleep_for(300ms);
    game.signal(SIGTERM);
    EXPECT_EQ(game.wait(30), std::optional<int>(0));

    std::string log = slurp(t.path / "bot.log") + slurp(t.path / "bot.err"), ev = slurp(events);
    EXPECT_EQ(status, std::optional<int>(0)) << log;
    EXPECT_NE(log.find("\n[退出] 收到 Ctrl+C, 已停止.\n"), std::string::npos) << log;
    EXPECT_GE(count_of(ev, "\"ev\":\"catch\""), 5u) << log;
    EXPECT_LE(count_of(ev, "\"ev\":\"escape\""), 1u) << ev;
    EXPECT_NE(ev.find(taken_resize_event()), std::string::npos) << ev;
    EXPECT_EQ(count_of(log, SCALED_READING), tiling_desktop() ? 1u : 0u) << log;
    auto exit_line = ev.substr(ev.find("\"ev\":\"exit\""));
    EXPECT_NE(exit_line.find("\"held_keys\":[]"), std::string::npos) << exit_line;
    EXPECT_NE(exit_line.find("\"held_buttons\":[]"), std::string::npos) << exit_line;
}

TEST(FishingE2E, SmallWindowMovedTwiceDuringPlayStillCatches) {
    if (skip_without_desktop()) GTEST_SKIP() << "needs scripts/with-desktop";
    if (tiling_desktop()) GTEST_SKIP() << "a tiling manager sizes and places the window itself";
    TempDir t;
    Game game(t.path, "game", 12, {"--size", "800", "500", "--position", "100", "250"});
    ASSERT_EQ(game.count("ready"), 1u);
    Background bot({TOVAK, "fishing"}, TOVAK_SOURCE_DIR, t.path / "bot.log", t.path / "bot.err");
    const double started = mono_now();
    ASSERT_TRUE(wait_for([&] { return slurp(t.path / "bot.log").find("阶段  = ") != std::string::npos; }, 30))
        << slurp(t.path / "bot.log") << slurp(t.path / "bot.err");
    const std::string id = window_of(game.process->pid());
    ASSERT_FALSE(id.empty());
    // Once while the bot waits for the cast screen, once after the first catch.
    EXPECT_EQ(move_window_by(id, 200, -150), "");
    wait_for([&] { return game.count("catch") >= 1; }, 60);
    EXPECT_EQ(move_window_by(id, -250, -80), "");
    wait_for([&] { return game.count("catch") >= 4; }, std::max(1.0, 75.0 - (mono_now() - started)));
    bot.signal(SIGINT);
    const auto status = bot.wait(30);
    game.process->signal(SIGTERM);
    EXPECT_EQ(game.process->wait(30), std::optional<int>(0));

    const std::string log = slurp(t.path / "bot.log") + slurp(t.path / "bot.err"), ev = slurp(game.events);
    EXPECT_EQ(status, std::optional<int>(0)) << log;
    EXPECT_NE(log.find("size  = 1139 x 748\n"), std::string::npos) << log;
    EXPECT_GE(count_of(ev, "\"ev\":\"catch\""), 4u) << log;
    EXPECT_EQ(count_of(ev, "\"ev\":\"escape\""), 0u) << ev;
    EXPECT_EQ(count_of(ev, "\"ev\":\"miss\""), 0u) << ev;
    auto exit_line = ev.substr(ev.find("\"ev\":\"exit\""));
    EXPECT_NE(exit_line.find("\"held_keys\":[]"), std::string::npos) << exit_line;
    EXPECT_NE(exit_line.find("\"held_buttons\":[]"), std::string::npos) << exit_line;
}

// A Wayland compositor does not let the bot raise the game: once another window has the keyboard, no key
// of the game's may reach that window, and the game is still fished.
TEST(FishingE2E, AnotherWindowKeepingTheKeyboardGetsNoKeyAndTheGameIsStillFished) {
    if (skip_without_desktop()) GTEST_SKIP() << "needs scripts/with-desktop";
    if (!std::getenv("TOVAK_DESKTOP_HOST_DISPLAY")) GTEST_SKIP() << "a desktop that refuses the bot's raise";
    TempDir t;
    Game game(t.path, "game", 14);
    ASSERT_EQ(game.count("ready"), 1u);
    Background bot({TOVAK, "fishing"}, TOVAK_SOURCE_DIR, t.path / "bot.log", t.path / "bot.err");
    const auto log = [&] { return slurp(t.path / "bot.log") + slurp(t.path / "bot.err"); };
    ASSERT_TRUE(wait_for([&] { return game.count("catch") >= 1; }, 60)) << log();
    // Opened last, so the compositor gives it the keyboard.
    const fs::path notes_out = t.path / "notes.out";
    Background notes({WINDOW_CLIENT, "--title", "Notes", "--class", "Notes", "--x", "300", "--y", "100",
                      "--width", "240", "--height", "160"},
                     t.path, notes_out, t.path / "notes.err", {}, [] {
                         // The client leaves when its standard input ends; this one holds both ends itself.
                         int p[2];
                         if (::pipe(p) == 0) ::dup2(p[0], 0);
                     });
    ASSERT_TRUE(wait_for([&] { return slurp(notes_out).find("ready ") != std::string::npos; }, 30))
        << slurp(t.path / "notes.err");
    // The player's pointer goes there too: the compositor's pointer, which no X client can move.
    const std::string ready = slurp(notes_out);
    const std::string notes_id = ready.substr(6, ready.find('\n') - 6);
    const auto [nx, ny] = position_of(notes_id);
    RunOptions host;
    host.timeout = 30.0;
    host.env["DISPLAY"] = std::getenv("TOVAK_DESKTOP_HOST_DISPLAY");
    run_program({"xdotool", "mousemove", std::to_string(nx + 120), std::to_string(ny + 80)}, host);
    const std::size_t caught = game.count("catch");
    wait_for([&] { return game.count("catch") >= caught + 2; }, 60);
    bot.signal(SIGINT);
    const auto status = bot.wait(30);
    notes.signal(SIGTERM);
    game.process->signal(SIGTERM);
    EXPECT_EQ(game.process->wait(30), std::optional<int>(0));

    const std::string ev = slurp(game.events);
    EXPECT_EQ(status, std::optional<int>(0)) << log();
    EXPECT_EQ(slurp(notes_out).find("key "), std::string::npos) << slurp(notes_out);
    EXPECT_GE(count_of(ev, "\"ev\":\"catch\""), caught + 2) << log();
    EXPECT_NE(log().find(" 直接发给游戏窗口（hold=0.12s）：游戏窗口没有键盘焦点"), std::string::npos)
        << log();
    auto exit_line = ev.substr(ev.find("\"ev\":\"exit\""));
    EXPECT_NE(exit_line.find("\"held_keys\":[]"), std::string::npos) << exit_line;
    EXPECT_NE(exit_line.find("\"held_buttons\":[]"), std::string::npos) << exit_line;
}

TEST(FishingE2E, GameKilledAndStartedAgainIsSaidWaitedForQuietlyAndFishedAgain) {
    if (skip_without_desktop()) GTEST_SKIP() << "needs scripts/with-desktop";
    TempDir t;
    auto first = std::make_unique<Game>(t.path, "first", 13);
    Background bot({TOVAK, "fishing"}, TOVAK_SOURCE_DIR, t.path / "bot.log", t.path / "bot.err");
    const auto log = [&] { return slurp(t.path / "bot.log") + slurp(t.path / "bot.err"); };
    ASSERT_TRUE(wait_for([&] { return first->count("battle") >= 1; }, 90)) << log();
    first->process->signal(SIGKILL);
    ASSERT_EQ(first->process->wait(10), std::optional<int>(128 + SIGKILL));
    const std::string gone = "[窗口] 游戏窗口已不在屏幕上";
    ASSERT_TRUE(wait_for([&] { return log().find(gone) != std::string::npos; }, 15)) << log();

    // Waiting: a look every half second, not a spin (a generous bound: 5 % of one core).
    const double cpu_before = cpu_seconds(bot.pid()), wall_before = mono_now();
    std::this_thread::sleep_for(3s);
    const double share = (cpu_seconds(bot.pid()) - cpu_before) / (mono_now() - wall_before);
    EXPECT_LT(share, 0.05) << "the waiting bot used " << share * 100 << " % of a core";

    Game second(t.path, "second", 14);
    ASSERT_TRUE(
        wait_for([&] { return log().find("[窗口] 已重新找到游戏窗口: pid=") != std::string::npos; }, 15))
        << log();
    EXPECT_TRUE(wait_for([&] { return second.count("catch") >= 1; }, 90)) << log();
    bot.signal(SIGINT);
    EXPECT_EQ(bot.wait(30), std::optional<int>(0)) << log();
    second.process->signal(SIGTERM);
    EXPECT_EQ(second.process->wait(30), std::optional<int>(0));

    const std::string out = log(), ev = slurp(second.events);
    EXPECT_EQ(count_of(out, gone), 1u) << out;
    EXPECT_NE(out.find("[窗口] 已重新找到游戏窗口: pid=" + std::to_string(second.process->pid()) +
                       ", size = " + taken_size() + "，回到等待阶段\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n[退出] 收到 Ctrl+C, 已停止.\n"), std::string::npos) << out;
    EXPECT_EQ(slurp(t.path / "bot.err"), "");
    EXPECT_NE(ev.find(taken_resize_event()), std::string::npos) << ev;
    auto exit_line = ev.substr(ev.find("\"ev\":\"exit\""));
    EXPECT_NE(exit_line.find("\"held_keys\":[]"), std::string::npos) << exit_line;
    EXPECT_NE(exit_line.find("\"held_buttons\":[]"), std::string::npos) << exit_line;
}
