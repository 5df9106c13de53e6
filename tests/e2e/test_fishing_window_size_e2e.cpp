// tovak-mac fishing against a practice game that refuses the resize and keeps its window at another size:
// the bot says the size once, reads every frame at the templates' scale and catches fish as it does at
// 1139 x 748. The game draws its screens by the window's size (text by the height, places by the width).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/e2e.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;

const std::string TOVAK = TOVAK_BINARY_DIR "/src/tovak-mac";
const std::string GAME = TOVAK_BINARY_DIR "/sim/Applications/Korvel.app/Contents/MacOS/Korvel";

}  // namespace

TEST(FishingWindowSizeE2E, WindowKeptAtAnotherSizeCatchesFourFishIn75Seconds) {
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
        const auto exit_at = ev.find("\"ev\":\"exit\"");
        ASSERT_NE(exit_at, std::string::npos) << ev;
        EXPECT_NE(ev.find("\"held_keys\":[]", exit_at), std::string::npos) << ev.substr(exit_at);
        EXPECT_NE(ev.find("\"held_buttons\":[]", exit_at), std::string::npos) << ev.substr(exit_at);
    }
}
