// Template matching on the standard 1139 x 748 frame, against the bare OpenCV calls it replaces, the two
// frames of the fishing loop that score more than one thing (START: wait and bite; BATTLE: crop, bar and
// done), and battle-bar detection on the 432 x 28 crop of that frame.
//
// Every iteration takes the next of a few distinct frames and prepares it afresh, so nothing of one
// iteration's frame work can serve the next; templates are prepared once, as a runner keeps them. What is
// paid once per frame size (the transform plans, the templates' spectra) is paid before the timed loop.
#include <benchmark/benchmark.h>

#include <array>
#include <string>

#include <opencv2/imgproc.hpp>

#include "tovak_mac/fishing/battle_bar.hpp"
#include "tovak_mac/fishing/config.hpp"
#include "tovak_mac/fishing/runner.hpp"
#include "tovak_mac/vision/template_matcher.hpp"
#include "tovak_mac/vision/vision.hpp"

namespace {

namespace fishing = tovak::fishing;

// Smooth noise with a few shapes, so the correlation sees structure like a game screen.
cv::Mat make_frame(unsigned seed) {
    cv::Mat small(75, 114, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(small, cv::RNG::UNIFORM, 0, 256);
    cv::Mat frame;
    cv::resize(small, frame, cv::Size(1139, 748), 0, 0, cv::INTER_LINEAR);
    cv::rectangle(frame, cv::Rect(420, 300, 300, 80), cv::Scalar(40, 60, 200), cv::FILLED);
    cv::circle(frame, cv::Point(200, 500), 60, cv::Scalar(220, 220, 220), cv::FILLED);
    return frame;
}

constexpr std::size_t FRAME_COUNT = 4;

const std::array<cv::Mat, FRAME_COUNT>& frames() {
    static const std::array<cv::Mat, FRAME_COUNT> f = {make_frame(1139), make_frame(748), make_frame(7),
                                                       make_frame(42)};
    return f;
}

const cv::Mat& frame_at(std::size_t i) {
    return frames()[i % FRAME_COUNT];
}

cv::Mat template_of(int w, int h, int x = 400, int y = 290) {
    cv::Mat gray;
    cv::cvtColor(frames()[0], gray, cv::COLOR_BGR2GRAY);
    return gray(cv::Rect(x, y, w, h)).clone();
}

// The shipped templates' sizes, cut from the frame: wait 351 x 104, bite 148 x 82, done 242 x 104.
cv::Mat wait_template() {
    return template_of(351, 104, 380, 280);
}
cv::Mat bite_template() {
    return template_of(148, 82, 150, 450);
}
cv::Mat done_template() {
    return template_of(242, 104, 600, 100);
}

const tovak::NormRect BATTLE_ROI = fishing::_BATTLE_BAR_NORM_ROI;

cv::Mat battle_crop() {
    cv::Mat crop(28, 432, CV_8UC3, cv::Scalar(30, 20, 10));
    crop(cv::Rect(175, 4, 5, 20)).setTo(cv::Scalar(40, 200, 240));
    crop(cv::Rect(100, 9, 120, 10)).setTo(cv::Scalar(180, 230, 60));
    return crop;
}

// The frames with a battle bar drawn where the runner crops it.
const std::array<cv::Mat, FRAME_COUNT>& battle_frames() {
    static const std::array<cv::Mat, FRAME_COUNT> f = [] {
        std::array<cv::Mat, FRAME_COUNT> out;
        for (std::size_t i = 0; i < FRAME_COUNT; ++i) {
            out[i] = frames()[i].clone();
            battle_crop().copyTo(out[i](cv::Rect(357, 62, 432, 28)));
        }
        return out;
    }();
    return f;
}

// What the bare OpenCV sequence costs for one template: grayscale, the score image, its maximum.
double bare_opencv_score(const cv::Mat& bgr, const cv::Mat& templ) {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    cv::Mat scores;
    cv::matchTemplate(gray, templ, scores, cv::TM_CCOEFF_NORMED);
    double best = 0.0;
    cv::Point at;
    cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
    benchmark::DoNotOptimize(at);
    return best;
}

// One full match on a fresh frame: grayscale, transform and integral of the frame, one template scored.
void BM_match_template(benchmark::State& state) {
    const tovak::PreparedTemplate templ(
        template_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
    benchmark::DoNotOptimize(tovak::PreparedFrame(frame_at(0)).score(templ));
    std::size_t i = 0;
    for (auto _ : state) {
        tovak::PreparedFrame frame(frame_at(i++));
        tovak::MatchResult r = tovak::best_match(frame, templ);
        benchmark::DoNotOptimize(r);
    }
}

// The one-shot call that keeps nothing, the template's transform included (the test command's path).
void BM_match_template_one_shot(benchmark::State& state) {
    const cv::Mat templ = template_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    benchmark::DoNotOptimize(tovak::match_template(frame_at(0), templ));
    std::size_t i = 0;
    for (auto _ : state) {
        tovak::MatchResult r = tovak::match_template(frame_at(i++), templ);
        benchmark::DoNotOptimize(r);
    }
}

void BM_bare_opencv_match(benchmark::State& state) {
    const cv::Mat templ = template_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(bare_opencv_score(frame_at(i++), templ));
}

// START: wait and bite scored on one prepared frame.
void BM_start_frame(benchmark::State& state) {
    const tovak::PreparedTemplate wait(wait_template());
    const tovak::PreparedTemplate bite(bite_template());
    {
        tovak::PreparedFrame first(frame_at(0));
        benchmark::DoNotOptimize(first.score(wait) + first.score(bite));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        tovak::PreparedFrame frame(frame_at(i++));
        benchmark::DoNotOptimize(frame.score(wait));
        benchmark::DoNotOptimize(frame.score(bite));
    }
}

void BM_bare_opencv_start(benchmark::State& state) {
    const cv::Mat wait = wait_template();
    const cv::Mat bite = bite_template();
    std::size_t i = 0;
    for (auto _ : state) {
        const cv::Mat& bgr = frame_at(i++);
        benchmark::DoNotOptimize(bare_opencv_score(bgr, wait));
        benchmark::DoNotOptimize(bare_opencv_score(bgr, bite));
    }
}

// BATTLE: the battle-bar crop read, then done scored, on one prepared frame.
void BM_battle_frame(benchmark::State& state) {
    const tovak::PreparedTemplate done(done_template());
    benchmark::DoNotOptimize(tovak::PreparedFrame(battle_frames()[0]).score(done));
    std::size_t i = 0;
    for (auto _ : state) {
        tovak::PreparedFrame frame(battle_frames()[i++ % FRAME_COUNT]);
        auto bar = fishing::detect_bar(tovak::crop_bgr_norm_roi(frame.image(), BATTLE_ROI));
        benchmark::DoNotOptimize(bar);
        benchmark::DoNotOptimize(frame.score(done));
    }
}

void BM_bare_opencv_battle(benchmark::State& state) {
    const cv::Mat done = done_template();
    std::size_t i = 0;
    for (auto _ : state) {
        const cv::Mat& bgr = battle_frames()[i++ % FRAME_COUNT];
        auto bar = fishing::detect_bar(tovak::crop_bgr_norm_roi(bgr, BATTLE_ROI));
        benchmark::DoNotOptimize(bar);
        benchmark::DoNotOptimize(bare_opencv_score(bgr, done));
    }
}

void BM_detect_bar(benchmark::State& state) {
    const cv::Mat crop = battle_crop();
    for (auto _ : state) {
        auto r = tovak::fishing::detect_bar(crop);
        benchmark::DoNotOptimize(r);
    }
}

}  // namespace

BENCHMARK(BM_match_template)->Args({120, 40})->Args({300, 80})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_opencv_match)->Args({120, 40})->Args({300, 80})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_match_template_one_shot)->Args({120, 40})->Args({300, 80})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_start_frame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_opencv_start)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_battle_frame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bare_opencv_battle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_detect_bar)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
