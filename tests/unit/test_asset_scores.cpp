// The shipped assets against the practice game's own screens and sounds: every template must stand out on
// its screen and stay well clear of its threshold everywhere else, the battle bar must read back exactly,
// and the warning sound must be told apart from the distractors that share the arena's audio.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "render.hpp"
#include "sounds.hpp"
#include "tovak_mac/audio/audio_io.hpp"
#include "tovak_mac/audio/audio_match.hpp"
#include "tovak_mac/audio/resample.hpp"
#include "tovak_mac/fishing/battle_bar.hpp"
#include "tovak_mac/fishing/config.hpp"
#include "tovak_mac/fishing/runner.hpp"
#include "tovak_mac/fishing/screen_layout.hpp"
#include "tovak_mac/sound_combat/config.hpp"
#include "tovak_mac/vision/frame_scale.hpp"
#include "tovak_mac/vision/template_matcher.hpp"
#include "tovak_mac/vision/ui_scale.hpp"
#include "tovak_mac/vision/vision.hpp"

namespace {

namespace fishing = tovak::fishing;
namespace combat = tovak::sound_combat;
using korvel::Screen;

const std::string ASSETS = std::string(TOVAK_SOURCE_DIR) + "/assets/";
const cv::Size SIZE(korvel::TEMPLATE_W, korvel::TEMPLATE_H);
constexpr double MARGIN = 0.15;

struct Shot {
    std::string name;  // screen class in the matrix
    cv::Mat frame;
};

// Every screen class at `size`, at each animation phase of each seed. One renderer per seed keeps the layers
// of the size, which render_screen would build again for each shot; the pixels are the same.
std::vector<Shot> all_screens(cv::Size size = SIZE, const std::vector<std::uint64_t>& seeds = {1, 42},
                              const std::vector<double>& phases = {0.2, 1.1, 3.9}) {
    std::vector<Shot> shots;
    for (std::uint64_t seed : seeds) {
        korvel::Renderer renderer(seed);
        const auto render = [&](Screen s, double t, const korvel::ResultView& result = {},
                                const korvel::BattleView& battle = {}) {
            korvel::SceneState st;
            st.screen = s;
            st.t = t;
            st.result = result;
            st.battle = battle;
            cv::Mat out(size, CV_8UC3);
            renderer.render(st, out);
            return out;
        };
        for (double t : phases) {
            for (Screen s : {Screen::Wait, Screen::Cast, Screen::Bite})
                shots.push_back({korvel::screen_name(s), render(s, t)});
            korvel::BattleView bv;
            bv.zone_center = 0.3 + 0.1 * t;
            bv.marker = bv.zone_center + 0.05;
            bv.meter = 0.2 * t;
            shots.push_back({"battle", render(Screen::Battle, t, {}, bv)});
            korvel::ResultView caught{true, static_cast<int>(seed + static_cast<std::uint64_t>(t * 10)) % 4,
                                      20 + 10 * t};
            shots.push_back({"result", render(Screen::Result, t, caught)});
            shots.push_back({"escaped", render(Screen::Result, t, {false, 0, 0})});
            shots.push_back({"combat", render(Screen::Combat, t)});
        }
    }
    return shots;
}

struct Template {
    std::string file;
    double threshold;
    std::vector<std::string> own;  // screen classes it must match
};

TEST(AssetScores, EachTemplateStandsOutOnItsScreenOnly) {
    const Template templates[] = {
        {fishing::WAIT_TEMPLATE_FILENAME, fishing::WAIT_MATCH_THRESHOLD, {"wait"}},
        {fishing::BITE_TEMPLATE_FILENAME, fishing::BITE_MATCH_THRESHOLD, {"bite"}},
        {fishing::DONE_TEMPLATE_FILENAME, fishing::DONE_MATCH_THRESHOLD, {"result", "escaped"}}};
    const std::vector<Shot> shots = all_screens();
    const std::vector<std::string> classes = {"wait",   "cast",    "bite",  "battle",
                                              "result", "escaped", "combat"};
    std::string table = "template    ";
    for (const auto& c : classes)
        table.append(" ").append(13 - std::min<size_t>(13, c.size()), ' ').append(c);
    table += "\n";
    for (const Template& tp : templates) {
        cv::Mat templ = tovak::load_template_gray(ASSETS + "templates/" + tp.file);
        std::map<std::string, std::pair<double, double>> range;  // class -> (min, max)
        for (const Shot& s : shots) {
            double score = tovak::match_template(s.frame, templ).score;
            auto [it, fresh] = range.try_emplace(s.name, score, score);
            if (!fresh) it->second = {std::min(it->second.first, score), std::max(it->second.second, score)};
        }
        char head[32];
        std::snprintf(head, sizeof head, "%-9s%.2f", tp.file.c_str(), tp.threshold);
        table += head;
        for (const auto& c : classes) {
            auto [lo, hi] = range.at(c);
            bool own = std::find(tp.own.begin(), tp.own.end(), c) != tp.own.end();
            char cell[32];
            std::snprintf(cell, sizeof cell, " %s%.3f-%.3f", own ? "*" : " ", lo, hi);
            table += cell;
            if (own)
                EXPECT_GE(lo, tp.threshold + MARGIN) << tp.file << " on its own screen " << c;
            else
                EXPECT_LE(hi, tp.threshold - MARGIN) << tp.file << " on " << c;
        }
        table += "\n";
    }
    std::printf("%s(min-max over 2 seeds x 3 animation phases; * = the template's own screen)\n",
                table.c_str());
}

// Windows of other sizes, read at the templates' scale. Every rule tried is measured and printed (the
// table in docs/performance.md); the rule the fishing runner reads by (`frame_scalings`) must keep each
// template's own screen and every other screen clear of the threshold by SCALED_MARGIN. "kept": a game that
// keeps its screens' pixel size and shows more of its scene around them. Two of the reference table's three
// animation phases (those with the lowest own scores) keep the cost of every size and form in bounds: the
// sanitizer builds run it too.
TEST(AssetScores, TemplatesStandOutAtOtherWindowSizesUnderTheReadingRule) {
    constexpr double SCALED_MARGIN = 0.08;
    using tovak::FrameScaling;
    const Template templates[] = {
        {fishing::WAIT_TEMPLATE_FILENAME, fishing::WAIT_MATCH_THRESHOLD, {"wait"}},
        {fishing::BITE_TEMPLATE_FILENAME, fishing::BITE_MATCH_THRESHOLD, {"bite"}},
        {fishing::DONE_TEMPLATE_FILENAME, fishing::DONE_MATCH_THRESHOLD, {"result", "escaped"}}};
    std::vector<tovak::PreparedTemplate> prepared;
    for (const Template& tp : templates)
        prepared.emplace_back(tovak::load_template_gray(ASSETS + "templates/" + tp.file));
    const FrameScaling forms[] = {FrameScaling::Native, FrameScaling::BothAxes, FrameScaling::Height,
                                  FrameScaling::Between};
    struct Rule {
        const char* name;
        std::vector<FrameScaling> uses;  // empty: the runner's rule
    };
    const Rule rules[] = {
        {"native", {FrameScaling::Native}},
        {"both axes", {FrameScaling::BothAxes}},
        {"height", {FrameScaling::Height}},
        {"both|height", {FrameScaling::BothAxes, FrameScaling::Height}},
        {"both|mid|height", {FrameScaling::BothAxes, FrameScaling::Between, FrameScaling::Height}},
        {"bot's rule", {}}};
    struct Case {
        cv::Size size;
        bool kept;
    };
    const Case cases[] = {{{1600, 1000}, false}, {{1920, 1080}, false}, {{900, 600}, false},
                          {{2560, 1440}, false}, {{2278, 1496}, false}, {{1920, 1080}, true}};
    std::string table = "window          template";
    for (const Rule& r : rules) table += "  " + std::string(15 - std::strlen(r.name), ' ') + r.name;
    table += "\n";
    for (const Case& c : cases) {
        std::vector<Shot> shots = all_screens(c.kept ? SIZE : c.size, {7}, {1.1, 3.9});
        if (c.kept) {
            const cv::Mat scene = korvel::render_screen(Screen::Cast, c.size, 7, 0.7);
            for (Shot& s : shots) {
                cv::Mat window = scene.clone();
                s.frame.copyTo(window(cv::Rect((c.size - SIZE).width / 2, (c.size - SIZE).height / 2,
                                               SIZE.width, SIZE.height)));
                s.frame = window;
            }
        }
        const std::vector<FrameScaling> chosen = tovak::frame_scalings(c.size, SIZE);
        std::vector<std::array<std::array<double, std::size(forms)>, std::size(templates)>> score(
            shots.size());
        for (size_t i = 0; i < shots.size(); ++i) {
            const cv::Mat gray = tovak::_as_gray(shots[i].frame);
            for (size_t f = 0; f < std::size(forms); ++f) {
                const tovak::PreparedFrame form(tovak::scale_frame(gray, SIZE, forms[f]));
                for (size_t t = 0; t < std::size(templates); ++t) score[i][t][f] = form.score(prepared[t]);
            }
        }
        for (size_t t = 0; t < std::size(templates); ++t) {
            const Template& tp = templates[t];
            char head[64];
            std::snprintf(head, sizeof head, "%4d x %-4d %-4s %-8s", c.size.width, c.size.height,
                          c.kept ? "kept" : "", tp.file.c_str());
            table += head;
            for (const Rule& r : rules) {
                double own_min = 2.0, other_max = -2.0;
                for (size_t i = 0; i < shots.size(); ++i) {
                    double best = -2.0;
                    for (FrameScaling u : r.uses.empty() ? chosen : r.uses)
                        best = std::max(best, score[i][t][static_cast<size_t>(u)]);
                    if (std::find(tp.own.begin(), tp.own.end(), shots[i].name) != tp.own.end())
                        own_min = std::min(own_min, best);
                    else
                        other_max = std::max(other_max, best);
                }
                char cell[48];
                std::snprintf(cell, sizeof cell, "    %.3f / %.3f", own_min, other_max);
                table += cell;
                if (!r.uses.empty()) continue;
                EXPECT_GE(own_min, tp.threshold + SCALED_MARGIN) << tp.file << " at " << c.size;
                EXPECT_LE(other_max, tp.threshold - SCALED_MARGIN) << tp.file << " at " << c.size;
            }
            table += "\n";
        }
    }
    std::printf("%s(own screen's min / other screens' max, 2 animation phases of every screen)\n",
                table.c_str());
}

TEST(AssetScores, ShippedScreenshotsAreResultScreensAsTheHotkeySavesThem) {
    cv::Mat templ = tovak::load_template_gray(ASSETS + "templates/done.png");
    for (const char* file : {"done.png", "done2.png"}) {
        cv::Mat shot = cv::imread(ASSETS + "bg/" + file, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(shot.empty()) << file;
        EXPECT_EQ(shot.type(), CV_8UC3) << file;
        EXPECT_EQ(shot.size(), SIZE) << file;
        EXPECT_GE(tovak::match_template(shot, templ).score, fishing::DONE_MATCH_THRESHOLD + MARGIN) << file;
    }
    cv::Mat a = cv::imread(ASSETS + "bg/done.png"), b = cv::imread(ASSETS + "bg/done2.png");
    EXPECT_GT(cv::norm(a, b, cv::NORM_L1), 0.0) << "two different catches";
}

TEST(AssetScores, BattleBarReadsBackExactlyAtAnySize) {
    const fishing::BarTracker tracker;
    const tovak::NormRect roi = fishing::_BATTLE_BAR_NORM_ROI;
    struct Case {
        cv::Size size;
        double zone, marker;
    };
    const Case cases[] = {{SIZE, 0.5, 0.5},         {SIZE, 0.3, 0.22},         {SIZE, 0.7, 0.81},
                          {SIZE, 0.25, 0.14},       {{1280, 800}, 0.6, 0.66},  {{1600, 1000}, 0.4, 0.35},
                          {{900, 600}, 0.55, 0.5},  {{1920, 1080}, 0.35, 0.2}, {{2560, 1440}, 0.62, 0.75},
                          {{2278, 1496}, 0.5, 0.58}};
    for (const Case& c : cases) {
        korvel::BattleView bv;
        bv.zone_center = c.zone;
        bv.marker = c.marker;
        cv::Mat frame = korvel::render_screen(Screen::Battle, c.size, 5, 1.7, {}, bv);
        cv::Mat crop = tovak::crop_bgr_norm_roi(frame, roi);
        const int crop_x0 = static_cast<int>(roi[0] * c.size.width);
        auto bar = tracker.detect(crop);
        ASSERT_TRUE(bar.has_value()) << c.size << " zone " << c.zone << " marker " << c.marker;
        const korvel::BarGeometry g = korvel::bar_geometry(c.size);
        EXPECT_NEAR(bar->yellow_x + crop_x0, g.x_of(c.marker), 1) << c.size;
        EXPECT_NEAR(bar->cyan_left + crop_x0, g.x_of(c.zone - bv.zone_width / 2), 1) << c.size;
        EXPECT_NEAR(bar->cyan_right + crop_x0, g.x_of(c.zone + bv.zone_width / 2) + 1, 1) << c.size;
    }
    for (Screen s : {Screen::Wait, Screen::Cast, Screen::Bite, Screen::Result}) {
        cv::Mat frame = korvel::render_screen(s, SIZE, 5, 1.7);
        EXPECT_FALSE(tracker.detect(tovak::crop_bgr_norm_roi(frame, roi)).has_value())
            << korvel::screen_name(s);
    }
}

// The runner clicks by fractions of the window it sees; the game takes a click by fractions of its own.
TEST(AssetScores, CompletionClickLandsOnTheButtonAtAnySize) {
    for (cv::Size size : {SIZE, cv::Size(1600, 1000), cv::Size(1920, 1080), cv::Size(900, 600),
                          cv::Size(2560, 1440), cv::Size(2278, 1496)}) {
        const tovak::WindowInfo win{
            1, 2, "Korvel", "Korvel",
            tovak::platform::BoundsRecord{40.0, 30.0, double(size.width), double(size.height)}};
        const auto [x, y] = fishing::_screen_point_from_window_norm(win, fishing::COMPLETE_CLICK_NORM_X,
                                                                    fishing::COMPLETE_CLICK_NORM_Y);
        // The window's own pixel, as X gives it to the game.
        const double fx = std::floor(x - 40.0) / size.width, fy = std::floor(y - 30.0) / size.height;
        EXPECT_LE(std::abs(fx - korvel::CONTINUE_X), korvel::CONTINUE_HALF_W * 0.5) << size;
        EXPECT_LE(std::abs(fy - korvel::CONTINUE_Y), korvel::CONTINUE_HALF_H * 0.5) << size;
    }
}

// The game's interface at other scales and in other layouts, as the fishing runner reads it: each template
// searched over the scales, the bar read where the matches put it, the click placed from done.png's match.
struct ScaledCase {
    const char* name;
    double scale;
    korvel::Layout layout;
    cv::Size size;
};

const ScaledCase SCALED_CASES[] = {
    {"0.7", 0.7, korvel::Layout::Stretch, SIZE},
    {"0.8", 0.8, korvel::Layout::Stretch, SIZE},
    {"1.0", 1.0, korvel::Layout::Stretch, SIZE},
    {"1.1", 1.1, korvel::Layout::Stretch, SIZE},
    {"1.25", 1.25, korvel::Layout::Stretch, SIZE},
    {"1.5", 1.5, korvel::Layout::Stretch, SIZE},
    {"1.25 in 1600x1000", 1.25, korvel::Layout::Stretch, {1600, 1000}},
    {"keep 1600x1000", 1.0, korvel::Layout::Keep, {1600, 1000}},
    {"centre 1600x1000", 1.0, korvel::Layout::Centre, {1600, 1000}},
};

struct Found {
    tovak::ScaleMatch match;
    cv::Mat frame;
};

Found search_on(const ScaledCase& c, Screen screen, const std::string& templ, double t = 1.3) {
    const korvel::UiOptions ui{c.scale, c.layout, false};
    korvel::BattleView bv;
    Found f{{}, korvel::render_screen(screen, c.size, 9, t, {}, bv, ui)};
    tovak::ScaledFrame frame(f.frame, SIZE);
    f.match = tovak::search_ui_scale(frame, tovak::load_template_gray(ASSETS + "templates/" + templ));
    return f;
}

TEST(InterfaceScale, EachTemplateIsFoundAtTheScaleItsScreenIsDrawnAt) {
    const struct {
        Screen screen;
        std::string file;
        double threshold;
    } templates[] = {{Screen::Wait, "wait.png", fishing::WAIT_MATCH_THRESHOLD},
                     {Screen::Bite, "bite.png", fishing::BITE_MATCH_THRESHOLD},
                     {Screen::Result, "done.png", fishing::DONE_MATCH_THRESHOLD}};
    std::string table = "case                 template  scale found  score  exact  margin\n";
    for (const ScaledCase& c : SCALED_CASES) {
        for (const auto& tp : templates) {
            SCOPED_TRACE(std::string(c.name) + " " + tp.file);
            const Found f = search_on(c, tp.screen, tp.file);
            ASSERT_TRUE(f.match.location.has_value());
            // Confident enough to propose the scale.
            EXPECT_GE(f.match.score, fishing::UI_SCALE_LOCK_SCORE);
            // The ladder loses next to nothing against the template drawn at exactly the true scale.
            double exact = f.match.score;
            if (c.size == SIZE) {
                const cv::Mat templ = tovak::load_template_gray(ASSETS + "templates/" + tp.file);
                exact = tovak::match_template(f.frame, tovak::scale_template(templ, c.scale)).score;
                // The game rounds its panels' sizes to whole pixels: the drawn scale is the nominal one
                // to within 2 %.
                EXPECT_NEAR(f.match.scale, c.scale, 0.02 * c.scale);
                EXPECT_GE(f.match.score, exact - 0.02);
            }
            char row[160];
            std::snprintf(row, sizeof row, "%-20s %-9s %5.2f %5.3f  %.3f  %.3f   %+.3f\n", c.name,
                          tp.file.c_str(), c.scale, f.match.scale, f.match.score, exact,
                          f.match.score - tp.threshold);
            table += row;
        }
    }
    std::printf(
        "%s(found: the scale the search gave, in the form it matched in; exact: the template drawn at "
        "exactly "
        "the true scale; margin: score - threshold)\n",
        table.c_str());
}

// At 1.0 the search gives the unscaled read itself, and each template lies where it was cut.
TEST(InterfaceScale, AtOneTheScoresAreTheUnscaledOnesWhereTheTemplatesWereCut) {
    const struct {
        Screen screen;
        std::string file;
        std::array<double, 4> cut;
    } templates[] = {{Screen::Wait, "wait.png", fishing::WAIT_TEMPLATE_CUT},
                     {Screen::Bite, "bite.png", fishing::BITE_TEMPLATE_CUT},
                     {Screen::Result, "done.png", fishing::DONE_TEMPLATE_CUT}};
    for (const auto& tp : templates) {
        SCOPED_TRACE(tp.file);
        // t = 0: the bite panel does not bob.
        const Found f = search_on(SCALED_CASES[2], tp.screen, tp.file, 0.0);
        const tovak::MatchResult plain =
            tovak::match_template(f.frame, tovak::load_template_gray(ASSETS + "templates/" + tp.file));
        EXPECT_EQ(f.match.scale, 1.0);
        EXPECT_EQ(f.match.score, plain.score);
        ASSERT_TRUE(f.match.location.has_value());
        EXPECT_EQ(*f.match.location, cv::Rect2d(tp.cut[0], tp.cut[1], tp.cut[2], tp.cut[3]));
    }
}

TEST(InterfaceScale, TheBarAndTheClickAreWhereTheMatchesPutThem) {
    const fishing::BarTracker tracker;
    for (const ScaledCase& c : SCALED_CASES) {
        SCOPED_TRACE(c.name);
        const korvel::UiOptions ui{c.scale, c.layout, false};
        fishing::ScreenLayout layout;
        // What a round shows before its battle: the wait screen and the bite.
        for (const auto& [screen, file] :
             {std::pair{Screen::Wait, "wait.png"}, std::pair{Screen::Bite, "bite.png"}}) {
            const Found f = search_on(c, screen, file);
            ASSERT_TRUE(f.match.location.has_value());
            layout.matched(file, *f.match.location, c.size);
        }
        for (const auto& [zone, marker] :
             {std::pair{0.5, 0.62}, std::pair{0.3, 0.12}, std::pair{0.74, 0.9}}) {
            korvel::BattleView bv;
            bv.zone_center = zone;
            bv.marker = marker;
            const cv::Mat frame = korvel::render_screen(Screen::Battle, c.size, 9, 2.1, {}, bv, ui);
            const auto bar = tracker.detect(frame(layout.bar_region(c.size)));
            ASSERT_TRUE(bar.has_value()) << "zone " << zone << " marker " << marker;
            // The tap reads the marker against the zone: both where the game drew them.
            const korvel::BarPixels drawn = korvel::bar_pixels(bv, c.size, ui);
            EXPECT_NEAR(bar->yellow_x - bar->cyan_left, drawn.marker_x - drawn.zone_left, 1);
            EXPECT_NEAR(bar->cyan_right - bar->cyan_left, drawn.zone_right + 1 - drawn.zone_left, 1);
        }
        const Found done = search_on(c, Screen::Result, "done.png");
        ASSERT_TRUE(done.match.location.has_value());
        layout.matched("done.png", *done.match.location, c.size);
        const auto [nx, ny] = layout.click_norm(c.size);
        const cv::Rect button = korvel::continue_button_rect(c.size, ui);
        const cv::Point2d at(nx * c.size.width, ny * c.size.height);
        EXPECT_LE(std::abs(at.x - (button.x + button.width / 2.0)), button.width * 0.1) << at;
        EXPECT_LE(std::abs(at.y - (button.y + button.height / 2.0)), button.height * 0.1) << at;
        if (c.scale == 1.0 && c.size == SIZE) {
            EXPECT_EQ(nx, fishing::COMPLETE_CLICK_NORM_X);
            EXPECT_EQ(ny, fishing::COMPLETE_CLICK_NORM_Y);
        }
    }
}

// A battle on a frame size nothing has matched at yet (a resize mid-battle): the bar's own rules find it.
TEST(InterfaceScale, ABarNoMatchHasPlacedIsFoundByItsOwnRules) {
    const fishing::BarTracker tracker;
    const auto templates = fishing::_load_phase_templates();
    for (const ScaledCase& c : SCALED_CASES) {
        SCOPED_TRACE(c.name);
        const korvel::UiOptions ui{c.scale, c.layout, false};
        korvel::BattleView bv;
        bv.zone_center = 0.4;
        bv.marker = 0.55;
        const cv::Mat frame = korvel::render_screen(Screen::Battle, c.size, 4, 0.7, {}, bv, ui);
        fishing::ScreenReading screen(templates);
        fishing::FrameReader reader(frame, screen, tracker);
        const auto bar = reader.bar();
        ASSERT_TRUE(bar.has_value());
        const korvel::BarPixels drawn = korvel::bar_pixels(bv, c.size, ui);
        EXPECT_NEAR(bar->yellow_x - bar->cyan_left, drawn.marker_x - drawn.zone_left, 1);
        // And read where it was found from then on.
        EXPECT_EQ(fishing::FrameReader(frame, screen, tracker).bar(), bar);
    }
}

TEST(AssetScores, DodgeWavHasTheShippedForm) {
    SF_INFO info{};
    SNDFILE* f = sf_open((ASSETS + "sounds/dodge.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    EXPECT_EQ(info.frames, korvel::DODGE_FRAMES);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

// The listener's path: 0.1 s chunks at 48 kHz, each resampled alone to 32 kHz, the latest 0.2 s scored.
class Listener {
  public:
    Listener()
        : matcher_(combat::SAMPLE_RATE, combat::HIGHPASS_DEGREE, combat::HIGHPASS_CUTOFF),
          sample_(matcher_.filter(
              tovak::load_wav_resampled_mono(ASSETS + "sounds/dodge.wav", combat::SAMPLE_RATE))) {}

    // One score per chunk end from the second chunk on.
    std::vector<double> scores(const std::vector<float>& mix) const {
        std::vector<double> out;
        tovak::Waveform at32;
        const size_t w = combat::SCORED_WINDOW_SAMPLES;
        for (size_t c = 0; c + CHUNK <= mix.size(); c += CHUNK) {
            std::vector<double> chunk(mix.begin() + static_cast<long>(c),
                                      mix.begin() + static_cast<long>(c + CHUNK));
            tovak::Waveform r = resampler_.apply(chunk);
            at32.insert(at32.end(), r.begin(), r.end());
            if (at32.size() >= w)
                out.push_back(
                    matcher_.score(std::span<const double>(at32).subspan(at32.size() - w, w), sample_));
        }
        return out;
    }

    static constexpr size_t CHUNK = 4800;

  private:
    tovak::HighpassMatcher matcher_;
    tovak::PolyphaseResampler resampler_{combat::SAMPLE_RATE, korvel::SOUND_RATE};
    tovak::Waveform sample_;
};

// The arena's bed with sounds laid in at the given frames, as the game's mixer adds them.
std::vector<float> arena(size_t frames, std::uint64_t seed,
                         const std::vector<std::pair<const std::vector<float>*, size_t>>& sounds) {
    std::vector<float> mix(frames);
    korvel::AmbientNoise(seed).fill(mix.data(), static_cast<int>(mix.size()));
    for (const auto& [sound, at] : sounds)
        for (size_t i = 0; i < sound->size() && at + i < mix.size(); ++i) mix[at + i] += (*sound)[i];
    return mix;
}

TEST(AssetScores, ShippedDodgeWavIsTheGamesWarning) {
    SF_INFO info{};
    SNDFILE* f = sf_open((ASSETS + "sounds/dodge.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<std::int16_t> pcm(static_cast<size_t>(info.frames));
    sf_read_short(f, pcm.data(), info.frames);
    sf_close(f);
    EXPECT_EQ(pcm, korvel::to_pcm16(korvel::dodge_sound())) << "run scripts/make-assets";
}

// A window holding only the first milliseconds of the warning already matches: the warning's early
// pulses line up with the sample's later ones. Nothing else in the arena comes near the threshold.
TEST(AssetScores, WarningIsToldApartFromTheDistractorsFromItsFirstMilliseconds) {
    const Listener listener;
    const double threshold = combat::DEFAULT_DODGE_THRESHOLD;
    constexpr double OTHERS_MAX = 0.08, EARLY_MIN = 0.4;
    const std::vector<float> dodge = korvel::dodge_sound();
    std::mt19937_64 rng(7);
    std::string table = "warning, window ending N ms after the onset (min / max over 12 placements):\n";
    for (int ms = 10; ms <= 150; ms += 10) {
        double lo = 1e9, hi = -1e9;
        for (int rep = 0; rep < 12; ++rep) {
            const size_t end = 8 * Listener::CHUNK;  // the scored window ends with the eighth chunk
            const size_t onset = end - static_cast<size_t>(ms) * 48 - static_cast<size_t>(rep % 3);
            const double s = listener.scores(arena(end, rng(), {{&dodge, onset}})).back();
            lo = std::min(lo, s);
            hi = std::max(hi, s);
        }
        char row[64];
        std::snprintf(row, sizeof row, "  %3d ms  %.3f / %.3f\n", ms, lo, hi);
        table += row;
        EXPECT_GT(lo, threshold) << ms << " ms in";
        if (ms >= 50) {
            EXPECT_GE(lo, EARLY_MIN) << ms << " ms in";
        }
    }
    // Each distractor alone, and two overlapping as the game may schedule them, over random placements;
    // and the bed alone. The max over every window of a 2 s stretch.
    std::vector<std::vector<float>> sounds;
    for (int k = 0; k < 3; ++k)
        sounds.push_back(korvel::distractor_sound(static_cast<korvel::Distractor>(k), 9));
    struct Row {
        std::string name;
        std::vector<int> kinds;
    };
    const Row rows[] = {{"chirp", {0}},          {"thump", {1}},          {"burst", {2}},
                        {"chirp+burst", {0, 2}}, {"thump+chirp", {1, 0}}, {"ambient", {}}};
    table += "others, max over 40 placements x 19 windows:";
    for (const Row& r : rows) {
        double worst = -1.0;
        for (int rep = 0; rep < 40; ++rep) {
            std::vector<std::pair<const std::vector<float>*, size_t>> laid;
            for (int k : r.kinds)
                laid.push_back({&sounds[static_cast<size_t>(k)],
                                std::uniform_int_distribution<size_t>(20000, 34000)(rng)});
            for (double s : listener.scores(arena(96000, rng(), laid))) worst = std::max(worst, s);
        }
        char cell[64];
        std::snprintf(cell, sizeof cell, "  %s %.4f", r.name.c_str(), worst);
        table += cell;
        EXPECT_LT(worst, OTHERS_MAX) << r.name;
    }
    std::printf("%s  (threshold %.2f)\n", table.c_str(), threshold);
}

}  // namespace
