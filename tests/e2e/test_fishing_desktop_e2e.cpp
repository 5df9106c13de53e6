// tovak-mac fishing on desktops as players have them. A practice game that refuses the resize and keeps its
// window at another size: the bot says the size once, reads every frame at the templates' scale and catches
// fish as it does at 1139 x 748 (the game draws its screens by the window's size: text by the height, places
// by the width). A keyboard layout with other letters on the A, D and F positions: said at start-up. A
// larger notes window that names the game in its title: the game's own window is taken, the notes window
// is left at its size, and the choice is said.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/fishing_programs.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;

// The window's size as the X server has it, "1500 x 900", or what xwininfo said when it could not tell.
std::string x_window_size(const std::string& id) {
    RunOptions opt;
    opt.timeout = 30.0;
    const RunResult r = run_program({"xwininfo", "-id", id}, opt);
    const auto field = [&](const std::string& name) {
        const auto at = r.out.find("  " + name + ": ");
        return at == std::string::npos
                   ? std::string("?")
                   : r.out.substr(at + name.size() + 4, r.out.find('\n', at) - at - name.size() - 4);
    };
    if (r.status != 0) return "xwininfo: " + r.out + r.err;
    return field("Width") + " x " + field("Height");
}

}  // namespace

TEST(FishingDesktopE2E, WindowKeptAtAnotherSizeCatchesFourFishIn75Seconds) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs scripts/with-desktop";
    struct Case {
        int width, height, seed;
    };
    for (const Case c : {Case{1600, 1000, 31}, Case{900, 600, 32}}) {
        const std::string size = std::to_string(c.width) + " x " + std::to_string(c.height);
        SCOPED_TRACE(size);
        TempDir t;
        const fs::path events = t.path / "events.jsonl";
        Background game(
            {GAME, "--mode", "fishing", "--seed", std::to_string(c.seed), "--events", events.string(),
             "--size", std::to_string(c.width), std::to_string(c.height), "--keep-size"},
            t.path, t.path / "game.log", t.path / "game.err");
        ASSERT_TRUE(wait_for([&] { return count_events(events, "ready") > 0; }, 30));
        Background bot({TOVAK, "fishing"}, TOVAK_SOURCE_DIR, t.path / "bot.log", t.path / "bot.err");
        wait_for([&] { return count_events(events, "catch") >= 4; }, 75);
        bot.signal(SIGINT);
        const auto status = bot.wait(30);
        game.signal(SIGTERM);
        EXPECT_EQ(game.wait(30), std::optional<int>(0));

        const std::string log = bot.out() + bot.err(), ev = slurp(events);
        EXPECT_EQ(status, std::optional<int>(0)) << log;
        EXPECT_GE(count_of(ev, "\"ev\":\"catch\""), 4u) << log;
        EXPECT_LE(count_of(ev, "\"ev\":\"escape\""), 1u) << ev;
        // The resize was asked for and refused; the game drew at its own size throughout.
        EXPECT_GE(count_of(ev, "\"ev\":\"resize_refused\",\"w\":1139,\"h\":748"), 1u) << ev;
        EXPECT_EQ(count_of(ev, "\"ev\":\"resize\""), 0u) << ev;
        EXPECT_EQ(
            count_of(log, "[窗口] 游戏窗口为 " + size + "，不是模板的 1139 x 748：每一帧按模板的比例读取\n"),
            1u)
            << log;
        EXPECT_NE(log.find("\n[退出] 收到 Ctrl+C, 已停止.\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("[键盘]"), std::string::npos) << "a US layout is not worth a word\n" << log;
        const auto exit_at = ev.find("\"ev\":\"exit\"");
        ASSERT_NE(exit_at, std::string::npos) << ev;
        EXPECT_NE(ev.find("\"held_keys\":[]", exit_at), std::string::npos) << ev.substr(exit_at);
        EXPECT_NE(ev.find("\"held_buttons\":[]", exit_at), std::string::npos) << ev.substr(exit_at);
    }
}

TEST(FishingDesktopE2E, LayoutWithOtherLettersOnThePressedPositionsIsSaidAtStartUp) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs scripts/with-desktop";
    TempDir t;
    // A display of the test's own: a layout set on a shared one would reach every other client.
    NestedDesktop desktop(t.path);
    ASSERT_TRUE(desktop.up());
    struct Case {
        std::vector<std::string> layout;
        std::string letters;
        std::string f_key;  // what the game, which reads letters, gets for the bot's F
    };
    const Case cases[] = {{{"-layout", "fr"}, "q、d、f", "f"},
                          {{"-layout", "us", "-variant", "dvorak"}, "a、e、u", "u"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letters);
        std::vector<std::string> setxkbmap = {"setxkbmap", "-display", desktop.display()};
        setxkbmap.insert(setxkbmap.end(), c.layout.begin(), c.layout.end());
        RunOptions opt;
        opt.timeout = 30.0;
        ASSERT_EQ(run_program(setxkbmap, opt).status, 0);
        const fs::path events = t.path / "events.jsonl";
        Background game({GAME, "--mode", "fishing", "--events", events.string()}, t.path, t.path / "game.log",
                        t.path / "game.err", desktop.env());
        ASSERT_TRUE(wait_for([&] { return count_events(events, "ready") > 0; }, 30));
        Background bot({TOVAK, "fishing"}, TOVAK_SOURCE_DIR, t.path / "bot.log", t.path / "bot.err",
                       desktop.env());
        const std::string line = "[键盘] 当前键盘布局在 A、D、F 键位上是 " + c.letters +
                                 "：按键按美式键盘的键位发送，不按字母；按字母读键的游戏收到的会是 " +
                                 c.letters + "\n";
        EXPECT_TRUE(wait_for([&] { return bot.out().find(line) != std::string::npos; }, 30))
            << bot.out() << bot.err();
        // One line, right after the window block.
        EXPECT_NE(bot.out().find("阶段  = 等待 → 开始 → 博弈 → 完成 → 等待\n" + line), std::string::npos)
            << bot.out();
        // Stopped inside its loop (a stop during the set-up ends with status 1), once it has pressed F: by
        // its position, whatever letter the game reads there.
        EXPECT_TRUE(wait_for([&] { return bot.out().find("[键鼠] F HID") != std::string::npos; }, 60))
            << bot.out() << bot.err();
        EXPECT_TRUE(wait_for([&] { return count_of(slurp(events), "\"key\":\"" + c.f_key + "\"") >= 2; }, 10))
            << slurp(events);
        bot.signal(SIGINT);
        EXPECT_EQ(bot.wait(30), std::optional<int>(0)) << bot.out() << bot.err();
        EXPECT_EQ(count_of(bot.out(), "[键盘]"), 1u) << bot.out();
        game.signal(SIGTERM);
        EXPECT_EQ(game.wait(30), std::optional<int>(0));
        fs::remove(events);
    }
}

TEST(FishingDesktopE2E, LargerNotesWindowNamingTheGameIsPassedOverAndKeepsItsSize) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs scripts/with-desktop";
    TempDir t;
    const fs::path events = t.path / "events.jsonl";
    Background game({GAME, "--mode", "fishing", "--seed", "33", "--events", events.string()}, t.path,
                    t.path / "game.log", t.path / "game.err");
    ASSERT_TRUE(wait_for([&] { return count_events(events, "ready") > 0; }, 30));
    // Opened after the game, so in front of it, and larger: what a player's guide looks like.
    const fs::path notes_out = t.path / "notes.out";
    Background notes({WINDOW_CLIENT, "--title", "Korvel fishing guide - Notes", "--class", "Notes", "--x",
                      "400", "--y", "150", "--width", "1500", "--height", "900"},
                     t.path, notes_out, t.path / "notes.err", {}, [] {
                         // The client leaves when its standard input ends; this one holds both ends itself.
                         int p[2];
                         if (::pipe(p) == 0) ::dup2(p[0], 0);
                     });
    ASSERT_TRUE(wait_for([&] { return slurp(notes_out).find('\n') != std::string::npos; }, 30))
        << slurp(t.path / "notes.err");
    const std::string ready = slurp(notes_out);
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready;
    const std::string notes_id = ready.substr(6, ready.find('\n') - 6);
    ASSERT_EQ(x_window_size(notes_id), "1500 x 900");

    Background bot({TOVAK, "fishing"}, TOVAK_SOURCE_DIR, t.path / "bot.log", t.path / "bot.err");
    wait_for([&] { return count_events(events, "catch") >= 2; }, 75);
    bot.signal(SIGINT);
    const auto status = bot.wait(30);
    const std::string notes_size = x_window_size(notes_id);
    notes.signal(SIGTERM);
    game.signal(SIGTERM);
    EXPECT_EQ(game.wait(30), std::optional<int>(0));

    const std::string log = bot.out() + bot.err(), ev = slurp(events);
    EXPECT_EQ(status, std::optional<int>(0)) << log;
    EXPECT_GE(count_of(ev, "\"ev\":\"catch\""), 2u) << log;
    EXPECT_EQ(slurp(notes_out).find("key "), std::string::npos) << slurp(notes_out);  // no key went there
    EXPECT_NE(log.find("[INFO] 已找到游戏窗口\nowner = Korvel\ntitle = Korvel\n"), std::string::npos) << log;
    // The choice said, the notes window named with why it was passed over (other windows naming the game
    // may show on a shared desktop, so the count and the rest of the line are not pinned).
    EXPECT_NE(log.find("\n[窗口] 有 "), std::string::npos) << log;
    EXPECT_NE(log.find("：选了 'Korvel' 的窗口 'Korvel'（"), std::string::npos) << log;
    EXPECT_NE(log.find("'Notes' 的窗口 'Korvel fishing guide - Notes'（1500×900，只有标题含关键字）"),
              std::string::npos)
        << log;
    EXPECT_EQ(notes_size, "1500 x 900") << log;
    EXPECT_EQ(slurp(notes_out), ready) << "the notes window was never resized";
}
