#include "tovak_mac/vision/ui_scale.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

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

// Far above the single-precision transform's error on a score, far below a step's change of score.
constexpr double WHOLE_READ_ROUNDING = 1e-4;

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
    cv::Point coarse_at;
    const std::vector<double> ladder = ui_scale_ladder();
    for (std::size_t i = 0; i < frame.forms().size(); ++i) {
        const PreparedFrame& half = frame.half_form(i);
        for (double rung : ladder) {
            const cv::Mat t = scale_template(templ, rung / 2);
            if (!fits(t, half)) continue;
            const MatchResult m = half.best_match(PreparedTemplate(t));
            if (!m.location || (coarse_score && m.score <= *coarse_score)) continue;
            coarse_score = m.score, coarse_scale = rung, coarse_form = i, coarse_at = m.location->tl();
        }
    }
    if (!coarse_score) return best;
    // Fine: the best form at full resolution, from the best rung toward the better side in halving steps.
    // Each rung is scored about the place found so far (the scales a step apart place the template within
    // a few pixels of each other); 1.0 itself over the whole form, so that its scores are the unscaled ones.
    const FrameScaling form = frame.forms()[coarse_form].scaling;
    const PreparedFrame& full = frame.forms()[coarse_form].frame;
    const cv::Rect2d coarse_place =
        frame.to_captured(coarse_form, cv::Rect2d(2.0 * coarse_at.x, 2.0 * coarse_at.y,
                                                  templ.cols * coarse_scale, templ.rows * coarse_scale));
    bool tried_one = false;
    const auto try_rung = [&](double rung) {
        if (std::abs(rung - 1.0) < UI_SCALE_FINE_LAST_STEP / 2) rung = 1.0;
        if (rung == 1.0 && std::exchange(tried_one, true)) return;
        const cv::Mat t = scale_template(templ, rung);
        if (!fits(t, full)) return;
        const PreparedTemplate prepared(t);
        const ScaledFrame::Best m =
            rung == 1.0 ? frame.best_in(form, prepared)
                        : frame.best_near(form, prepared, best.location.value_or(coarse_place),
                                          UI_SCALE_FINE_REACH_PX);
        // The whole-form read at 1.0 rounds in single precision, the near reads do not: a rung beside 1.0
        // that only rounds better is not a better scale.
        const double margin = best.location && best.scale == 1.0 ? WHOLE_READ_ROUNDING : 0.0;
        if (!m.location || (best.location && m.score <= best.score + margin)) return;
        best = {m.score, rung, form, m.location};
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
