// Template matching on the standard 1139 x 748 frame, against the bare OpenCV calls it wraps, and battle-bar
// detection on the 432 x 28 crop of that frame.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "tovak_mac/core/vision.hpp"
#include "tovak_mac/fishing/battle_bar.hpp"

namespace {

// Smooth noise with a few shapes, so the correlation sees structure like a game screen.
cv::Mat make_frame() {
    cv::Mat small(75, 114, CV_8UC3);
    cv::RNG rng(1139);
    rng.fill(small, cv::RNG::UNIFORM, 0, 256);
    cv::Mat frame;
    cv::resize(small, frame, cv::Size(1139, 748), 0, 0, cv::INTER_LINEAR);
    cv::rectangle(frame, cv::Rect(420, 300, 300, 80), cv::Scalar(40, 60, 200), cv::FILLED);
    cv::circle(frame, cv::Point(200, 500), 60, cv::Scalar(220, 220, 220), cv::FILLED);
    return frame;
}

const cv::Mat& frame() {
    static const cv::Mat f = make_frame();
    return f;
}

cv::Mat template_of(int w, int h) {
    cv::Mat gray;
    cv::cvtColor(frame(), gray, cv::COLOR_BGR2GRAY);
    return gray(cv::Rect(400, 290, w, h)).clone();
}

cv::Mat battle_crop() {
    cv::Mat crop(28, 432, CV_8UC3, cv::Scalar(30, 20, 10));
    crop(cv::Rect(175, 4, 5, 20)).setTo(cv::Scalar(40, 200, 240));
    crop(cv::Rect(100, 9, 120, 10)).setTo(cv::Scalar(180, 230, 60));
    return crop;
}

void BM_match_template(benchmark::State& state) {
    const cv::Mat templ = template_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        tovak::MatchResult r = tovak::match_template(frame(), templ);
        benchmark::DoNotOptimize(r);
    }
}

void BM_bare_opencv_match(benchmark::State& state) {
    const cv::Mat templ = template_of(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        cv::Mat gray;
        cv::cvtColor(frame(), gray, cv::COLOR_BGR2GRAY);
        cv::Mat scores;
        cv::matchTemplate(gray, templ, scores, cv::TM_CCOEFF_NORMED);
        double best = 0.0;
        cv::Point at;
        cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
        benchmark::DoNotOptimize(best);
        benchmark::DoNotOptimize(at);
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
BENCHMARK(BM_detect_bar)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
