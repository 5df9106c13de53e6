/*
 * Finds the battle bar in one frame by colour and shape. The frame is split into a cyan and a
 * yellow mask; the best cyan component becomes the bar, and the marker is then sought in the rows
 * around it, so the cyan search has to succeed first. Size limits come from the caller or from the
 * image's own size, and failure at either step gives no result.
 */
#include "tovak_mac/fishing/battle_bar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tovak_mac/fishing/config.hpp"
#include "tovak_mac/vision/vision.hpp"

namespace tovak::fishing {

namespace {

// Boxes of the 8-connected components, labels 1.. in increasing order (label 0 is the background).
std::vector<ComponentBox> components_of(const cv::Mat& mask) {
    cv::Mat labels;
    cv::Mat stats;
    cv::Mat centroids;
    // The count includes the background, so a blank mask gives 1 and the result is empty.
    const int count = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
    std::vector<ComponentBox> boxes;
    boxes.reserve(count > 1 ? count - 1 : 0);
    for (int label = 1; label < count; ++label) {
        const int* s = stats.ptr<int>(label);
        boxes.push_back({s[cv::CC_STAT_LEFT], s[cv::CC_STAT_TOP], s[cv::CC_STAT_WIDTH], s[cv::CC_STAT_HEIGHT],
                         s[cv::CC_STAT_AREA]});
    }
    return boxes;
}

}  // namespace

std::pair<cv::Mat, cv::Mat> _color_masks(const cv::Mat& frame) {
    static const std::vector<HsvRange> ranges{{CYAN_LOW, CYAN_HIGH}, {YELLOW_LOW, YELLOW_HIGH}};
    std::vector<cv::Mat> masks = hsv_inrange_masks(frame, ranges);
    return {std::move(masks[0]), std::move(masks[1])};
}

BarLimits bar_limits(cv::Size region) {
    const int w = region.width, h = region.height;
    // Integer division: a 240 x 30 region gives a zone at least 20 wide and at most 20 high, and a
    // marker at most 17 wide. The floors keep tiny regions from asking for a zone under 8 pixels
    // wide.
    return {std::max(8, w / 12), std::max(4, std::min(h - 1, h * 2 / 3)), std::max(7, w / 14)};
}

BarLimits bar_limits(cv::Size region, double smallest, double largest) {
    const auto at = [&](double s) {
        return bar_limits(cv::Size(static_cast<int>(std::lround(region.width * s)),
                                   static_cast<int>(std::lround(region.height * s))));
    };
    const BarLimits low = at(smallest), high = at(largest);
    // For a 240 x 30 region at scales 0.5 to 2, the zone's least width comes from 120 x 15 (10),
    // its greatest height and the marker's width from 480 x 60 (40 and 34).
    return {low.min_zone_width, high.max_zone_height, high.max_marker_width};
}

std::optional<ComponentBox> _best_cyan_bar(const cv::Mat& cyan_mask) {
    return _best_cyan_bar(cyan_mask, bar_limits(cyan_mask.size()));
}

std::optional<ComponentBox> _best_cyan_bar(const cv::Mat& cyan_mask, const BarLimits& limits) {
    const int h = cyan_mask.rows;
    const int min_w = limits.min_zone_width;
    const int max_bar_h = limits.max_zone_height;
    std::optional<ComponentBox> best;
    double best_score = -1.0;
    for (const ComponentBox& c : components_of(cyan_mask)) {
        if (c.width < min_w || c.height < 2 || c.height > max_bar_h) continue;
        if (c.width < 2.2 * c.height) continue;
        const double centre = c.top + c.height / 2.0;
        // Measured against the rows of the mask searched, not the region behind the limits: in 100
        // rows the centre must lie from 8 to 92.
        if (centre < 0.08 * h || centre > 0.92 * h) continue;
        // Favours long, flat shapes: 300 pixels in a 60 x 6 box score 3000, in a 30 x 10 box only
        // 900.
        const double score = c.area * (static_cast<double>(c.width) / std::max(c.height, 1));
        // Strictly greater: on a tie the lower label, seen first, stays.
        if (score > best_score) {
            best_score = score;
            best = c;
        }
    }
    return best;
}

std::optional<int> _yellow_marker_x(const cv::Mat& yellow_mask, const ComponentBox& bar, int img_w,
                                    int img_h) {
    return _yellow_marker_x(yellow_mask, bar, img_w, img_h,
                            bar_limits(cv::Size(img_w, img_h)).max_marker_width);
}

std::optional<int> _yellow_marker_x(const cv::Mat& yellow_mask, const ComponentBox& bar, int img_w, int img_h,
                                    int max_marker_w) {
    // A bar at top 10 with height 6 gets a pad of 8, so rows 2 to 23 are searched; the clamps keep
    // the crop inside the image.
    const int pad = std::max(2, bar.height + 2);
    const int y0 = std::max(0, bar.top - pad);
    const int y1 = std::min(img_h, bar.top + bar.height + pad);
    // Every column of the crop: a marker far out of the zone is the one that most needs a tap back, and one
    // correction the game did not take lets it drift to either end of the track.
    const cv::Mat band = copy_roi_mask(yellow_mask, 0, y0, img_w, y1);

    const int cyan_mid = bar.left + bar.width / 2;
    std::optional<int> best;
    double best_merit = -1.0;
    for (const ComponentBox& c : components_of(band)) {
        if (c.area < 4) continue;
        if (c.width > max_marker_w || c.height < 2) continue;
        if (c.height < c.width) continue;
        // The crop starts at column 0, so this is already a column of the full image.
        const int mx = c.left + c.width / 2;
        // A marker right on the middle counts as one column off, so nearness cannot divide by zero.
        const double merit = c.area / std::max(static_cast<double>(std::abs(mx - cyan_mid)), 1.0);
        // 40 pixels 20 columns off score 2 and 12 pixels 4 columns off score 3, so a smaller,
        // nearer blob can win. On a tie the lower label stays.
        if (merit > best_merit) {
            best_merit = merit;
            best = mx;
        }
    }
    return best;
}

std::optional<BarState> detect_bar(const cv::Mat& frame) {
    return detect_bar(frame, bar_limits(frame.size()));
}

std::optional<BarState> detect_bar(const cv::Mat& frame, const BarLimits& limits) {
    if (frame.empty()) return std::nullopt;
    const auto [cyan, yellow] = _color_masks(frame);
    const std::optional<ComponentBox> bar = _best_cyan_bar(cyan, limits);
    if (!bar) return std::nullopt;
    const std::optional<int> marker =
        _yellow_marker_x(yellow, *bar, frame.cols, frame.rows, limits.max_marker_width);
    if (!marker) return std::nullopt;
    return BarState{*marker, bar->left, bar->left + bar->width, bar->top + bar->height / 2};
}

}  // namespace tovak::fishing
