#pragma once
// TM_CCOEFF_NORMED matching with OpenCV's results, split by what changes. A template keeps its zero-mean
// spectra for the few frame sizes it last met; a frame is converted to grayscale, transformed and integrated
// once, however many templates are scored on it. Each template then costs one spectrum product, one inverse
// transform of the rows that hold whole windows, and a normalisation fused into the search for the maximum.
#include <cstddef>
#include <memory>

#include <opencv2/core.hpp>

#include "tovak_mac/vision/vision.hpp"

namespace tovak {

namespace detail {
struct TemplateSpectrum;
struct TemplateCache;
struct FrameWork;
}  // namespace detail

// A grayscale 8-bit template and what never changes about it. Safe to score from several threads.
class PreparedTemplate {
  public:
    static constexpr std::size_t SPECTRUM_SIZES_KEPT = 4;

    // InvalidArgumentError unless the image is 8-bit with one channel (an empty image is allowed and never
    // matches). The pixels are copied, so the caller's image may change afterwards.
    explicit PreparedTemplate(const cv::Mat& gray);
    ~PreparedTemplate();
    PreparedTemplate(PreparedTemplate&&) noexcept;
    PreparedTemplate& operator=(PreparedTemplate&&) noexcept;

    const cv::Mat& gray() const { return gray_; }
    int width() const { return gray_.cols; }
    int height() const { return gray_.rows; }

    // The zero-mean spectrum at the transform size of a frame of `frame_size`, computed on the first call
    // for that size and kept while it is among the SPECTRUM_SIZES_KEPT sizes asked for last (a frame read
    // at several scales asks for several sizes in turn).
    std::shared_ptr<const detail::TemplateSpectrum> spectrum_for(cv::Size frame_size) const;

    // OpenCV's template norm: standard deviation times the square root of the area.
    double norm() const { return norm_; }
    // A template without variance scores 1.0 everywhere, as matchTemplate has it.
    bool flat() const { return flat_; }

  private:
    cv::Mat gray_;
    double mean_ = 0.0;
    double norm_ = 0.0;
    bool flat_ = false;
    std::unique_ptr<detail::TemplateCache> cache_;
};

// One captured frame with the work every template shares: grayscale form, forward transform and the
// integral image of sums and squared sums, all done on the first score and never reused for another frame.
class PreparedFrame {
  public:
    // How the transforms of a frame size met for the first time are planned: measured (the fastest plans,
    // for sizes read again and again), or estimated at once (sizes read now and then).
    enum class Planning { Measured, Quick };
    // A BGR or grayscale image, kept as given (shared, not copied) for crops of the same frame.
    explicit PreparedFrame(const cv::Mat& image, Planning planning = Planning::Measured);
    ~PreparedFrame();
    PreparedFrame(PreparedFrame&&) noexcept;
    PreparedFrame& operator=(PreparedFrame&&) noexcept;

    const cv::Mat& image() const { return image_; }
    bool empty() const { return image_.empty(); }
    const cv::Mat& gray() const;

    // Best window as `match_template` gives it.
    MatchResult best_match(const PreparedTemplate& templ) const;
    // The best score, 0.0 when no match can be computed.
    double score(const PreparedTemplate& templ) const;
    // The whole CV_32F score image, (W - w + 1) x (H - h + 1), or an empty image when no match can be
    // computed.
    cv::Mat score_map(const PreparedTemplate& templ) const;

  private:
    const detail::FrameWork& work() const;

    cv::Mat image_;
    std::unique_ptr<detail::FrameWork> work_;
};

MatchResult best_match(const PreparedFrame& frame, const PreparedTemplate& templ);

}  // namespace tovak
