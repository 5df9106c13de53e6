// Template decoding over arbitrary file contents; whatever decodes is matched against a real screenshot.
#include <opencv2/imgcodecs.hpp>

#include "fuzz_support.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/vision/vision.hpp"

namespace {

tovak::fuzz::ScratchCleanup cleanup;

const cv::Mat& screenshot() {
    // A quarter of the stored screenshot keeps each match quick while still larger than every template.
    static const cv::Mat shot = [] {
        cv::Mat full = cv::imread(TOVAK_SOURCE_DIR "/assets/bg/done.png", cv::IMREAD_COLOR);
        if (full.empty()) std::abort();
        return cv::Mat(full(cv::Rect(0, 0, full.cols / 2, full.rows / 2)).clone());
    }();
    return shot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = tovak::fuzz::scratch_dir() / "template.png";
    tovak::fuzz::write_file(path, data, size);
    try {
        const cv::Mat tpl = tovak::load_template_gray(path);
        if (tpl.type() != CV_8UC1) std::abort();
        tovak::match_template(screenshot(), tpl);
    } catch (const tovak::Error&) {
    }
    return 0;
}
