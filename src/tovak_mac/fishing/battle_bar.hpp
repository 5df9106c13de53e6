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

// Nothing for an empty frame, without a cyan bar that passes, or without a marker around it.
std::optional<BarState> detect_bar(const cv::Mat& frame);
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

// Centre column of the upright yellow blob near the bar's middle, searched in a band around `bar`.
std::optional<int> _yellow_marker_x(const cv::Mat& yellow_mask, const ComponentBox& bar, int img_w,
                                    int img_h);

}  // namespace tovak::fishing
