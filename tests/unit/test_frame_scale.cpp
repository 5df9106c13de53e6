// Frames of other window sizes read at the templates' scale: the forms each size is read in, their sizes,
// and scores that are exactly the unscaled ones at the reference size.
#include "tovak_mac/vision/frame_scale.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "tovak_mac/vision/ui_scale.hpp"
#include "tovak_mac/vision/vision.hpp"

using namespace tovak;

namespace {

const cv::Size REF(1139, 748);

// A screen-like reference frame: smooth shapes that survive resampling, unlike per-pixel noise.
cv::Mat scene(unsigned seed) {
    cv::Mat small(47, 71, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(small, cv::RNG::UNIFORM, 0, 256);
    cv::Mat frame;
    cv::resize(small, frame, REF, 0, 0, cv::INTER_CUBIC);
    cv::rectangle(frame, cv::Rect(420, 560, 330, 90), cv::Scalar(40, 60, 200), cv::FILLED);
    cv::putText(frame, "CAST LINE", cv::Point(440, 620), cv::FONT_HERSHEY_DUPLEX, 1.2,
                cv::Scalar(240, 240, 240), 2, cv::LINE_AA);
    return frame;
}

cv::Mat gray_of(const cv::Mat& bgr) {
    cv::Mat g;
    cv::cvtColor(bgr, g, cv::COLOR_BGR2GRAY);
    return g;
}

}  // namespace

TEST(FrameScale, SizesOfEachForm) {
    struct Case {
        cv::Size frame;
        FrameScaling rule;
        cv::Size expected;
    };
    const Case cases[] = {
        {{1920, 1080}, FrameScaling::Native, {1920, 1080}},
        {{1920, 1080}, FrameScaling::BothAxes, REF},
        {{1920, 1080}, FrameScaling::Height, {1330, 748}},
        {{1920, 1080}, FrameScaling::Between, {1231, 748}},
        {{900, 600}, FrameScaling::Height, {1122, 748}},
        {{2278, 1496}, FrameScaling::Height, REF},
        {{800, 1000}, FrameScaling::Height, {598, 748}},
        {{800, 1000}, FrameScaling::Between, {826, 748}},
        {{1, 10000}, FrameScaling::Height, {1, 748}},
        {REF, FrameScaling::Height, REF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scaled_size(c.frame, REF, c.rule), c.expected)
            << c.frame << " rule " << static_cast<int>(c.rule);
}

TEST(FrameScale, FormsEachWindowSizeIsReadIn) {
    using F = FrameScaling;
    struct Case {
        cv::Size frame;
        std::vector<FrameScaling> expected;
    };
    const Case cases[] = {
        {REF, {F::Native}},
        {{0, 0}, {F::Native}},
        {{900, 600}, {F::Height}},  // the two widths 1.5 % apart
        {{1600, 1000}, {F::Height, F::BothAxes, F::Native}},
        {{1920, 1080}, {F::Height, F::BothAxes, F::Between, F::Native}},
        {{2278, 1496}, {F::Height, F::Native}},                // twice the reference: one scaled form
        {{800, 1000}, {F::Height, F::BothAxes, F::Between}},   // taller than wide
        {{1200, 700}, {F::Height, F::BothAxes, F::Between}},   // not taller: no screen kept whole in it
        {{4000, 100}, {F::BothAxes}},                          // the others would be over 3 times as wide
        {{4096, 4096}, {F::Height, F::BothAxes, F::Between}},  // as captured it would cost 20 frames
    };
    for (const Case& c : cases) EXPECT_EQ(frame_scalings(c.frame, REF), c.expected) << c.frame;
}

TEST(FrameScale, ReferenceSizeScoresExactlyAsUnscaled) {
    const cv::Mat frame = scene(1);
    const PreparedTemplate templ(gray_of(scene(1))(cv::Rect(400, 540, 360, 120)).clone());
    const PreparedTemplate other(gray_of(scene(2))(cv::Rect(100, 100, 200, 90)).clone());
    const ScaledFrame scaled(frame, REF);
    ASSERT_TRUE(scaled.as_captured());
    ASSERT_EQ(scaled.forms().size(), 1u);
    const PreparedFrame plain(frame);
    EXPECT_EQ(scaled.score(templ), plain.score(templ));
    EXPECT_EQ(scaled.score(other), plain.score(other));
    EXPECT_EQ(scaled.score(templ), match_template(frame, templ.gray()).score);
}

TEST(FrameScale, GameScaledOrKeptAtPixelSizeIsRead) {
    const cv::Mat reference = scene(3);
    const PreparedTemplate templ(gray_of(reference)(cv::Rect(400, 540, 360, 120)).clone());
    const double own = PreparedFrame(reference).score(templ);
    ASSERT_GT(own, 0.99);

    // The whole screen drawn 1.5 times as large on both axes, and stretched to 16:9.
    cv::Mat large, wide;
    cv::resize(reference, large, cv::Size(1708, 1122), 0, 0, cv::INTER_LINEAR);
    cv::resize(reference, wide, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    // The screen at its own pixel size in the middle of a larger window.
    cv::Mat kept(1080, 1920, CV_8UC3, cv::Scalar(20, 30, 40));
    reference.copyTo(kept(cv::Rect(390, 166, REF.width, REF.height)));
    for (const cv::Mat& frame : {large, wide})
        EXPECT_LT(PreparedFrame(frame).score(templ), 0.9) << frame.size() << ": unscaled it reads poorly";
    for (const cv::Mat& frame : {large, wide, kept}) {
        const ScaledFrame scaled(frame, REF);
        EXPECT_FALSE(scaled.as_captured());
        EXPECT_GT(scaled.score(templ), 0.9) << frame.size();
    }
    // Nothing else gains from the extra forms.
    const PreparedTemplate unrelated(gray_of(scene(4))(cv::Rect(600, 100, 300, 100)).clone());
    EXPECT_LT(ScaledFrame(wide, REF).score(unrelated), 0.5);
}

TEST(FrameScale, BestNamesTheFormAndTheMemoryDropsTheCapturedFormOnceTheGameScales) {
    const cv::Mat reference = scene(6);
    const PreparedTemplate templ(gray_of(reference)(cv::Rect(400, 540, 360, 120)).clone());
    cv::Mat wide;
    cv::resize(reference, wide, cv::Size(1920, 1080), 0, 0, cv::INTER_LINEAR);
    cv::Mat kept(1080, 1920, CV_8UC3, cv::Scalar(20, 30, 40));
    reference.copyTo(kept(cv::Rect(390, 166, REF.width, REF.height)));
    const ScaledFrame::Best stretched = ScaledFrame(wide, REF).best(templ);
    EXPECT_EQ(stretched.scaling, FrameScaling::BothAxes);
    EXPECT_GT(stretched.score, 0.9);
    EXPECT_EQ(ScaledFrame(kept, REF).best(templ).scaling, FrameScaling::Native);

    using F = FrameScaling;
    const std::vector<F> all = {F::Height, F::BothAxes, F::Between, F::Native};
    ScalingMemory memory;
    EXPECT_EQ(memory.scalings({1920, 1080}, REF), all);
    memory.matched({1920, 1080},
                   {0.95, F::Native, std::nullopt});  // a kept screen: proves nothing about the others
    EXPECT_EQ(memory.scalings({1920, 1080}, REF), all);
    memory.matched({1920, 1080}, stretched);
    EXPECT_EQ(memory.scalings({1920, 1080}, REF), (std::vector<F>{F::Height, F::BothAxes, F::Between}));
    EXPECT_EQ(memory.scalings({1920, 1080}, REF), (std::vector<F>{F::Height, F::BothAxes, F::Between}));
    // Another size: learnt anew.
    EXPECT_EQ(memory.scalings({2278, 1496}, REF), (std::vector<F>{F::Height, F::Native}));
    memory.matched({2278, 1496}, {0.9, F::Height, std::nullopt});
    EXPECT_EQ(memory.scalings({2278, 1496}, REF), std::vector<F>{F::Height});
    EXPECT_EQ(memory.scalings(REF, REF), std::vector<F>{F::Native});
    EXPECT_EQ(memory.scalings({2278, 1496}, REF), (std::vector<F>{F::Height, F::Native}));
}

TEST(FrameScale, EmptyFrameAndTemplatesTooLarge) {
    const PreparedTemplate templ(gray_of(scene(5))(cv::Rect(0, 0, 200, 100)).clone());
    const ScaledFrame none(cv::Mat(), REF);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.score(templ), 0.0);
    EXPECT_TRUE(template_fits({900, 600}, REF, {1122, 748}));  // fits the form, not the frame
    EXPECT_FALSE(template_fits({900, 600}, REF, {1123, 748}));
    EXPECT_TRUE(template_fits({1600, 1000}, REF, {1139, 748}));
    EXPECT_FALSE(template_fits(REF, REF, {1140, 10}));
    EXPECT_TRUE(template_fits({1920, 1080}, REF, {1900, 1000}));  // only as captured
}

// A read near where a template should be gives the whole read's score and place wherever the template lies
// within reach, as does a read at half resolution over the whole frame (a large template placed at half
// resolution first, a small one read directly), and no more than the part holds when it lies outside.
TEST(FrameScale, ANearReadScoresAsTheWholeReadWithinReach) {
    const cv::Mat frame = scene(9);
    const ScaledFrame whole(frame, REF);
    struct Row {
        cv::Rect cut;
        cv::Point2d off;  // where the read looks, from the template's true place
        bool within;
    };
    const Row rows[] = {{{420, 560, 330, 90}, {0, 0}, true},
                        {{420, 560, 330, 90}, {-9, 7}, true},
                        {{600, 250, 148, 82}, {11, -12}, true},
                        {{100, 100, 24, 20}, {3, 3}, true},
                        {{420, 560, 330, 90}, {-40, 0}, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.cut.width) + " x " + std::to_string(r.cut.height));
        const PreparedTemplate templ(gray_of(frame)(r.cut).clone());
        const ScaledFrame::Best all = whole.best(templ);
        const cv::Rect2d around(r.cut.x + r.off.x, r.cut.y + r.off.y, r.cut.width, r.cut.height);
        const ScaledFrame::Best near = whole.best_near(FrameScaling::Native, templ, around, 12);
        ASSERT_TRUE(near.location);
        if (r.within) {
            EXPECT_NEAR(near.score, all.score, 1e-4);
            EXPECT_EQ(near.location->tl(), all.location->tl());
        } else {
            EXPECT_LT(near.score, all.score - 0.01);
        }
        // Looked for over the whole frame at half resolution: the same, wherever it lies.
        ScaledFrame again(frame, REF);
        const PreparedTemplate half(scale_template(templ.gray(), 0.5));
        const ScaledFrame::Best halves = again.best_by_halves(FrameScaling::Native, templ, half);
        ASSERT_TRUE(halves.location);
        EXPECT_NEAR(halves.score, all.score, 1e-4);
        EXPECT_EQ(halves.location->tl(), all.location->tl());
    }
}
