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

std::optional<ComponentBox> _best_cyan_bar(const cv::Mat& cyan_mask) {
    const int h = cyan_mask.rows;
    const int w = cyan_mask.cols;
    const int min_w = std::max(8, w / 12);
    const int max_bar_h = std::max(4, std::min(h - 1, h * 2 / 3));
    std::optional<ComponentBox> best;
    double best_score = -1.0;
    for (const ComponentBox& c : components_of(cyan_mask)) {
        if (c.width < min_w || c.height < 2 || c.height > max_bar_h) continue;
        if (c.width < 2.2 * c.height) continue;
        const double centre = c.top + c.height / 2.0;
        if (centre < 0.08 * h || centre > 0.92 * h) continue;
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
    const int pad = std::max(2, bar.height + 2);
    const int y0 = std::max(0, bar.top - pad);
    const int y1 = std::min(img_h, bar.top + bar.height + pad);
    const int widen = bar.width / 6;
    const int bx0 = std::max(0, bar.left - widen);
    const int bx1 = std::min(img_w, bar.left + bar.width + widen);
    const cv::Mat band = copy_roi_mask(yellow_mask, bx0, y0, bx1, y1);

    const int cyan_mid = bar.left + bar.width / 2;
    const int max_marker_w = std::max(7, img_w / 14);
    std::optional<int> best;
    double best_merit = -1.0;
    for (const ComponentBox& c : components_of(band)) {
        if (c.area < 4) continue;
        if (c.width > max_marker_w || c.height < 2) continue;
        if (c.height < c.width) continue;
        const int mx = bx0 + c.left + c.width / 2;
        // A marker right on the middle counts as one column off, so nearness cannot divide by zero.
        const double merit = c.area / std::max(static_cast<double>(std::abs(mx - cyan_mid)), 1.0);
        if (merit > best_merit) {
            best_merit = merit;
            best = mx;
        }
    }
    return best;
}

std::optional<BarState> detect_bar(const cv::Mat& frame) {
    if (frame.empty()) return std::nullopt;
    const auto [cyan, yellow] = _color_masks(frame);
    const std::optional<ComponentBox> bar = _best_cyan_bar(cyan);
    if (!bar) return std::nullopt;
    const std::optional<int> marker = _yellow_marker_x(yellow, *bar, frame.cols, frame.rows);
    if (!marker) return std::nullopt;
    return BarState{*marker, bar->left, bar->left + bar->width, bar->top + bar->height / 2};
}

}  // namespace tovak::fishing
