// The prepared matcher against OpenCV's own matchTemplate and minMaxLoc as the oracle: the shipped screens
// and templates, the practice game's screens, and frames built to be hard (noise, flat and saturated areas,
// windows at the edges).
#include "tovak_mac/vision/template_matcher.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "render.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/vision/image_file.hpp"
#include "tovak_mac/vision/vision.hpp"

using namespace tovak;

namespace {

const std::string ASSETS = std::string(TOVAK_SOURCE_DIR) + "/assets/";
// Allowed difference in score; OpenCV's score image is single precision, so exact equality is not
// asked for.
constexpr double TOL = 1e-4;

// OpenCV's answer for one image and template: the best score, its top-left corner, and the full
// score image, which is kept so that a different location can be checked for a tie.
struct Oracle {
    double best = 0.0;
    cv::Point at;
    cv::Mat scores;
};

// Only the image is converted to grey here; the template must already be single-channel.
Oracle opencv_match(const cv::Mat& image, const cv::Mat& templ) {
    Oracle o;
    cv::matchTemplate(_as_gray(image), templ, o.scores, cv::TM_CCOEFF_NORMED);
    cv::minMaxLoc(o.scores, nullptr, &o.best, nullptr, &o.at);
    return o;
}

// Same best score; the same location unless OpenCV scores ours as a tie of its best.
void expect_agrees(const MatchResult& ours, const cv::Mat& image, const cv::Mat& templ,
                   const std::string& what) {
    // Names the case in every failure below, since the line numbers reported are those of this
    // shared helper.
    SCOPED_TRACE(what);
    const Oracle o = opencv_match(image, templ);
    // Guards the dereferences that follow, so this helper is only for frames at least as large as
    // the template.
    ASSERT_TRUE(ours.location.has_value());
    EXPECT_EQ(ours.location->size(), templ.size());
    EXPECT_NEAR(ours.score, o.best, TOL);
    // Equal or nearly equal windows can be ranked differently by rounding. Another location is
    // accepted only if OpenCV's own score there is within TOL of its best, so a wrong place with a
    // plausible score still fails.
    if (ours.location->tl() != o.at) {
        EXPECT_NEAR(o.scores.at<float>(ours.location->tl()), o.best, TOL)
            << "ours at " << ours.location->tl() << ", OpenCV's at " << o.at;
    }
}

// The fixed seed makes each frame repeatable. `hi` is exclusive: 127 and 130 give the values 127,
// 128 and 129.
cv::Mat noise(cv::Size size, int type, unsigned seed, int lo = 0, int hi = 256) {
    cv::Mat m(size, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, lo, hi);
    return m;
}

// Noise blown up from a coarse grid: structure at the scale of a game screen's shapes.
cv::Mat smooth_noise(cv::Size size, unsigned seed) {
    // One coarse cell covers about ten pixels: a width of 1139 starts from 1139 / 10 + 2 = 115
    // columns. The extra two keep the grid from becoming empty for tiny sizes.
    cv::Mat frame;
    cv::resize(noise({size.width / 10 + 2, size.height / 10 + 2}, CV_8UC3, seed), frame, size, 0, 0,
               cv::INTER_LINEAR);
    return frame;
}

std::vector<std::string> shipped_templates() {
    return {"wait.png", "bite.png", "done.png", "battle.png"};
}

}  // namespace

TEST(TemplateMatcher, ShippedScreensAgreeWithOpenCvToTheScoreFloor) {
    for (const char* screen : {"done.png", "done2.png"}) {
        const cv::Mat frame = decode_image_file(ASSETS + "bg/" + screen, cv::IMREAD_COLOR);
        ASSERT_FALSE(frame.empty()) << screen;
        // Prepared once and matched with each template in turn, so state left over from one match
        // would show up in the next.
        const PreparedFrame prepared(frame);
        for (const std::string& name : shipped_templates()) {
            const cv::Mat templ = load_template_gray(ASSETS + "templates/" + name);
            const MatchResult ours = best_match(prepared, PreparedTemplate(templ));
            expect_agrees(ours, frame, templ, std::string(screen) + " / " + name);
            // Stricter than TOL at whole percents: 0.34996 and 0.35003 agree within the tolerance
            // but floor to 34 and 35.
            EXPECT_EQ(std::floor(ours.score * 100), std::floor(opencv_match(frame, templ).best * 100))
                << screen << " / " << name;
        }
    }
}

TEST(TemplateMatcher, PracticeGameScreensAgreeWithOpenCv) {
    const cv::Size size(korvel::TEMPLATE_W, korvel::TEMPLATE_H);
    // Prepared outside the screen loop, so the same templates are reused on all six screens.
    std::vector<PreparedTemplate> templates;
    for (const std::string& name : shipped_templates())
        templates.emplace_back(load_template_gray(ASSETS + "templates/" + name));
    korvel::BattleView battle;
    battle.zone_center = 0.4;
    battle.marker = 0.45;
    for (korvel::Screen s : {korvel::Screen::Wait, korvel::Screen::Cast, korvel::Screen::Bite,
                             korvel::Screen::Battle, korvel::Screen::Result, korvel::Screen::Combat}) {
        const cv::Mat frame = korvel::render_screen(s, size, 7, 1.3, {true, 2, 30}, battle);
        const PreparedFrame prepared(frame);
        for (const PreparedTemplate& t : templates) {
            const MatchResult ours = prepared.best_match(t);
            expect_agrees(ours, frame, t.gray(),
                          std::string(korvel::screen_name(s)) + " " + std::to_string(t.width()) + "x" +
                              std::to_string(t.height()));
            EXPECT_EQ(std::floor(ours.score * 100), std::floor(opencv_match(frame, t.gray()).best * 100));
        }
    }
}

TEST(TemplateMatcher, HardFramesAgreeWithOpenCv) {
    // A case gives either `cut` or `templ`. With a cut the right answer is known in advance: the
    // template must be found where it was taken from, with a score of 1.
    struct Case {
        std::string name;
        cv::Mat frame;
        cv::Rect cut;  // where the template comes from; an empty rectangle: a template of its own
        cv::Mat templ;
    };
    const cv::Size std_size(1139, 748);
    std::vector<Case> cases;
    const cv::Mat smooth = smooth_noise(std_size, 3);
    cases.push_back({"uniform noise, small template", noise({320, 200}, CV_8UC1, 1), {40, 30, 24, 16}, {}});
    cases.push_back({"smooth noise, 120x40", smooth, {500, 300, 120, 40}, {}});
    cases.push_back({"smooth noise, 300x80", smooth, {100, 600, 300, 80}, {}});
    cases.push_back({"top-left corner", smooth, {0, 0, 150, 60}, {}});
    // The last position where the template still fits, (989, 688); a search that stops one row or
    // column early misses it.
    cases.push_back({"bottom-right corner", smooth, {1139 - 150, 748 - 60, 150, 60}, {}});
    // Leaves exactly one window to score.
    cases.push_back({"template as large as the frame", noise({90, 50}, CV_8UC3, 4), {0, 0, 90, 50}, {}});
    // The template is as high as the frame, so the score image is one row of 200 - 30 + 1 = 171
    // windows.
    cases.push_back({"a single row of windows", noise({200, 40}, CV_8UC1, 5), {70, 0, 30, 40}, {}});
    {
        // Flat grey with one textured patch holding the template: most windows have no variance at all.
        cv::Mat f(std_size, CV_8UC3, cv::Scalar(90, 90, 90));
        // The patch covers x 700 to 959 and y 500 to 639, so the 120x40 cut at (740, 530) lies
        // wholly inside it and has texture to match.
        smooth(cv::Rect(300, 200, 260, 140)).copyTo(f(cv::Rect(700, 500, 260, 140)));
        cases.push_back({"flat areas", f, {740, 530, 120, 40}, {}});
    }
    {
        // Saturated white and black bands around noise: windows of 255 only and of 0 only.
        cv::Mat f = smooth.clone();
        f(cv::Rect(0, 0, 1139, 200)).setTo(cv::Scalar::all(255));
        f(cv::Rect(0, 600, 1139, 148)).setTo(cv::Scalar::all(0));
        // The cut takes rows 150 to 229: 50 rows of pure white and 30 of noise, so the template
        // itself straddles the edge of the band.
        cases.push_back({"saturated areas", f, {400, 150, 300, 80}, {}});
    }
    {
        // Flat but for a faint +-1 ripple: variance just above matchTemplate's threshold.
        cv::Mat f(std_size, CV_8UC1, cv::Scalar(128));
        cv::Mat ripple = noise({400, 300}, CV_8UC1, 6, 127, 130);
        ripple.copyTo(f(cv::Rect(600, 100, 400, 300)));
        cv::Mat structure = noise({200, 100}, CV_8UC1, 7);
        structure.copyTo(f(cv::Rect(100, 500, 200, 100)));
        // The template comes from the strongly textured patch, not from the ripple, so the
        // ripple's windows must not win through division by their tiny variance.
        cases.push_back({"near-flat ripple", f, {120, 510, 120, 40}, {}});
    }
    cases.push_back({"entirely flat frame",
                     cv::Mat(std_size, CV_8UC3, cv::Scalar(10, 200, 40)),
                     {},
                     noise({120, 40}, CV_8UC1, 8)});
    // OpenCV scores a template without variance as 1 at every position, so any location ties with
    // its best; what is checked here is the score.
    cases.push_back({"flat template", smooth, {}, cv::Mat(40, 120, CV_8UC1, cv::Scalar(77))});
    cases.push_back(
        {"foreign template on noise", noise(std_size, CV_8UC3, 9), {}, noise({300, 80}, CV_8UC1, 10)});

    for (Case& c : cases) {
        // Cut from the grey image, not the colour frame, so its pixels equal what the matcher sees
        // at that place.
        if (c.templ.empty()) c.templ = _as_gray(c.frame)(c.cut).clone();
        const MatchResult ours = match_template(c.frame, c.templ);
        expect_agrees(ours, c.frame, c.templ, c.name);
        // Cases with a template of their own have no known position and rest on the comparison
        // with OpenCV alone.
        if (!c.cut.empty()) {
            EXPECT_EQ(ours.location->tl(), c.cut.tl()) << c.name;
            EXPECT_NEAR(ours.score, 1.0, TOL) << c.name;
        }
    }
}

TEST(TemplateMatcher, WholeScoreImageAgreesWithOpenCv) {
    const cv::Mat frame = smooth_noise({640, 360}, 11);
    const cv::Mat templ = _as_gray(frame)(cv::Rect(200, 100, 120, 40)).clone();
    const cv::Mat ours = PreparedFrame(frame).score_map(PreparedTemplate(templ));
    const Oracle o = opencv_match(frame, templ);
    // Size and type come first because the norm below needs two matrices of the same shape and
    // type. With a 120x40 template both are 521x321.
    ASSERT_EQ(ours.size(), o.scores.size());
    ASSERT_EQ(ours.type(), CV_32F);
    // The largest difference at any single position, so one bad window fails the test even when
    // the best match is right.
    EXPECT_LE(cv::norm(ours, o.scores, cv::NORM_INF), TOL);
}

TEST(TemplateMatcher, OneFrameServesEveryTemplateAndOneTemplateEveryFrameSize) {
    const cv::Mat big = smooth_noise({1139, 748}, 12);
    const cv::Mat small = smooth_noise({500, 300}, 13);
    const PreparedTemplate a(_as_gray(big)(cv::Rect(50, 60, 200, 70)));
    const PreparedTemplate b(_as_gray(small)(cv::Rect(10, 200, 90, 90)));
    const cv::Mat wide = smooth_noise({1330, 748}, 14), mid = smooth_noise({1231, 748}, 15);
    const cv::Mat tall = smooth_noise({600, 900}, 16);
    // The template meets frame sizes in turn, back again included, on frames that score both templates:
    // the sizes of a frame read at several scales, and more sizes than a template keeps spectra for.
    static_assert(PreparedTemplate::SPECTRUM_SIZES_KEPT < 5);
    // Five different sizes are visited, more than the template keeps, so some spectra must be
    // dropped and built again. The repeats check that a returning size gets its own spectrum and
    // not another's.
    for (const cv::Mat* frame : {&big, &small, &big, &wide, &mid, &tall, &small, &big, &wide}) {
        const PreparedFrame prepared(*frame);
        for (const PreparedTemplate* t : {&a, &b}) {
            const MatchResult ours = prepared.best_match(*t);
            expect_agrees(ours, *frame, t->gray(), std::to_string(frame->cols) + " wide");
            // score() must give the same number as best_match(), not merely one within TOL.
            EXPECT_DOUBLE_EQ(prepared.score(*t), ours.score);
        }
    }
}

// A template larger than the frame in either direction, or an empty one, is an ordinary result and
// not an error: no location, score 0 and an empty score image. The 30x20 template misses by a
// single column or row to pin the boundary.
TEST(TemplateMatcher, NothingToMatchGivesNoLocation) {
    const PreparedTemplate templ(noise({30, 20}, CV_8UC1, 14));
    const struct {
        const char* name;
        cv::Mat frame;
    } cases[] = {{"empty frame", cv::Mat()},
                 {"one column short", noise({29, 40}, CV_8UC3, 15)},
                 {"one row short", noise({40, 19}, CV_8UC1, 16)}};
    for (const auto& c : cases) {
        const PreparedFrame frame(c.frame);
        const MatchResult m = frame.best_match(templ);
        EXPECT_FALSE(m.location.has_value()) << c.name;
        EXPECT_EQ(m.score, 0.0) << c.name;
        EXPECT_EQ(frame.score(templ), 0.0) << c.name;
        EXPECT_TRUE(frame.score_map(templ).empty()) << c.name;
    }
    EXPECT_FALSE(
        PreparedFrame(noise({50, 50}, CV_8UC1, 17)).best_match(PreparedTemplate(cv::Mat())).location);
}

TEST(TemplateMatcher, ColourTemplateIsRefusedWithAClearError) {
    EXPECT_THROW(PreparedTemplate(noise({10, 10}, CV_8UC3, 18)), InvalidArgumentError);
}

// `cut` is a view into `source`, so clearing it changes the pixels the template was built from.
// The expected values are cloned before that; a template that merely referred to the view would
// now read all zeros.
TEST(TemplateMatcher, TemplateKeepsItsOwnPixels) {
    cv::Mat source = noise({300, 200}, CV_8UC1, 19);
    cv::Mat cut = source(cv::Rect(100, 80, 60, 30));
    const PreparedTemplate templ(cut);
    const cv::Mat original = cut.clone();
    cut.setTo(cv::Scalar(0));
    EXPECT_EQ(cv::norm(templ.gray(), original, cv::NORM_INF), 0.0);
}
