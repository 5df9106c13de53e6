#pragma once
// Stateless image operations on OpenCV images: HSV range masks, clamped and normalised crops, grayscale
// template loading and matching. Nothing is kept between calls and no input is changed.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace tovak {

// (x0, y0, x1, y1): fractions of a whole image's width and height, origin top-left, y downwards.
using NormRect = std::array<double, 4>;

// (H, S, V) in OpenCV's 8-bit convention: H 0-179, S and V 0-255.
using HsvTriple = std::array<std::uint8_t, 3>;

// Both bounds inclusive.
struct HsvRange {
    HsvTriple low;
    HsvTriple high;
};

// Best match of a template. Without a location no match could be computed and the score is 0.0; otherwise
// the location is the best window's top-left corner with the template's width and height.
struct MatchResult {
    double score = 0.0;
    std::optional<cv::Rect> location;
};

// 255 where the BGR pixel's HSV value lies inside [low, high] in all three channels, 0 elsewhere.
cv::Mat binarize_hsv_in_range(const cv::Mat& bgr, const HsvTriple& low, const HsvTriple& high);

// One mask per range, in the order of the ranges, from a single HSV conversion of the frame.
std::vector<cv::Mat> hsv_inrange_masks(const cv::Mat& bgr, const std::vector<HsvRange>& ranges);

// Own-storage copy of columns x0..x1-1 and rows y0..y1-1, each clamped into the mask; a 1 x 1 zero mask of
// the same type when the clamped rectangle is empty (reversed coordinates included).
cv::Mat copy_roi_mask(const cv::Mat& mask, int x0, int y0, int x1, int y1);

// Own-storage crop by a normalised rectangle (corners in either order, at least one column and row asked
// for); has no columns or no rows when the rectangle starts at the far edge.
cv::Mat crop_bgr_norm_roi(const cv::Mat& bgr, const NormRect& norm_roi);

// A single-channel image as it is (shared, not copied); anything else converted from BGR.
cv::Mat _as_gray(const cv::Mat& image);

// The file decoded as one 8-bit channel; RuntimeError "无法读取模板: {path}（{reason}）" when it yields no
// image, "无法使用模板: {path}（没有对比度…）" when every pixel has the same gray.
cv::Mat load_template_gray(const std::filesystem::path& path);

// TM_CCOEFF_NORMED maximum of a grayscale template over the grayscale form of `image` (BGR or grayscale),
// with matchTemplate's scores and minMaxLoc's choice among equal maxima. Score 0.0 and no location for an
// empty image or template, or a template larger than the image. A one-shot PreparedFrame and
// PreparedTemplate (core/template_matcher.hpp): callers that score every frame keep the template prepared.
MatchResult match_template(const cv::Mat& image, const cv::Mat& templ);

}  // namespace tovak
