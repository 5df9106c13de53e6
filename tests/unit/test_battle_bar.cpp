#include "tovak_mac/fishing/battle_bar.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tovak_mac/fishing/config.hpp"
#include "tovak_mac/fishing/phase_logic.hpp"

using namespace tovak::fishing;

namespace {

// Inside the cyan and the yellow range of the settings (H 81 and H 24).
const cv::Scalar CYAN_BGR(180, 230, 60);
const cv::Scalar YELLOW_BGR(40, 200, 240);

cv::Mat mask_with(int w, int h, const std::vector<cv::Rect>& blobs) {
    cv::Mat m = cv::Mat::zeros(h, w, CV_8UC1);
    for (const cv::Rect& r : blobs) m(r).setTo(255);
    return m;
}

// The crop of the standard window: a 120 x 10 bar at column 100, row 9, and an upright marker around
// column 177 drawn behind it, so that it shows above and below the bar.
cv::Mat battle_crop() {
    cv::Mat frame(28, 432, CV_8UC3, cv::Scalar(30, 20, 10));
    frame(cv::Rect(175, 4, 5, 20)).setTo(YELLOW_BGR);
    frame(cv::Rect(100, 9, 120, 10)).setTo(CYAN_BGR);
    return frame;
}

}  // namespace

TEST(BattleBar, WorkedExampleOnMasks) {
    const cv::Mat cyan = mask_with(432, 28, {{100, 9, 120, 10}});
    const std::optional<ComponentBox> bar = _best_cyan_bar(cyan);
    ASSERT_TRUE(bar.has_value());
    EXPECT_EQ(*bar, (ComponentBox{100, 9, 120, 10, 1200}));

    // Columns 175..179: the centre column is 177.
    const cv::Mat yellow = mask_with(432, 28, {{175, 4, 5, 20}});
    EXPECT_EQ(_yellow_marker_x(yellow, *bar, 432, 28), 177);
}

TEST(BattleBar, WorkedExampleOnAFrame) {
    const cv::Mat frame = battle_crop();
    const auto [cyan, yellow] = _color_masks(frame);
    EXPECT_EQ(cv::countNonZero(cyan), 1200);
    EXPECT_EQ(cv::countNonZero(yellow), 50);

    const std::optional<BarState> state = detect_bar(frame);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(*state, (BarState{177, 100, 220, 14}));
}

TEST(BattleBar, NothingWithoutFrameBarOrMarker) {
    EXPECT_FALSE(detect_bar(cv::Mat()).has_value());
    EXPECT_FALSE(detect_bar(std::optional<cv::Mat>()).has_value());
    EXPECT_EQ(detect_bar(std::optional<cv::Mat>(battle_crop())), (BarState{177, 100, 220, 14}));
    EXPECT_FALSE(detect_bar(cv::Mat(0, 432, CV_8UC3)).has_value());

    cv::Mat marker_only(28, 432, CV_8UC3, cv::Scalar(0, 0, 0));
    marker_only(cv::Rect(175, 4, 5, 20)).setTo(YELLOW_BGR);
    marker_only(cv::Rect(100, 9, 30, 10)).setTo(CYAN_BGR);  // too short for a bar (min_w 36)
    EXPECT_FALSE(detect_bar(marker_only).has_value());

    cv::Mat bar_only(28, 432, CV_8UC3, cv::Scalar(0, 0, 0));
    bar_only(cv::Rect(100, 9, 120, 10)).setTo(CYAN_BGR);
    bar_only(cv::Rect(170, 2, 6, 3)).setTo(YELLOW_BGR);  // wider than high: no marker
    EXPECT_FALSE(detect_bar(bar_only).has_value());
}

TEST(BattleBar, CyanComponentTests) {
    struct Case {
        const char* what;
        int w, h;
        cv::Rect blob;
        bool passes;
    };
    // 100 x 40: min_w 8, max_bar_h 26, centre between 3.2 and 36.8.
    // 100 x 25: min_w 8, max_bar_h 16, centre between 2.0 and 23.0.
    const Case cases[] = {
        {"width exactly 2.2 x height", 100, 40, {10, 15, 22, 10}, true},
        {"width below 2.2 x height", 100, 40, {10, 15, 21, 10}, false},
        {"width exactly min_w", 100, 40, {10, 15, 8, 2}, true},
        {"width below min_w", 100, 40, {10, 15, 7, 2}, false},
        {"min_w from the mask width", 240, 40, {10, 15, 19, 2}, false},
        {"height exactly 2", 100, 40, {10, 15, 20, 2}, true},
        {"height 1", 100, 40, {10, 15, 20, 1}, false},
        {"height exactly max_bar_h", 100, 40, {10, 7, 58, 26}, true},
        {"height above max_bar_h", 100, 40, {10, 7, 62, 27}, false},
        {"centre exactly 0.08 x h", 100, 25, {10, 0, 20, 4}, true},
        {"centre above 0.08 x h", 100, 25, {10, 0, 20, 3}, false},
        {"centre exactly 0.92 x h", 100, 25, {10, 21, 20, 4}, true},
        {"centre below 0.92 x h", 100, 25, {10, 22, 20, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<ComponentBox> bar = _best_cyan_bar(mask_with(c.w, c.h, {c.blob}));
        ASSERT_EQ(bar.has_value(), c.passes);
        if (bar) {
            EXPECT_EQ(*bar, (ComponentBox{c.blob.x, c.blob.y, c.blob.width, c.blob.height, c.blob.area()}));
        }
    }
}

TEST(BattleBar, CyanScoreAndTieRule) {
    // Equal scores: the first in label order (top-left first) stays.
    const cv::Mat tie = mask_with(432, 28, {{200, 9, 60, 10}, {20, 9, 60, 10}});
    EXPECT_EQ(_best_cyan_bar(tie)->left, 20);
    // A better score wins even from a later label: 120 x 10 x 12 over 60 x 10 x 6.
    const cv::Mat better = mask_with(432, 28, {{20, 9, 60, 10}, {200, 9, 120, 10}});
    EXPECT_EQ(_best_cyan_bar(better)->left, 200);
    // A rejected component does not hide a valid one.
    const cv::Mat mixed = mask_with(432, 28, {{0, 0, 400, 1}, {50, 9, 40, 10}});
    EXPECT_EQ(_best_cyan_bar(mixed)->left, 50);
}

TEST(BattleBar, MarkerComponentTests) {
    const ComponentBox bar{100, 9, 120, 10, 1200};  // cyan_mid 160; rows 0..30 searched, max_marker_w 30
    struct Case {
        const char* what;
        int img_w, img_h;
        std::vector<cv::Rect> blobs;
        std::optional<int> x;
    };
    const Case cases[] = {
        {"area exactly 4", 432, 28, {{170, 2, 2, 2}}, 171},
        {"area 3", 432, 28, {{170, 2, 1, 3}}, std::nullopt},
        {"one pixel high", 432, 28, {{170, 2, 6, 1}}, std::nullopt},
        {"square", 432, 28, {{170, 2, 3, 3}}, 171},
        {"wider than high", 432, 28, {{170, 2, 4, 3}}, std::nullopt},
        {"width exactly max_marker_w", 98, 28, {{30, 2, 7, 9}}, 33},  // img_w 98: max_marker_w 7
        {"wider than max_marker_w", 98, 28, {{30, 2, 8, 9}}, std::nullopt},
        {"far out on both sides, the nearer wins", 432, 28, {{20, 2, 3, 9}, {250, 2, 3, 9}}, 251},
        {"a marker's twin at the crop's end loses to the one in the zone",
         432,
         28,
         {{0, 4, 5, 20}, {175, 4, 5, 20}},
         177},
        {"only the rows around the bar count", 432, 48, {{170, 31, 3, 9}}, std::nullopt},
        {"the part in the rows around the bar counts", 432, 48, {{170, 26, 3, 9}}, 171},
        {"centred and one off tie, lower label wins", 432, 28, {{159, 0, 3, 6}, {160, 10, 3, 6}}, 160},
        {"one off and centred tie, lower label wins", 432, 28, {{160, 0, 3, 6}, {159, 10, 3, 6}}, 161},
        {"closer beats bigger", 432, 28, {{100, 0, 5, 20}, {158, 2, 3, 4}}, 159},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ComponentBox b = c.img_w == 98 ? ComponentBox{20, 9, 30, 10, 300} : bar;
        EXPECT_EQ(_yellow_marker_x(mask_with(c.img_w, c.img_h, c.blobs), b, c.img_w, c.img_h), c.x);
    }
}

// Wherever the marker is along the crop, up to a column at either end, the frame gives a bar state and the
// battle a tap toward the zone, the longest one once the marker is far out.
TEST(BattleBar, MarkerAnywhereAlongTheCropIsSteeredBack) {
    struct Case {
        int first_column, width;  // the marker's columns in the crop, rows 4..23
        int yellow_x;
        std::optional<int> key;  // none inside the dead zone
        bool longest;
    };
    // Zone 100..219: centre 160, dead zone 9, the longest hold from 72 columns off.
    const Case cases[] = {
        {0, 1, 0, KEY_D, true},              // the crop's first column alone
        {0, 5, 2, KEY_D, true},              // at the left end
        {40, 5, 42, KEY_D, true},            // far beyond a sixth of the zone's width from it
        {74, 5, 76, KEY_D, true},            // just beyond that
        {95, 5, 97, KEY_D, false},           // just left of the zone
        {158, 5, 160, std::nullopt, false},  // on the centre
        {175, 5, 177, KEY_A, false},         // in the zone, right of the dead zone
        {241, 5, 243, KEY_A, true},          // a sixth of the zone's width and more to the right
        {330, 5, 332, KEY_A, true},          // far out on the right
        {427, 5, 429, KEY_A, true},          // at the right end
        {430, 2, 431, KEY_A, true},          // the crop's last two columns
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first_column);
        cv::Mat frame(28, 432, CV_8UC3, cv::Scalar(30, 20, 10));
        frame(cv::Rect(c.first_column, 4, c.width, 20)).setTo(YELLOW_BGR);
        frame(cv::Rect(100, 9, 120, 10)).setTo(CYAN_BGR);
        const std::optional<BarState> state = detect_bar(frame);
        ASSERT_EQ(state, (BarState{c.yellow_x, 100, 220, 14}));
        const std::optional<BattleTapPlan> tap = battle_step_tap(*state);
        ASSERT_EQ(tap.has_value(), c.key.has_value());
        if (!tap) continue;
        EXPECT_EQ(tap->tap_key, *c.key);
        EXPECT_EQ(tap->cancel_key, c.key == KEY_D ? KEY_A : KEY_D);
        if (c.longest) {
            EXPECT_DOUBLE_EQ(tap->hold, HOLD_MAX_SEC);
        } else {
            EXPECT_LT(tap->hold, HOLD_MAX_SEC);
        }
    }
}

// The marker far out with yellow on the track near the zone that is no marker: the marker is still read.
TEST(BattleBar, FarMarkerBesideYellowThatIsNoMarker) {
    cv::Mat frame(28, 432, CV_8UC3, cv::Scalar(30, 20, 10));
    frame(cv::Rect(12, 4, 5, 20)).setTo(YELLOW_BGR);
    frame(cv::Rect(100, 9, 120, 10)).setTo(CYAN_BGR);
    frame(cv::Rect(130, 20, 60, 3)).setTo(YELLOW_BGR);  // a streak along the track: wider than high
    frame(cv::Rect(235, 0, 31, 28)).setTo(YELLOW_BGR);  // a block past the width cap
    EXPECT_EQ(detect_bar(frame), (BarState{14, 100, 220, 14}));
}

TEST(BattleBar, CyanRightIsOnePastTheLastColumn) {
    cv::Mat frame(28, 432, CV_8UC3, cv::Scalar(0, 0, 0));
    frame(cv::Range(9, 19), cv::Range(100, 220)).setTo(CYAN_BGR);  // columns 100..219
    frame(cv::Rect(150, 20, 3, 5)).setTo(YELLOW_BGR);
    const std::optional<BarState> state = detect_bar(frame);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->cyan_left, 100);
    EXPECT_EQ(state->cyan_right, 220);
    EXPECT_EQ(state->yellow_x, 151);
}

TEST(BattleBar, TrackerResetChangesNothing) {
    BarTracker tracker;
    const cv::Mat frame = battle_crop();
    const std::optional<BarState> before = tracker.detect(frame);
    tracker.reset();
    EXPECT_EQ(tracker.detect(frame), before);
    EXPECT_EQ(before, detect_bar(frame));
}
