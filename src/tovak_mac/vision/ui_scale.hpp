#pragma once
// A game's interface scale (the setting players move between 70 % and 150 %), found from the templates. A
// template's score falls fast away from its true scale (wait.png: 0.85 at 1 % off, 0.66 at 2 %), so the
// search runs in two steps: every form of the frame at half resolution over a coarse ladder, where a
// mismatch costs half as much, then the best form at full resolution, walking from the best coarse rung.
// At 1.0 the template is used as it is, so its scores there are exactly the unscaled ones.
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "tovak_mac/vision/frame_scale.hpp"

namespace tovak {

inline constexpr double UI_SCALE_MIN = 0.7;
inline constexpr double UI_SCALE_MAX = 1.5;
// Coarse rungs this many times apart; at most 1 % from any true scale.
inline constexpr double UI_SCALE_COARSE_STEP = 1.02;
// The fine search walks from the best coarse rung toward the better neighbour in halving steps, from the
// first to the last: at most 0.06 % from the true scale, where every template scores within 0.02 of its score
// at 1.0.
inline constexpr double UI_SCALE_FINE_FIRST_STEP = 0.01;
inline constexpr double UI_SCALE_FINE_LAST_STEP = 0.00125;
// How far from the place found at half resolution (or at the best fine rung so far) a fine rung is looked
// for, in full-resolution pixels: the half-resolution place is within two of it, a scale step moves a
// panel's corner by a few more.
inline constexpr int UI_SCALE_FINE_REACH_PX = 12;

// The coarse rungs from UI_SCALE_MIN to UI_SCALE_MAX, 1.0 exactly among them.
std::vector<double> ui_scale_ladder();

// The template at an interface scale: itself at 1.0, else area-averaged to shrink and bilinear to enlarge.
cv::Mat scale_template(const cv::Mat& gray, double scale);

// A template's best match over the forms of a frame and the interface scales.
struct ScaleMatch {
    double score = 0.0;
    double scale = 1.0;
    FrameScaling form = FrameScaling::Native;
    // The matched rectangle in the captured frame's pixels; none when no form could hold the template.
    std::optional<cv::Rect2d> location;
};

// The two-step search over `frame`'s forms for a grayscale template.
ScaleMatch search_ui_scale(ScaledFrame& frame, const cv::Mat& templ_gray);

}  // namespace tovak
