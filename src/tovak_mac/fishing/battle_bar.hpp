#pragma once
// The battle bar of the fishing mini-game read from one crop: the light-cyan zone and the yellow marker,
// found by colour masks and the geometry of connected components. Each frame stands alone.
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

namespace tovak::fishing {

// Pixel coordinates of the image given to detect_bar.
struct BarState {
    int yellow_x = 0;    // marker's centre column
    int cyan_left = 0;   // first column of the cyan box
    int cyan_right = 0;  // one past the cyan box's last column
    int bar_y = 0;       // top + height / 2 (rounded down)

    bool operator==(const BarState&) const = default;
};

// Bounding box and pixel count of one 8-connected component.
struct ComponentBox {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    int area = 0;

    bool operator==(const ComponentBox&) const = default;
};

// The sizes a bar must have to count, in pixels of the image searched.
struct BarLimits {
    int min_zone_width = 8;
    int max_zone_height = 4;
    int max_marker_width = 7;

    bool operator==(const BarLimits&) const = default;
};
// For an image that holds just the bar's region: the zone at least a twelfth of its width and at most two
// thirds of its height, the marker at most a fourteenth of its width.
BarLimits bar_limits(cv::Size region);
// For a wider band that holds the region of a bar drawn at any interface scale from `smallest` to `largest`
// times `region`: the least of the smallest bar and the most of the largest.
BarLimits bar_limits(cv::Size region, double smallest, double largest);

// Nothing for an empty frame, without a cyan bar that passes, or without a marker anywhere along it.
std::optional<BarState> detect_bar(const cv::Mat& frame);
std::optional<BarState> detect_bar(const cv::Mat& frame, const BarLimits& limits);
// An absent frame gives nothing.
inline std::optional<BarState> detect_bar(const std::optional<cv::Mat>& frame) {
    return frame ? detect_bar(*frame) : std::nullopt;
}

// Held by the runner for the whole command; detection keeps no state, so reset has nothing to clear.
class BarTracker {
  public:
    std::optional<BarState> detect(const cv::Mat& frame) const { return detect_bar(frame); }
    std::optional<BarState> detect(const std::optional<cv::Mat>& frame) const { return detect_bar(frame); }
    void reset() {}
};

// (cyan mask, yellow mask) of a BGR frame.
std::pair<cv::Mat, cv::Mat> _color_masks(const cv::Mat& frame);

// The cyan component with the best area x aspect score; the lower label wins a tie.
std::optional<ComponentBox> _best_cyan_bar(const cv::Mat& cyan_mask);
std::optional<ComponentBox> _best_cyan_bar(const cv::Mat& cyan_mask, const BarLimits& limits);

// Centre column of the upright yellow blob with the most area for its distance from the bar's middle,
// searched in every column of the crop (`img_w` wide) and in the rows around `bar`.
std::optional<int> _yellow_marker_x(const cv::Mat& yellow_mask, const ComponentBox& bar, int img_w,
                                    int img_h);
std::optional<int> _yellow_marker_x(const cv::Mat& yellow_mask, const ComponentBox& bar, int img_w, int img_h,
                                    int max_marker_width);

}  // namespace tovak::fishing
