// The fast reads against the exhaustive ones on the same frames: sequences of the practice game's own
// screens (every screen and a battle, drawn as the game draws its window) replayed through the fishing
// decision twice, once reading every template over the whole frame and once looking where it matched first,
// the second on each frame as the capture hands it over (BGRA, as the runner reads it). Both must take the
// same decisions on the same frames, score what matches within 0.01 and place it alike.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "render.hpp"
#include "tovak_mac/fishing/phase_logic.hpp"
#include "tovak_mac/fishing/runner.hpp"

namespace tovak::fishing {
namespace {

using korvel::Screen;

constexpr double FPS = 20.0;

// The screens in the order a catch shows them, each for a while, the battle's marker swinging across the bar.
std::vector<std::pair<Screen, double>> script() {
    return {{Screen::Wait, 3.0},   {Screen::Cast, 2.0},   {Screen::Bite, 1.0}, {Screen::Battle, 2.5},
            {Screen::Result, 1.5}, {Screen::Wait, 1.5},   {Screen::Cast, 1.0}, {Screen::Bite, 0.7},
            {Screen::Battle, 1.0}, {Screen::Result, 1.0}, {Screen::Wait, 1.0}};
}

struct Case {
    const char* name;
    cv::Size size;
    korvel::UiOptions ui;
};

struct Reading {
    Reading(const PhaseTemplates& templates, bool fast, const double* now) : screen(templates) {
        screen.fast = fast;
        screen.clock = [now] { return *now; };
    }
    ScreenReading screen;
    BarTracker tracker;
    PhaseState state{FishingPhase::WAIT, 0.0, 0};
};

// One frame through one run: its readings, and the commands the step decided, as the runner carries them out.
std::pair<FrameReadings, FishingStep> turn(Reading& run, const cv::Mat& frame, double now) {
    FrameReader reader(frame, run.screen, run.tracker);
    const FrameNeeds needs = frame_needs(run.state, now);
    const FrameReadings readings = reader.read(needs);
    const FishingStep step = fishing_step(run.state, readings, now);
    for (const FishingCommand& c : step.commands)
        if (c.kind == FishingCommand::Kind::RESET_BAR) run.tracker.reset();
    run.state = step.next;
    if (step.stamp_entry) run.state.phase_entered_at = now;
    // The runner notes the end of each press or click; here they take no time.
    for (const FishingCommand& c : step.commands)
        if (c.kind == FishingCommand::Kind::PRESS_F || c.kind == FishingCommand::Kind::CLICK_COMPLETE)
            run.state.acted_at = now;
    return {readings, step};
}

std::vector<FishingCommand::Kind> kinds(const FishingStep& step) {
    std::vector<FishingCommand::Kind> out;
    for (const FishingCommand& c : step.commands) out.push_back(c.kind);
    return out;
}

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class ReplayReads : public ::testing::TestWithParam<Case> {};

TEST_P(ReplayReads, FastReadsDecideAsTheExhaustiveOnesOnEveryFrame) {
    const Case& c = GetParam();
    const PhaseTemplates templates = _load_phase_templates();
    double now = 0.0;
    Reading exhaustive(templates, false, &now), fast(templates, true, &now);
    korvel::Renderer renderer(21, c.ui);
    cv::Mat frame(c.size, CV_8UC3), captured;
    int frames = 0, phase_changes = 0, matched_reads = 0;
    double t = 0.0;
    for (const auto& [screen, seconds] : script()) {
        korvel::SceneState scene;
        scene.screen = screen;
        for (double in = 0.0; in < seconds; in += 1.0 / FPS, t += 1.0 / FPS) {
            scene.t = t;
            scene.battle.marker = 0.5 + 0.4 * std::sin(t * 2.1);
            scene.battle.zone_center = 0.5 + 0.1 * std::sin(t * 0.7);
            renderer.render(scene, frame);
            cv::cvtColor(frame, captured, cv::COLOR_BGR2BGRA);
            now = t;
            const auto [a, step_a] = turn(exhaustive, frame, now);
            const auto [b, step_b] = turn(fast, captured, now);
            SCOPED_TRACE(std::string(korvel::screen_name(screen)) + " frame " + std::to_string(frames));
            ASSERT_EQ(step_a.next.phase, step_b.next.phase);
            ASSERT_EQ(kinds(step_a), kinds(step_b));
            ASSERT_EQ(step_a.stamp_entry, step_b.stamp_entry);
            phase_changes += step_a.stamp_entry;
            const std::pair<double, double> scores[] = {
                {a.wait_score, b.wait_score}, {a.bite_score, b.bite_score}, {a.done_score, b.done_score}};
            const double thresholds[] = {WAIT_MATCH_THRESHOLD, BITE_MATCH_THRESHOLD, DONE_MATCH_THRESHOLD};
            for (int i = 0; i < 3; ++i) {
                const auto [sa, sb] = scores[i];
                ASSERT_EQ(sa >= thresholds[i], sb >= thresholds[i])
                    << "template " << i << ": " << sa << " / " << sb;
                if (sa >= thresholds[i]) {
                    EXPECT_NEAR(sa, sb, 0.01) << "template " << i;
                    ++matched_reads;
                }
            }
            ASSERT_EQ(a.bar.has_value(), b.bar.has_value());
            if (a.bar) {
                EXPECT_EQ(battle_step_tap(*a.bar), battle_step_tap(*b.bar));
            }
            EXPECT_EQ(exhaustive.screen.layout.bar_region(c.size), fast.screen.layout.bar_region(c.size));
            const auto [ax, ay] = exhaustive.screen.layout.click_norm(c.size);
            const auto [bx, by] = fast.screen.layout.click_norm(c.size);
            EXPECT_NEAR(ax * c.size.width, bx * c.size.width, 1.0);
            EXPECT_NEAR(ay * c.size.height, by * c.size.height, 1.0);
            ++frames;
        }
    }
    // The sequence went the whole way round (cast, strike, battle, result and back, twice), at the game's
    // scale, and the fast run answered most of its matches near where they had matched before.
    EXPECT_GE(phase_changes, 8) << frames << " frames";
    ASSERT_TRUE(fast.screen.locked());
    // (In a larger window the screens may be read as captured, at the window's own scale.)
    if (c.size == cv::Size(1139, 748)) {
        EXPECT_NEAR(*fast.screen.scale(), c.ui.scale, 0.05);
    }
    EXPECT_GT(matched_reads, 50);
    EXPECT_GT(fast.screen.near_reads, static_cast<std::size_t>(matched_reads) / 2);
    EXPECT_EQ(exhaustive.screen.near_reads, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ReplayReads,
    ::testing::Values(Case{"reference", {1139, 748}, {}}, Case{"larger_window", {1600, 1000}, {}},
                      Case{"scale_125", {1139, 748}, {1.25, korvel::Layout::Stretch, false}},
                      Case{"chat_box", {1139, 748}, {1.0, korvel::Layout::Stretch, true}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovak::fishing
