#include "tovak_mac/core/vision.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/core/template_matcher.hpp"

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

// The whole file, or nothing when it cannot be read as a regular file.
std::optional<std::vector<unsigned char>> read_file_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
        return bytes;
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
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

cv::Mat decode_image_file(const std::filesystem::path& path, int flags) {
    // Decoding from our own read of the bytes keeps OpenCV's missing-file warning off the console.
    auto bytes = read_file_bytes(path);
    if (!bytes || bytes->size() < 8) return {};
    const auto& b = *bytes;
    // The whole signature, as OpenCV's own decoders check it: a file that fails it is offered to the next
    // decoder in OpenCV's list, the DICOM and GDAL ones among them.
    static constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const bool png = std::equal(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE), b.begin());
    const bool jpeg = b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF;
    const bool bmp = b[0] == 'B' && b[1] == 'M';
    if (!png && !jpeg && !bmp) return {};
    return cv::imdecode(b, flags);
}

cv::Mat load_template_gray(const std::filesystem::path& path) {
    cv::Mat gray = decode_image_file(path, cv::IMREAD_GRAYSCALE);
    if (gray.empty()) throw RuntimeError("无法读取模板: " + path.string());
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
