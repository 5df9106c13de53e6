#pragma once
// Frames of a window whose size is not the one the templates were cut at, read at the templates' scale.
// Games redraw their screens for a new window size in different ways: text and buttons sized by the height
// and placed by the width (many games), everything stretched on both axes, or nothing scaled at all (the
// screens keep their pixel size and the window shows more around them). A frame of another size is read in
// each of those forms, and each template takes its best score over them. A frame of the reference size is
// read as it is, alone, so its scores are exactly the unscaled ones. docs/performance.md has the scores.
#include <cstddef>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "tovak_mac/vision/template_matcher.hpp"

namespace tovak {

// One way of bringing a frame to the reference scale.
enum class FrameScaling {
    Native,    // as captured
    BothAxes,  // stretched to the reference size
    Height,    // by the reference height over the frame's height, on both axes: keeps the aspect ratio
    Between,   // the reference height, the width halfway (geometric mean) between Height's and BothAxes'
};

// The size a frame of `frame` takes under `rule`; at least 1 x 1.
cv::Size scaled_size(cv::Size frame, cv::Size reference, FrameScaling rule);

// The frame (BGR or gray) under `rule`: area averaging to shrink, bilinear to enlarge; the frame itself,
// shared, when the size does not change.
cv::Mat scale_frame(const cv::Mat& frame, cv::Size reference, FrameScaling rule);

// The forms a frame of `frame` is read in, in this order:
// - by the height;
// - on both axes, unless its width is within SAME_WIDTH_RATIO of the height form's (the two read alike);
// - halfway between, when the two widths are more than BETWEEN_WIDTH_RATIO apart: a template that holds
//   parts placed by the width and parts sized by the height matches best between them;
// - as captured, when the window is larger than the reference on both axes (a smaller one cannot show a
//   screen kept at its pixel size).
// A form more than READ_SIZE_LIMIT times the reference on a side is left out, so that a freak window costs
// no more than a few reference frames. Only Native for a frame of the reference size (or an empty one).
std::vector<FrameScaling> frame_scalings(cv::Size frame, cv::Size reference);
inline constexpr double SAME_WIDTH_RATIO = 1.02;
inline constexpr double BETWEEN_WIDTH_RATIO = 1.08;
inline constexpr int READ_SIZE_LIMIT = 3;

// Whether some form of a frame of `frame` is large enough to hold a template of `templ` at all.
bool template_fits(cv::Size frame, cv::Size reference, cv::Size templ);

// A template with sides of at least twice this is placed at half resolution first in a near read.
inline constexpr int NEAR_COARSE_MIN_SIDE = 16;
inline constexpr int NEAR_REFINE_PX = 2;

// One captured frame read at the reference scale: each form made from one grayscale conversion and
// prepared once, whatever the number of templates scored on it.
class ScaledFrame {
  public:
    // `frame` is BGR or gray; an empty frame has no forms and scores 0.0.
    ScaledFrame(const cv::Mat& frame, cv::Size reference);
    ScaledFrame(const cv::Mat& frame, cv::Size reference, const std::vector<FrameScaling>& scalings);

    bool empty() const { return forms_.empty(); }
    // Whether the frame is read as captured, alone (the reference size).
    bool as_captured() const { return forms_.size() == 1 && forms_.front().scaling == FrameScaling::Native; }
    // The best score of the template over the forms; 0.0 when no form can hold it.
    double score(const PreparedTemplate& templ) const;
    // The same with the form it came from (Native when no form can hold the template) and where it matched,
    // in the captured frame's pixels.
    struct Best {
        double score = 0.0;
        FrameScaling scaling = FrameScaling::Native;
        std::optional<cv::Rect2d> location;
    };
    Best best(const PreparedTemplate& templ) const;
    // The same in one form alone (a score of 0.0 where the frame is not read in it).
    Best best_in(FrameScaling form, const PreparedTemplate& templ) const;
    // The same among the windows within `reach` pixels of the form of `around` (captured pixels) only, the
    // place found at half resolution and the windows within NEAR_REFINE_PX of it scored exactly: a small part
    // of the cost, since the frame is neither converted nor transformed whole.
    Best best_near(FrameScaling form, const PreparedTemplate& templ, const cv::Rect2d& around,
                   int reach) const;
    // The same over the whole form, searched at half resolution with `half_templ` (the template at half its
    // size), then scored exactly about the best place found: a quarter of the work of best_in, and its
    // score and place wherever the template matches well.
    Best best_by_halves(FrameScaling form, const PreparedTemplate& templ, const PreparedTemplate& half_templ);

    struct Form {
        FrameScaling scaling;
        PreparedFrame frame;
    };
    const std::vector<Form>& forms() const { return forms_; }
    cv::Size captured_size() const { return captured_; }
    // A rectangle of form `i` in the captured frame's pixels.
    cv::Rect2d to_captured(std::size_t i, const cv::Rect2d& in_form) const;
    // Form `i` at half its resolution, made on the first call and kept with the frame.
    const PreparedFrame& half_form(std::size_t i);

  private:
    cv::Size captured_;
    std::vector<Form> forms_;
    std::vector<std::optional<PreparedFrame>> half_;
};

// What the frames of one window size have shown of the game's way of scaling. Once a template reached its
// threshold in a scaled form, the game scales its screens, and frames of that size are no longer read as
// captured too: above the reference size that form costs the most. Forgotten when the size changes. The
// reverse is not concluded: a screen kept at its pixel size stays far below every threshold in the scaled
// forms, but a scaled screen read as captured comes within 0.08 of done.png's (docs/performance.md).
class ScalingMemory {
  public:
    // The forms to read a frame of `frame` in: `frame_scalings`, narrowed by what was seen at this size.
    std::vector<FrameScaling> scalings(cv::Size frame, cv::Size reference);
    // A template reached its threshold in `best` on a frame of `frame`.
    void matched(cv::Size frame, const ScaledFrame::Best& best);

  private:
    void forget_unless(cv::Size frame);

    cv::Size size_;
    bool scaled_ = false;
};

}  // namespace tovak
