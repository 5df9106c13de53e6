#pragma once
// Where the game draws its screens in the window, learnt from where the templates matched. Games scale their
// interface by a setting and place each screen's panel by the window (or centre the whole layout), so each
// match says how large the screens are drawn and where their panels sit: the battle bar's region and the
// completion click follow from the same picture.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

namespace tovak::fishing {

class ScreenLayout {
  public:
    // The template `name` (a file name under assets/templates) matched at `where`, in pixels of a frame of
    // `frame`. A match on a frame of another size forgets the matches before it.
    void matched(const std::string& name, const cv::Rect2d& where, cv::Size frame);
    // The battle bar was found at `bar` (frame pixels) by its own rules, outside the region predicted: it
    // is read around there from now on.
    void bar_found(const cv::Rect& zone, int bar_y, cv::Size frame);
    // Forgotten when the window changes size or the interface scale is searched again.
    void forget() {
        anchors_.clear();
        bar_seen_.reset();
    }
    // Whether some template has matched on frames of `frame`.
    bool known(cv::Size frame) const { return !anchors_.empty() && frame == frame_; }
    // Where `name` should be on frames of `frame`: where it last matched since the layout was last
    // forgotten, else, for a panel that stands alone, where the layout of the others puts it. Nothing while
    // no template has matched, and for done.png before it has (its panel grows about its own middle).
    std::optional<cv::Rect2d> expected(const std::string& name, cv::Size frame) const;

    // The battle bar's region in pixels of a frame of `frame`: where the bar was last found outside the
    // prediction, else the reference region at the screens' scale about where the wait and bite panels'
    // layout puts its centre, with room above and below; the reference fractions while nothing has matched.
    cv::Rect bar_region(cv::Size frame) const;
    // Where the game draws the battle bar in a frame of `frame` that showed no match yet: a wide band across
    // the top of the frame, for the bar's own rules to find it in.
    static cv::Rect bar_band(cv::Size frame);
    // The completion button's centre in fractions of a frame of `frame`: from where done.png matched, at its
    // scale; the reference point while it has not matched. Inside the match, so inside the frame.
    std::pair<double, double> click_norm(cv::Size frame) const;

  private:
    struct Anchor {
        cv::Rect2d ref;    // where the template was cut, reference pixels
        cv::Rect2d where;  // where it matched, frame pixels
    };
    // Reference pixels to frame pixels, per axis: k * ref + d, and the drawn size per reference pixel.
    struct Mapping {
        cv::Point2d k, d, size;
    };
    Mapping mapping(cv::Size frame) const;

    std::map<std::string, Anchor> anchors_;
    std::optional<cv::Rect> bar_seen_;
    cv::Size frame_;
};

}  // namespace tovak::fishing
