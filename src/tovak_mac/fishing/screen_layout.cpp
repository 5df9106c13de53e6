#include "tovak_mac/fishing/screen_layout.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "tovak_mac/fishing/config.hpp"
#include "tovak_mac/game.hpp"

namespace tovak::fishing {

namespace {

cv::Rect2d rect(const std::array<double, 4>& r) {
    return {r[0], r[1], r[2], r[3]};
}

cv::Point2d centre(const cv::Rect2d& r) {
    return {r.x + r.width / 2, r.y + r.height / 2};
}

cv::Rect2d cut_of(const std::string& name) {
    if (name == WAIT_TEMPLATE_FILENAME) return rect(WAIT_TEMPLATE_CUT);
    if (name == BITE_TEMPLATE_FILENAME) return rect(BITE_TEMPLATE_CUT);
    return rect(DONE_TEMPLATE_CUT);
}

constexpr double REF_W = game::WINDOW_WIDTH, REF_H = game::WINDOW_HEIGHT;

// The battle bar's region in reference pixels (the fractions the bar has always been read by).
const cv::Rect2d BAR_REF(0.314 * REF_W, 0.084 * REF_H, (0.692 - 0.314) * REF_W, (0.119 - 0.084) * REF_H);
// The completion button's centre in reference pixels.
const cv::Point2d CLICK_REF(COMPLETE_CLICK_NORM_X* REF_W, COMPLETE_CLICK_NORM_Y* REF_H);

}  // namespace

void ScreenLayout::matched(const std::string& name, const cv::Rect2d& where, cv::Size frame) {
    if (frame != frame_) forget();
    frame_ = frame;
    anchors_[name] = Anchor{cut_of(name), where};
}

void ScreenLayout::bar_found(const cv::Rect& zone, int bar_y, cv::Size frame) {
    if (frame != frame_) forget();
    frame_ = frame;
    const Mapping m = mapping(frame);
    // The zone may be anywhere on its track: a track's width to either side of it.
    const double track = (0.684 - 0.322) * REF_W * m.size.x, h = BAR_REF.height * m.size.y;
    const double cx = zone.x + zone.width / 2.0;
    bar_seen_ = cv::Rect(static_cast<int>(std::floor(cx - track)), static_cast<int>(std::floor(bar_y - h)),
                         static_cast<int>(std::ceil(2 * track)), static_cast<int>(std::ceil(2 * h))) &
                cv::Rect(0, 0, frame.width, frame.height);
}

ScreenLayout::Mapping ScreenLayout::mapping(cv::Size frame) const {
    // Placed by the window's fractions, as the screens of the reference layout are.
    const cv::Point2d by_fraction(frame.width / REF_W, frame.height / REF_H);
    Mapping m{by_fraction, {0, 0}, by_fraction};
    if (!known(frame)) return m;
    cv::Point2d size(0, 0);
    for (const auto& [name, a] : anchors_)
        size += cv::Point2d(a.where.width / a.ref.width, a.where.height / a.ref.height);
    m.size = size / static_cast<double>(anchors_.size());
    // The panels that stand alone place the layout; done.png is a corner of the result panel, which grows
    // about its own middle, so it places nothing but its button.
    std::vector<const Anchor*> panels;
    for (const auto& [name, a] : anchors_)
        if (name != DONE_TEMPLATE_FILENAME) panels.push_back(&a);
    if (panels.empty()) return m;
    // Two panels show how the layout spreads them out: the slope of their heights. A layout that centres
    // itself keeps its pixel spacing, one placed by fractions spreads with the window.
    if (panels.size() >= 2) {
        double n = 0, sr = 0, sw = 0, srr = 0, srw = 0;
        for (const Anchor* a : panels) {
            const double r = centre(a->ref).y, w = centre(a->where).y;
            n += 1, sr += r, sw += w, srr += r * r, srw += r * w;
        }
        const double var = srr - sr * sr / n;
        if (var > 1.0) {
            const double slope = (srw - sr * sw / n) / var;
            if (slope > 0.5 * by_fraction.y && slope < 2.0 * by_fraction.y)
                m.k = {slope * by_fraction.x / by_fraction.y, slope};
        }
    }
    cv::Point2d shift(0, 0);
    for (const Anchor* a : panels) {
        const cv::Point2d r = centre(a->ref), w = centre(a->where);
        shift += cv::Point2d(w.x - m.k.x * r.x, w.y - m.k.y * r.y);
    }
    m.d = shift / static_cast<double>(panels.size());
    return m;
}

std::optional<cv::Rect2d> ScreenLayout::expected(const std::string& name, cv::Size frame) const {
    if (!known(frame)) return std::nullopt;
    if (const auto it = anchors_.find(name); it != anchors_.end()) return it->second.where;
    if (name == DONE_TEMPLATE_FILENAME) return std::nullopt;
    const Mapping m = mapping(frame);
    const cv::Rect2d ref = cut_of(name);
    const cv::Point2d c = centre(ref);
    const double w = ref.width * m.size.x, h = ref.height * m.size.y;
    return cv::Rect2d(m.k.x * c.x + m.d.x - w / 2, m.k.y * c.y + m.d.y - h / 2, w, h);
}

cv::Rect ScreenLayout::bar_region(cv::Size frame) const {
    const cv::Rect whole(0, 0, frame.width, frame.height);
    if (bar_seen_ && frame == frame_) return *bar_seen_;
    if (!known(frame)) {
        // The reference fractions, rounded outwards as a normalised crop is.
        const int x0 = static_cast<int>(std::floor(0.314 * frame.width));
        const int y0 = static_cast<int>(std::floor(0.084 * frame.height));
        const int x1 = static_cast<int>(std::ceil(0.692 * frame.width));
        const int y1 = static_cast<int>(std::ceil(0.119 * frame.height));
        return cv::Rect(x0, y0, std::max(1, x1 - x0), std::max(1, y1 - y0)) & whole;
    }
    const Mapping m = mapping(frame);
    const cv::Point2d c = centre(BAR_REF);
    const double w = BAR_REF.width * m.size.x, h = BAR_REF.height * m.size.y;
    const double cx = m.k.x * c.x + m.d.x, cy = m.k.y * c.y + m.d.y;
    // Twice the bar's height: a panel that bobs moves the anchors a few pixels, never the bar out of reach.
    const cv::Rect r(static_cast<int>(std::floor(cx - w / 2)), static_cast<int>(std::floor(cy - h)),
                     static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(2 * h)));
    return r & whole;
}

cv::Rect ScreenLayout::bar_band(cv::Size frame) {
    return cv::Rect(0, 0, frame.width, std::max(1, static_cast<int>(std::lround(0.35 * frame.height))));
}

std::pair<double, double> ScreenLayout::click_norm(cv::Size frame) const {
    const auto done = anchors_.find(DONE_TEMPLATE_FILENAME);
    if (!known(frame) || done == anchors_.end() || frame.width <= 0 || frame.height <= 0)
        return {COMPLETE_CLICK_NORM_X, COMPLETE_CLICK_NORM_Y};
    const Anchor& a = done->second;
    // The button sits in done.png's cut: the same point of the match, at the match's scale.
    const double x = a.where.x + (CLICK_REF.x - a.ref.x) * (a.where.width / a.ref.width);
    const double y = a.where.y + (CLICK_REF.y - a.ref.y) * (a.where.height / a.ref.height);
    return {x / frame.width, y / frame.height};
}

}  // namespace tovak::fishing
