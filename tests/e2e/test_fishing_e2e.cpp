// tovak-mac fishing against the practice game on a private desktop: fish are caught, Ctrl+C ends it cleanly
// and nothing stays pressed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/e2e.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;
using namespace std::chrono_literals;

const std::string TOVAK = TOVAK_BINARY_DIR "/src/tovak-mac";
const std::string GAME = TOVAK_BINARY_DIR "/sim/Applications/Korvel.app/Contents/MacOS/Korvel";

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
    EXPECT_NE(ev.find("\"ev\":\"resize\",\"w\":1139,\"h\":748"), std::string::npos);
    auto exit_line = ev.substr(ev.find("\"ev\":\"exit\""));
    EXPECT_NE(exit_line.find("\"held_keys\":[]"), std::string::npos) << exit_line;
    EXPECT_NE(exit_line.find("\"held_buttons\":[]"), std::string::npos) << exit_line;
}
