// tovak-mac fishing against a practice game whose interface is drawn at another scale, or whose screens sit
// in a larger window in another way: the bot finds the scale, reads every screen at it, steers the bar where
// the game draws it and clicks the button where it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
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

struct ScaleCase {
    const char* name;
    std::vector<std::string> game_options;
    // The desktop the case needs beyond the suite's own (for a tiling window manager's tile of this size).
    std::vector<std::string> nested;
    // The scale the bot must say it reads at, in percent; 0 where it depends on how the window is read.
    int percent;
};

void PrintTo(const ScaleCase& c, std::ostream* os) {
    *os << c.name;
}

class FishingScaleE2E : public ::testing::TestWithParam<ScaleCase> {};

// Plays until 4 fish are caught or 75 s have passed, then stops the bot with Ctrl+C and the game.
TEST_P(FishingScaleE2E, CatchesEveryFishAndClicksOnlyTheButton) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs scripts/with-desktop";
    const ScaleCase& c = GetParam();
    TempDir dir;
    std::unique_ptr<NestedDesktop> desktop;
    std::vector<std::string> env_prefix;
    if (!c.nested.empty()) {
        desktop = std::make_unique<NestedDesktop>(dir.path, c.nested);
        ASSERT_TRUE(desktop->up()) << slurp(dir.path / "desktop.err");
        env_prefix = {"/usr/bin/env"};
        env_prefix.insert(env_prefix.end(), desktop->env().begin(), desktop->env().end());
    }
    const fs::path events = dir.path / "events.jsonl";
    std::vector<std::string> game_argv = env_prefix;
    game_argv.insert(game_argv.end(), {GAME, "--mode", "fishing", "--seed", "31", "--events", events.string(),
                                       "--title", "Korvel"});
    game_argv.insert(game_argv.end(), c.game_options.begin(), c.game_options.end());
    Background game(game_argv, dir.path, dir.path / "game.log", dir.path / "game.err");
    ASSERT_TRUE(wait_for([&] { return count_events(events, "ready") > 0; }, 30.0))
        << slurp(dir.path / "game.err");
    // From the project tree, so that it uses the shipped templates.
    std::vector<std::string> bot_argv = env_prefix;
    bot_argv.insert(bot_argv.end(), {TOVAK, "fishing"});
    Background bot(bot_argv, TOVAK_SOURCE_DIR, dir.path / "bot.log", dir.path / "bot.err");
    const double started = mono_now();
    while (mono_now() - started < 75.0 && count_events(events, "catch") < 4)
        std::this_thread::sleep_for(100ms);
    bot.signal(SIGINT);
    const std::optional<int> bot_status = bot.wait(30);
    std::this_thread::sleep_for(300ms);
    game.signal(SIGTERM);
    EXPECT_EQ(game.wait(30), std::optional<int>(0));

    const std::string log = slurp(dir.path / "bot.log") + slurp(dir.path / "bot.err");
    const std::string ev = slurp(events);
    EXPECT_EQ(bot_status, std::optional<int>(0)) << log;
    EXPECT_GE(count_of(ev, "\"ev\":\"catch\""), 4u) << log;
    EXPECT_EQ(count_of(ev, "\"ev\":\"escape\""), 0u) << "none lost\n" << log;
    EXPECT_EQ(count_of(ev, "\"ev\":\"click_ignored\""), 0u) << "a click that missed the button\n" << log;
    EXPECT_EQ(count_of(log, "，放弃本轮"), 0u) << log;
    const std::string said = "[画面] 游戏界面比例约为 ";
    const auto at = log.find(said);
    ASSERT_NE(at, std::string::npos) << log;
    if (c.percent) {
        EXPECT_NEAR(std::atoi(log.c_str() + at + said.size()), c.percent, 3) << log;
    }
    // Nothing the bot pressed is held once it has gone.
    const auto exit_at = ev.find("\"ev\":\"exit\"");
    ASSERT_NE(exit_at, std::string::npos) << ev;
    EXPECT_NE(ev.find("\"held_keys\":[]", exit_at), std::string::npos) << ev.substr(exit_at);
    EXPECT_NE(ev.find("\"held_buttons\":[]", exit_at), std::string::npos) << ev.substr(exit_at);
}

const std::vector<std::string> BIG = {"--size", "1600", "1000", "--keep-size"};

std::vector<std::string> big(std::vector<std::string> more) {
    more.insert(more.begin(), BIG.begin(), BIG.end());
    return more;
}

INSTANTIATE_TEST_SUITE_P(
    Scales, FishingScaleE2E,
    ::testing::Values(
        ScaleCase{"scale_0_8", {"--ui-scale", "0.8"}, {}, 80},
        ScaleCase{"scale_1_25", {"--ui-scale", "1.25"}, {}, 125},
        ScaleCase{"scale_1_5", {"--ui-scale", "1.5"}, {}, 150},
        // i3 gives the window its tile, the whole 1600 x 1000 screen, and the game stretches to it.
        ScaleCase{"scale_1_25_in_an_i3_tile_of_1600x1000",
                  {"--ui-scale", "1.25"},
                  {"/usr/bin/env", "TOVAK_DESKTOP=i3", "TOVAK_SCREEN=1600x1000"},
                  125},
        ScaleCase{"screens_kept_in_1600x1000", big({"--layout", "keep"}), {}, 0},
        ScaleCase{"screens_centred_in_1600x1000", big({"--layout", "centre"}), {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
