#include "tovak_mac/vision/vision.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/vision/image_file.hpp"
#include "tovak_mac/vision/template_matcher.hpp"

namespace tovak {

namespace {

cv::Scalar to_scalar(const HsvTriple& t) {
    return cv::Scalar(t[0], t[1], t[2]);
}

// floor/ceil of a fraction of `extent`, clamped into 0..extent; NaN counts as 0 so no cast is undefined.
int scaled_clamped(double fraction, int extent, bool round_up) {
    const double v = fraction * extent;
    if (!(v > 0.0)) return 0;
    if (v >= extent) return extent;
    return static_cast<int>(round_up ? std::ceil(v) : std::floor(v));
}

}  // namespace

cv::Mat binarize_hsv_in_range(const cv::Mat& bgr, const HsvTriple& low, const HsvTriple& high) {
    if (bgr.empty()) return cv::Mat(bgr.rows, bgr.cols, CV_8UC1);
    cv::Mat hsv;
    cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
    cv::Mat mask;
    cv::inRange(hsv, to_scalar(low), to_scalar(high), mask);
    return mask;
}

std::vector<cv::Mat> hsv_inrange_masks(const cv::Mat& bgr, const std::vector<HsvRange>& ranges) {
    std::vector<cv::Mat> masks;
    masks.reserve(ranges.size());
    if (bgr.empty()) {
        for (std::size_t i = 0; i < ranges.size(); ++i) masks.emplace_back(bgr.rows, bgr.cols, CV_8UC1);
        return masks;
    }
    cv::Mat hsv;
    cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
    for (const HsvRange& range : ranges) {
        cv::Mat mask;
        cv::inRange(hsv, to_scalar(range.low), to_scalar(range.high), mask);
        masks.push_back(std::move(mask));
    }
    return masks;
}

cv::Mat copy_roi_mask(const cv::Mat& mask, int x0, int y0, int x1, int y1) {
    const int w = mask.cols;
    const int h = mask.rows;
    const int xa = std::min(std::max(x0, 0), w);
    const int xb = std::min(std::max(x1, 0), w);
    const int ya = std::min(std::max(y0, 0), h);
    const int yb = std::min(std::max(y1, 0), h);
    if (xa >= xb || ya >= yb) return cv::Mat::zeros(1, 1, mask.type());
    return mask(cv::Range(ya, yb), cv::Range(xa, xb)).clone();
}

cv::Mat crop_bgr_norm_roi(const cv::Mat& bgr, const NormRect& norm_roi) {
    auto [nx0, ny0, nx1, ny1] = norm_roi;
    if (nx0 > nx1) std::swap(nx0, nx1);
    if (ny0 > ny1) std::swap(ny0, ny1);
    const int w = bgr.cols;
    const int h = bgr.rows;
    const int x0 = scaled_clamped(nx0, w, false);
    const int y0 = scaled_clamped(ny0, h, false);
    // At least one column and row asked for, then cut to the image: at the far edge nothing is left.
    const int x1 = std::min(std::max(x0 + 1, scaled_clamped(nx1, w, true)), w);
    const int y1 = std::min(std::max(y0 + 1, scaled_clamped(ny1, h, true)), h);
    if (x0 >= x1 || y0 >= y1) {
        // OpenCV keeps the other dimension of an image that has no rows or no columns only if built directly.
        return cv::Mat(std::max(y1 - y0, 0), std::max(x1 - x0, 0), bgr.type());
    }
    return bgr(cv::Range(y0, y1), cv::Range(x0, x1)).clone();
}

cv::Mat _as_gray(const cv::Mat& image) {
    if (image.channels() == 1) return image;
    cv::Mat gray;
    cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
    return gray;
}

cv::Mat load_template_gray(const std::filesystem::path& path) {
    cv::Mat gray = require_image_file(path, cv::IMREAD_GRAYSCALE, "无法读取模板");
    // A flat template correlates as well with every place as with none: it would score 100 everywhere.
    cv::Scalar mean, stddev;
    cv::meanStdDev(gray, mean, stddev);
    if (!(stddev[0] > 0.0))
        throw RuntimeError("无法使用模板: " + path.string() + "（没有对比度：所有像素灰度相同）");
    return gray;
}

MatchResult match_template(const cv::Mat& image, const cv::Mat& templ) {
    if (image.empty() || templ.empty()) return {};
    const cv::Mat gray = _as_gray(image);
    if (templ.cols > gray.cols || templ.rows > gray.rows) return {};
    if (gray.type() == CV_8UC1 && templ.type() == CV_8UC1)
        return best_match(PreparedFrame(gray), PreparedTemplate(templ));
    // Other depths are OpenCV's to judge, and to refuse.
    cv::Mat scores;
    cv::matchTemplate(gray, templ, scores, cv::TM_CCOEFF_NORMED);
    double best = 0.0;
    cv::Point at;
    cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
    return {best, cv::Rect(at.x, at.y, templ.cols, templ.rows)};
}

}  // namespace tovak
