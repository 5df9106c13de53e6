#include "tovak_mac/vision/ui_scale.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "tovak_mac/vision/template_matcher.hpp"

namespace tovak {

std::vector<double> ui_scale_ladder() {
    // Down from 1.0 and up from it, so that 1.0 is a rung exactly; each end within half a step of its bound.
    std::vector<double> rungs;
    for (double s = 1.0; s * std::sqrt(UI_SCALE_COARSE_STEP) >= UI_SCALE_MIN; s /= UI_SCALE_COARSE_STEP)
        rungs.push_back(s);
    std::reverse(rungs.begin(), rungs.end());
    for (double s = UI_SCALE_COARSE_STEP; s / std::sqrt(UI_SCALE_COARSE_STEP) <= UI_SCALE_MAX;
         s *= UI_SCALE_COARSE_STEP)
        rungs.push_back(s);
    return rungs;
}

cv::Mat scale_template(const cv::Mat& gray, double scale) {
    if (scale == 1.0 || gray.empty()) return gray;
    const cv::Size to(std::max(1, static_cast<int>(std::lround(gray.cols * scale))),
                      std::max(1, static_cast<int>(std::lround(gray.rows * scale))));
    cv::Mat out;
    cv::resize(gray, out, to, 0, 0, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

namespace {

bool fits(const cv::Mat& templ, const PreparedFrame& frame) {
    return !templ.empty() && templ.cols <= frame.image().cols && templ.rows <= frame.image().rows;
}

}  // namespace

ScaleMatch search_ui_scale(ScaledFrame& frame, const cv::Mat& templ) {
    ScaleMatch best;
    if (frame.empty() || templ.empty()) return best;
    // Coarse: each form at half resolution, the template at half of each rung.
    std::optional<double> coarse_score;
    double coarse_scale = 1.0;
    std::size_t coarse_form = 0;
    const std::vector<double> ladder = ui_scale_ladder();
    for (std::size_t i = 0; i < frame.forms().size(); ++i) {
        const PreparedFrame& half = frame.half_form(i);
        for (double rung : ladder) {
            const cv::Mat t = scale_template(templ, rung / 2);
            if (!fits(t, half)) continue;
            const MatchResult m = half.best_match(PreparedTemplate(t));
            if (!m.location || (coarse_score && m.score <= *coarse_score)) continue;
            coarse_score = m.score, coarse_scale = rung, coarse_form = i;
        }
    }
    if (!coarse_score) return best;
    // Fine: the best form at full resolution, from the best rung toward the better side in halving steps.
    const PreparedFrame& full = frame.forms()[coarse_form].frame;
    const auto try_rung = [&](double rung) {
        if (std::abs(rung - 1.0) < UI_SCALE_FINE_LAST_STEP / 2) rung = 1.0;
        const cv::Mat t = scale_template(templ, rung);
        if (!fits(t, full)) return;
        const MatchResult m = full.best_match(PreparedTemplate(t));
        if (!m.location || (best.location && m.score <= best.score)) return;
        best = {m.score, rung, frame.forms()[coarse_form].scaling,
                frame.to_captured(coarse_form, *m.location)};
    };
    // 1.0 itself where the walk could reach it: there the template's scores are the unscaled ones.
    if (std::abs(coarse_scale - 1.0) <= 2 * UI_SCALE_FINE_FIRST_STEP) try_rung(1.0);
    try_rung(coarse_scale);
    for (double step = UI_SCALE_FINE_FIRST_STEP; step >= UI_SCALE_FINE_LAST_STEP * 0.999; step /= 2) {
        const double at = best.location ? best.scale : coarse_scale;
        try_rung(at * (1.0 - step));
        try_rung(at * (1.0 + step));
    }
    return best;
}

}  // namespace tovak
