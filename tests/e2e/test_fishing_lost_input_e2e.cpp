// tovak-mac fishing against a practice game that does not take every input: screens deaf for their first
// seconds (a fade-in) and inputs lost at random. The bot tries again instead of waiting forever, says so,
// steers a battle's marker back from wherever the lost taps let it drift, and ends with its summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/e2e.hpp"
#include "support/fishing_programs.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;
using namespace std::chrono_literals;

// The lines of a growing log file, each stamped on the game's clock (CLOCK_MONOTONIC) when it was first seen.
class StampedLines {
  public:
    explicit StampedLines(fs::path file) : file_(std::move(file)) {}
    void poll() {
        const std::string text = slurp(file_);
        for (auto end = text.find('\n', seen_); end != std::string::npos; end = text.find('\n', seen_)) {
            lines_.emplace_back(mono_now(), text.substr(seen_, end - seen_));
            seen_ = end + 1;
        }
    }
    const std::vector<std::pair<double, std::string>>& lines() const { return lines_; }

  private:
    fs::path file_;
    std::size_t seen_ = 0;
    std::vector<std::pair<double, std::string>> lines_;
};

struct Session {
    TempDir dir;
    fs::path events = dir.path / "events.jsonl";
    std::unique_ptr<Background> game, bot;
    StampedLines bot_lines{dir.path / "bot.log"};
    std::optional<int> bot_status, game_status;
    double bot_started = 0, stopped = 0;

    // The game with `options`, then the bot, until `catches` fish are caught or `seconds` have passed.
    void play(const std::vector<std::string>& options, int seed, std::size_t catches, double seconds) {
        std::vector<std::string> argv = {
            GAME,       "--mode",        "fishing", "--seed", std::to_string(seed),
            "--events", events.string(), "--title", "Korvel"};
        argv.insert(argv.end(), options.begin(), options.end());
        game = std::make_unique<Background>(argv, dir.path, dir.path / "game.log", dir.path / "game.err");
        ASSERT_TRUE(wait_for([&] { return count_events(events, "ready") > 0; }, 30.0))
            << slurp(dir.path / "game.err");
        // From the project tree, so that it uses the shipped templates.
        bot = std::make_unique<Background>(std::vector<std::string>{TOVAK, "fishing"}, TOVAK_SOURCE_DIR,
                                           dir.path / "bot.log", dir.path / "bot.err");
        bot_started = mono_now();
        while (mono_now() - bot_started < seconds && count_events(events, "catch") < catches) {
            bot_lines.poll();
            std::this_thread::sleep_for(100ms);
        }
        stopped = mono_now();
        bot->signal(SIGINT);
        bot_status = bot->wait(30);
        bot_lines.poll();
        std::this_thread::sleep_for(300ms);
        game->signal(SIGTERM);
        game_status = game->wait(30);
    }
    std::string log() const { return slurp(dir.path / "bot.log") + slurp(dir.path / "bot.err"); }
};

bool skip_without_desktop() {
    return !std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER");
}

// The exit line, then the summary, and nothing held in the game.
void expect_a_clean_exit(const Session& run) {
    const std::string log = run.log(), ev = slurp(run.events);
    EXPECT_EQ(run.bot_status, std::optional<int>(0)) << log;
    EXPECT_EQ(run.game_status, std::optional<int>(0));
    EXPECT_NE(log.find("\n[退出] 收到 Ctrl+C, 已停止.\n[汇总] 抛竿 "), std::string::npos) << log;
    EXPECT_EQ(slurp(run.dir.path / "bot.err"), "");
    const auto exit_at = ev.find("\"ev\":\"exit\"");
    ASSERT_NE(exit_at, std::string::npos) << ev;
    EXPECT_NE(ev.find("\"held_keys\":[]", exit_at), std::string::npos) << ev.substr(exit_at);
    EXPECT_NE(ev.find("\"held_buttons\":[]", exit_at), std::string::npos) << ev.substr(exit_at);
}

}  // namespace

TEST(FishingLostInputE2E, CastAndResultScreensDeafForTwoSecondsStillCatchEveryFish) {
    if (skip_without_desktop()) GTEST_SKIP() << "needs scripts/with-desktop";
    Session run;
    run.play({"--deaf", "2", "--deaf-screens", "wait,result"}, 21, 4, 75.0);
    expect_a_clean_exit(run);
    const std::string log = run.log();
    const std::vector<Event> events = read_events(run.events);
    std::size_t catches = 0, escapes = 0, casts_after_a_lost_f = 0, dismisses_after_a_lost_click = 0;
    // When the last input lost on a screen came. An F or a click goes out as two taps within half a
    // second, so when the deaf time ends between them (the bot's start can take that long) the second
    // takes it without a repeat; a repeat comes 2.5 s on.
    std::optional<double> lost_f, lost_click;
    const auto taken_by_a_repeat = [](std::optional<double>& lost, double now) {
        const std::optional<double> at = std::exchange(lost, std::nullopt);
        return at && now - *at > 1.0;
    };
    for (const Event& e : events) {
        if (e.ev == "catch") ++catches;
        if (e.ev == "escape") ++escapes;
        if (e.ev == "ignored" && e.line.find("\"input\":\"key f\",\"screen\":\"wait\"") != std::string::npos)
            lost_f = e.t;
        if (e.ev == "ignored" &&
            e.line.find("\"input\":\"button 1\",\"screen\":\"result\"") != std::string::npos)
            lost_click = e.t;
        if (e.ev == "cast") casts_after_a_lost_f += taken_by_a_repeat(lost_f, e.t);
        if (e.ev == "dismiss") dismisses_after_a_lost_click += taken_by_a_repeat(lost_click, e.t);
    }
    EXPECT_GE(catches, 4u) << log;
    EXPECT_EQ(escapes, 0u) << "none lost\n" << log;
    // The game really was deaf: each result screen ignored the bot's first clicks, each wait screen its first
    // F.
    EXPECT_GE(dismisses_after_a_lost_click, 3u) << log;
    EXPECT_GE(casts_after_a_lost_f, 3u) << log;
    // Every one of them was taken by a repeat the bot said.
    EXPECT_GE(count_of(log, "，再次点击（第 "), dismisses_after_a_lost_click) << log;
    EXPECT_GE(count_of(log, "[重试] 等待画面仍在 (wait="), casts_after_a_lost_f) << log;
    EXPECT_EQ(count_of(log, "，再按 F（第 "), count_of(log, "[重试] 等待画面仍在 (wait=")) << log;
    // A fade-in of 2 s gets no burst: at most the completion's two clicks and one repeat's two per result
    // screen.
    std::size_t ignored_clicks = 0;
    for (const Event& e : events)
        if (e.ev == "ignored" &&
            e.line.find("\"input\":\"button 1\",\"screen\":\"result\"") != std::string::npos)
            ++ignored_clicks;
    EXPECT_LE(ignored_clicks, 2 * count_of(slurp(run.events), "\"ev\":\"result\"")) << log;
}

// The bite screen deaf for its first 1.5 s of its 3: the first strike comes too fast and is ignored, and the
// bot strikes again while the bite lasts. (Deaf for 2 s, the third strike comes 2.4 s into the bite, which a
// machine running three suites beside two builds does not always keep; every screen deaf at once also
// deafens the battle's first taps, which lets a fish get away now and then: the battle's own case is below.)
TEST(FishingLostInputE2E, BiteScreenDeafForItsFirstSecondsStillCatchesByStrikingAgain) {
    if (skip_without_desktop()) GTEST_SKIP() << "needs scripts/with-desktop";
    Session run;
    run.play({"--deaf", "1.5", "--deaf-screens", "bite"}, 23, 4, 120.0);
    expect_a_clean_exit(run);
    const std::string log = run.log();
    std::size_t catches = 0, escapes = 0, strikes_after_a_lost_f = 0;
    bool lost_strike = false;
    for (const Event& e : read_events(run.events)) {
        if (e.ev == "catch") ++catches;
        if (e.ev == "escape") ++escapes;
        if (e.ev == "ignored" && e.line.find("\"input\":\"key f\",\"screen\":\"bite\"") != std::string::npos)
            lost_strike = true;
        if (e.ev == "battle_start") strikes_after_a_lost_f += std::exchange(lost_strike, false);
    }
    EXPECT_GE(catches, 4u) << log;
    EXPECT_EQ(escapes, 0u) << "none lost\n" << log;
    // The game really ignored first strikes, and each battle after one came from a repeat the bot said.
    EXPECT_GE(strikes_after_a_lost_f, 3u) << log;
    EXPECT_GE(count_of(log, "[重试] 咬钩画面仍在 (bite="), strikes_after_a_lost_f) << log;
}

TEST(FishingLostInputE2E, OneInputInThreeDroppedNeverLeavesAPhaseSilentForTenSeconds) {
    if (skip_without_desktop()) GTEST_SKIP() << "needs scripts/with-desktop";
    Session run;
    run.play({"--drop", "0.3333"}, 22, 4, 120.0);
    expect_a_clean_exit(run);
    const std::string log = run.log();
    const std::vector<Event> events = read_events(run.events);
    EXPECT_GE(count_of(slurp(run.events), "\"ev\":\"catch\""), 4u) << log;
    EXPECT_GT(count_of(slurp(run.events), "\"reason\":\"dropped\""), 0u);

    // Signs of the bot: each line it printed and each key or button the game got from it (taken or not).
    std::vector<double> signs;
    for (const auto& [t, line] : run.bot_lines.lines()) signs.push_back(t);
    for (const Event& e : events)
        if (e.ev == "key" || e.ev == "button") signs.push_back(e.t);
    std::sort(signs.begin(), signs.end());
    ASSERT_FALSE(run.bot_lines.lines().empty()) << log;
    double last = run.bot_lines.lines().front().first, longest = 0, longest_at = last;
    for (double t : signs) {
        if (t < last) continue;
        if (t - last > longest) longest = t - last, longest_at = last;
        last = t;
    }
    if (run.stopped - last > longest) longest = run.stopped - last, longest_at = last;
    ::testing::Test::RecordProperty("longest_quiet_ms", static_cast<int>(longest * 1000));
    EXPECT_LE(longest, 10.0) << "nothing from the bot for " << longest << " s from "
                             << longest_at - run.bot_started << " s after its start\n"
                             << log;
}

TEST(FishingLostInputE2E, BattleScreenDeafForTwoSecondsStillSteersAFarMarkerBackAndGivesNoBattleUp) {
    if (skip_without_desktop()) GTEST_SKIP() << "needs scripts/with-desktop";
    Session run;
    // Seed 64 lets the first battle's fish take the marker half a zone's width out of the zone while the
    // game takes no key, and it does not drift back by itself.
    run.play({"--deaf", "2", "--deaf-screens", "battle"}, 64, 4, 90.0);
    expect_a_clean_exit(run);
    const std::string log = run.log();
    const std::vector<Event> events = read_events(run.events);
    std::size_t catches = 0, escapes = 0, far_out = 0;
    for (const Event& e : events) {
        if (e.ev == "catch") ++catches;
        if (e.ev == "escape") ++escapes;
        if (e.ev != "battle") continue;
        const double left = e.num("zone_left"), right = e.num("zone_right"), x = e.num("marker_x");
        const double beyond = (right - left) / 6;
        if (x < left - beyond || x > right + beyond) ++far_out;
    }
    EXPECT_GT(far_out, 0u) << "the marker never got far out of the zone\n" << log;
    EXPECT_GE(catches, 4u) << log;
    EXPECT_EQ(escapes, 0u) << "none lost\n" << log;
    // The game ends every battle with its result screen, so a battle given up is one the game still played.
    EXPECT_EQ(count_of(log, "，放弃本轮"), 0u) << log;
}
