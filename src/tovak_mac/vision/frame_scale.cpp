/*
 * Brings a captured frame to the scale its templates were cut at and searches templates in the
 * results. The sizes come from one function, which decides both how a frame is resized and which
 * ways are worth trying; a frame object then holds one prepared image per way, in that order.
 * Searches run in a form's own pixels and are mapped back to captured pixels before they are
 * returned. Cheaper searches find a place at half resolution, then score the windows around it in
 * full. A small memory, keyed by frame size, drops the unscaled form once a scaled one has
 * matched.
 */
#include "tovak_mac/vision/frame_scale.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "tovak_mac/vision/vision.hpp"

namespace tovak {

cv::Size scaled_size(cv::Size frame, cv::Size reference, FrameScaling rule) {
    switch (rule) {
        case FrameScaling::Native:
            return frame;
        case FrameScaling::BothAxes:
            return reference;
        case FrameScaling::Height:
        case FrameScaling::Between: {
            // Guards the division below, since a frame without height has no aspect ratio to keep.
            if (frame.height <= 0) return reference;
            // With a 1920 x 1080 reference, a 1600 x 1200 frame becomes 1440 x 1080 by the height;
            // halfway is sqrt(1440 * 1920), rounded to 1663 x 1080.
            double w = static_cast<double>(frame.width) * reference.height / frame.height;
            if (rule == FrameScaling::Between) w = std::sqrt(w * reference.width);
            return {std::max(1, static_cast<int>(std::lround(w))), reference.height};
        }
    }
    return frame;
}

cv::Mat scale_frame(const cv::Mat& frame, cv::Size reference, FrameScaling rule) {
    const cv::Size to = scaled_size(frame.size(), reference, rule);
    if (frame.empty() || to == frame.size()) return frame;
    // The total area decides, because a stretch may shrink one axis while it enlarges the other.
    const bool shrinking = static_cast<double>(to.area()) < static_cast<double>(frame.size().area());
    cv::Mat out;
    cv::resize(frame, out, to, 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

std::vector<FrameScaling> frame_scalings(cv::Size frame, cv::Size reference) {
    if (frame == reference || frame.empty() || reference.empty()) return {FrameScaling::Native};
    std::vector<FrameScaling> out;
    const auto add = [&](FrameScaling rule) {
        const cv::Size s = scaled_size(frame, reference, rule);
        // The list still cannot end up empty: the height form is dropped when its width passes
        // three times the reference's, and a ratio that large always adds the form stretched on
        // both axes, which is the reference size itself.
        if (s.width <= READ_SIZE_LIMIT * reference.width && s.height <= READ_SIZE_LIMIT * reference.height)
            out.push_back(rule);
    };
    const double h = scaled_size(frame, reference, FrameScaling::Height).width;
    const double b = reference.width;
    // The ratio is taken larger over smaller, so frames that are too wide and too narrow are
    // treated alike. For 1600 x 1200 against 1920 x 1080 it is 1920 / 1440 = 1.33, which adds both
    // other scaled forms; the captured form stays out because 1600 is below 1920.
    const double apart = std::max(h, b) / std::min(h, b);
    add(FrameScaling::Height);
    if (apart > SAME_WIDTH_RATIO) add(FrameScaling::BothAxes);
    if (apart > BETWEEN_WIDTH_RATIO) add(FrameScaling::Between);
    if (frame.width > reference.width && frame.height > reference.height) add(FrameScaling::Native);
    return out;
}

ScaledFrame::ScaledFrame(const cv::Mat& frame, cv::Size reference)
    : ScaledFrame(frame, reference, frame_scalings(frame.size(), reference)) {}

ScaledFrame::ScaledFrame(const cv::Mat& frame, cv::Size reference, const std::vector<FrameScaling>& scalings)
    : captured_(frame.size()) {
    if (frame.empty()) return;
    // One empty slot per form, under the same index as in forms_. The vector is not resized
    // afterwards, so references handed out by half_form stay valid while this object stays in
    // place.
    half_.resize(scalings.size());
    if (scalings.size() == 1 && scalings.front() == FrameScaling::Native) {
        // As captured: the frame goes to gray inside the prepared frame, exactly as an unscaled read.
        forms_.push_back({FrameScaling::Native, PreparedFrame(frame)});
        return;
    }
    // Scaled in gray: one channel to resample instead of three.
    const cv::Mat gray = _as_gray(frame);
    for (FrameScaling rule : scalings)
        forms_.push_back({rule, PreparedFrame(scale_frame(gray, reference, rule))});
}

cv::Rect2d ScaledFrame::to_captured(std::size_t i, const cv::Rect2d& r) const {
    const cv::Size form = forms_.at(i).frame.image().size();
    // The axes need separate factors, as a form may be stretched unevenly. A 1600 x 1200 frame
    // read at 1920 x 1080 maps the point (960, 540) back to (800, 600).
    const double fx = static_cast<double>(captured_.width) / form.width;
    const double fy = static_cast<double>(captured_.height) / form.height;
    return {r.x * fx, r.y * fy, r.width * fx, r.height * fy};
}

const PreparedFrame& ScaledFrame::half_form(std::size_t i) {
    std::optional<PreparedFrame>& half = half_.at(i);
    if (!half) {
        // The form's own gray pixels, without the whole-form preparation a read at full resolution needs.
        const cv::Mat gray = _as_gray(forms_.at(i).frame.image());
        cv::Mat small;
        cv::resize(gray, small, cv::Size(std::max(1, gray.cols / 2), std::max(1, gray.rows / 2)), 0, 0,
                   cv::INTER_AREA);
        // Searched now and then, never read frame after frame: not worth a measured plan.
        half.emplace(small, PreparedFrame::Planning::Quick);
    }
    return *half;
}

double ScaledFrame::score(const PreparedTemplate& templ) const {
    return best(templ).score;
}

ScaledFrame::Best ScaledFrame::best(const PreparedTemplate& templ) const {
    Best best;
    bool any = false;
    for (std::size_t i = 0; i < forms_.size(); ++i) {
        const MatchResult m = forms_[i].frame.best_match(templ);
        // The first located match is taken whatever its score, even a negative one that would lose
        // to the initial 0.0. After that a tie keeps the earlier form, so the order of the forms
        // matters.
        if (!m.location || (any && m.score <= best.score)) continue;
        best = {m.score, forms_[i].scaling, to_captured(i, *m.location)};
        any = true;
    }
    return best;
}

ScaledFrame::Best ScaledFrame::best_in(FrameScaling form, const PreparedTemplate& templ) const {
    for (std::size_t i = 0; i < forms_.size(); ++i) {
        if (forms_[i].scaling != form) continue;
        const MatchResult m = forms_[i].frame.best_match(templ);
        if (m.location) return {m.score, form, to_captured(i, *m.location)};
    }
    return {0.0, form, std::nullopt};
}

namespace {

// The best window of `templ` in `gray`, TM_CCOEFF_NORMED as OpenCV scores it. The place is found at half
// resolution, then the few windows about it are scored exactly, each as a dot product with the zero-mean
// template over sums from an integral image: OpenCV's matcher would transform the template and the part
// again on every call, several times the work for so few windows. OpenCV answers for what this does not
// cover (a flat template, one too small to halve).
std::pair<double, cv::Point> best_window_near(const cv::Mat& gray, const PreparedTemplate& templ) {
    const int tw = templ.width(), th = templ.height();
    cv::Mat tf;
    templ.gray().convertTo(tf, CV_32F);
    // With the template's mean removed, its dot product with a raw window already equals the one
    // with a zero-mean window, so the windows need no subtraction of their own.
    tf -= cv::mean(tf)[0];
    const double tnorm = cv::norm(tf);
    if (gray.type() != CV_8UC1 || tw < 2 * NEAR_COARSE_MIN_SIDE || th < 2 * NEAR_COARSE_MIN_SIDE ||
        !(tnorm > 0.0)) {
        cv::Mat scores;
        cv::matchTemplate(gray, templ.gray(), scores, cv::TM_CCOEFF_NORMED);
        double score = 0.0;
        cv::Point at;
        cv::minMaxLoc(scores, nullptr, &score, nullptr, &at);
        return {score, at};
    }
    cv::Mat half, half_templ, coarse;
    cv::resize(gray, half, cv::Size(gray.cols / 2, gray.rows / 2), 0, 0, cv::INTER_AREA);
    cv::resize(templ.gray(), half_templ, cv::Size(tw / 2, th / 2), 0, 0, cv::INTER_AREA);
    cv::Point c(0, 0);
    if (half.cols >= half_templ.cols && half.rows >= half_templ.rows) {
        cv::matchTemplate(half, half_templ, coarse, cv::TM_CCOEFF_NORMED);
        cv::minMaxLoc(coarse, nullptr, nullptr, nullptr, &c);
    }
    // One step at half resolution is two pixels here, so the coarse place is doubled and widened
    // on both sides: a coarse x of 10 gives starts 18 to 22, at most 25 windows over both axes.
    // The clamps keep each window inside the image.
    const int x0 = std::max(0, 2 * c.x - NEAR_REFINE_PX), y0 = std::max(0, 2 * c.y - NEAR_REFINE_PX);
    const int x1 = std::min(gray.cols - tw, 2 * c.x + NEAR_REFINE_PX);
    const int y1 = std::min(gray.rows - th, 2 * c.y + NEAR_REFINE_PX);
    const cv::Rect near(x0, y0, std::max(0, x1 - x0) + tw, std::max(0, y1 - y0) + th);
    cv::Mat nf, sum, sqsum;
    gray(near).convertTo(nf, CV_32F);
    cv::integral(gray(near), sum, sqsum, CV_64F, CV_64F);
    const double area = static_cast<double>(tw) * th;
    // Sum over the template-sized window at (x, y) from four corners. The integral image has one
    // extra row and column of zeros in front, so x + tw and y + th are valid indexes at the far
    // edge.
    const auto box = [&](const cv::Mat& m, int x, int y) {
        return m.at<double>(y + th, x + tw) - m.at<double>(y, x + tw) - m.at<double>(y + th, x) +
               m.at<double>(y, x);
    };
    double best = -DBL_MAX;
    cv::Point at(x0, y0);
    // Row by row, so that among equal scores the first in row order wins, as minMaxLoc has it.
    for (int y = 0; y + th <= near.height; ++y) {
        for (int x = 0; x + tw <= near.width; ++x) {
            const double s = box(sum, x, y), q = box(sqsum, x, y);
            // q - s * s / area is the window's sum of squared deviations from its mean; rounding
            // can push it slightly below zero, hence the floor before the root.
            const double t = std::sqrt(std::max(q - s * s / area, 0.0)) * tnorm;
            double num = nf(cv::Rect(x, y, tw, th)).dot(tf);
            // OpenCV's own treatment of a window without variance.
            if (std::abs(num) < t)
                num /= t;
            else if (std::abs(num) < t * 1.125)
                num = num > 0 ? 1 : -1;
            else
                num = 0;
            if (num > best) {
                best = num;
                at = {x0 + x, y0 + y};
            }
        }
    }
    return {best, at};
}

}  // namespace

ScaledFrame::Best ScaledFrame::best_near(FrameScaling form, const PreparedTemplate& templ,
                                         const cv::Rect2d& around, int reach) const {
    for (std::size_t i = 0; i < forms_.size(); ++i) {
        if (forms_[i].scaling != form) continue;
        const cv::Mat& image = forms_[i].frame.image();
        const double fx = static_cast<double>(image.cols) / captured_.width;
        const double fy = static_cast<double>(image.rows) / captured_.height;
        // The size comes from the template, not from `around`, whose position alone is used. With
        // a form 1440 wide for a 1600 wide frame, x = 800 becomes 720, and a reach of 10 starts
        // the part at 710.
        const cv::Rect part = cv::Rect(static_cast<int>(std::lround(around.x * fx)) - reach,
                                       static_cast<int>(std::lround(around.y * fy)) - reach,
                                       templ.width() + 2 * reach, templ.height() + 2 * reach) &
                              cv::Rect(0, 0, image.cols, image.rows);
        // Clipping at the form's edge can leave less than one template; the result is then 0.0
        // without a location.
        if (templ.gray().empty() || part.width < templ.width() || part.height < templ.height()) break;
        const cv::Mat gray = _as_gray(image(part));
        const auto [score, at] = best_window_near(gray, templ);
        const cv::Rect2d where(part.x + at.x, part.y + at.y, templ.width(), templ.height());
        return {score, form, to_captured(i, where)};
    }
    return {0.0, form, std::nullopt};
}

ScaledFrame::Best ScaledFrame::best_by_halves(FrameScaling form, const PreparedTemplate& templ,
                                              const PreparedTemplate& half_templ) {
    for (std::size_t i = 0; i < forms_.size(); ++i) {
        if (forms_[i].scaling != form) continue;
        const MatchResult coarse = half_form(i).best_match(half_templ);
        if (!coarse.location) break;
        const cv::Rect2d in_form(2.0 * coarse.location->x, 2.0 * coarse.location->y, templ.width(),
                                 templ.height());
        // The place goes through captured pixels because best_near expects them and converts it
        // back. The reach of 4 leaves room for the error of the doubled coarse position.
        return best_near(form, templ, to_captured(i, in_form), NEAR_REFINE_PX + 2);
    }
    return {0.0, form, std::nullopt};
}

void ScalingMemory::forget_unless(cv::Size frame) {
    if (frame == size_) return;
    size_ = frame;
    scaled_ = false;
}

std::vector<FrameScaling> ScalingMemory::scalings(cv::Size frame, cv::Size reference) {
    forget_unless(frame);
    std::vector<FrameScaling> out = frame_scalings(frame, reference);
    // The size check keeps the captured form when it is the sole one, as at the reference size. A
    // 2560 x 1440 frame against 1920 x 1080 goes from two forms to the height form alone.
    if (scaled_ && out.size() > 1) std::erase(out, FrameScaling::Native);
    return out;
}

void ScalingMemory::matched(cv::Size frame, const ScaledFrame::Best& best) {
    forget_unless(frame);
    // A match in the captured form leaves the flag as it was, so it does not undo an earlier
    // scaled match at this size.
    if (best.scaling != FrameScaling::Native) scaled_ = true;
}

bool template_fits(cv::Size frame, cv::Size reference, cv::Size templ) {
    // One form that holds the template is enough: 1700 x 100 is too wide for a 1600 x 1200 frame's
    // 1440 x 1080 form but fits the 1920 x 1080 one.
    for (FrameScaling rule : frame_scalings(frame, reference)) {
        const cv::Size s = scaled_size(frame, reference, rule);
        if (templ.width <= s.width && templ.height <= s.height) return true;
    }
    return false;
}

}  // namespace tovak
