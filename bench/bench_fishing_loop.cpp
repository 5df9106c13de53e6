// One iteration of the fishing loop (waiting phase: capture + the wait match + the phase logic) against the
// bare capture + one template match on the same frames, both on the fake desktop.
#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "support/fake_desktop.hpp"
#include "support/process.hpp"
#include "tovak_mac/desktop/game_window.hpp"
#include "tovak_mac/fishing/runner.hpp"
#include "tovak_mac/util/interrupt.hpp"
#include "tovak_mac/vision/frame_scale.hpp"
#include "tovak_mac/vision/vision.hpp"

namespace fs = std::filesystem;
using namespace tovak;
using namespace tovak::testing;

namespace {

struct World {
    TempDir tree;
    std::shared_ptr<FakeDesktop> desk = std::make_shared<FakeDesktop>();
    WindowImage frame;
    cv::Mat wait_tpl;

    World() {
        cv::Mat screen =
            cv::imread(TOVAK_SOURCE_DIR "/assets/bg/done.png", cv::IMREAD_COLOR);  // no wait screen on it
        cv::Mat bgra;
        cv::cvtColor(screen, bgra, cv::COLOR_BGR2BGRA);
        frame = {static_cast<size_t>(bgra.cols), static_cast<size_t>(bgra.rows),
                 static_cast<size_t>(bgra.cols) * 4,
                 std::vector<std::uint8_t>(bgra.data, bgra.data + bgra.total() * 4)};
        fs::create_directories(tree.path / "assets");
        fs::copy(TOVAK_SOURCE_DIR "/assets/templates", tree.path / "assets/templates");
        wait_tpl = load_template_gray(tree.path / "assets/templates/wait.png");
        desk->window_table = {FakeWindow{WindowEntry{77, 4242, std::string("Korvel"), std::string("Korvel"),
                                                     0, BoundsRecord{0.0, 0.0, 1139.0, 748.0}},
                                         true, 9}};
        desk->running_apps = {4242};
        desk->images[77] = frame;
        platform::install_desktop(desk);
        interrupt::mark_main_thread();
    }
};

World& world() {
    static World w;
    return w;
}

void BM_RunnerIteration(benchmark::State& state) {
    World& w = world();
    fs::current_path(w.tree.path);
    const int frames = 20;
    for (auto _ : state) {
        int served = 0;
        w.desk->image_source = [&](long long, std::optional<Rect>) -> std::optional<WindowImage> {
            if (++served >= frames) interrupt::request();
            return w.frame;
        };
        std::ostringstream sink;
        ConsoleLog log;
        log.stdout_ = &sink;
        fishing::run_fishing_bot(log);
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

void BM_CaptureAndMatch(benchmark::State& state) {
    World& w = world();
    w.desk->image_source = nullptr;
    const int frames = 20;
    for (auto _ : state) {
        for (int i = 0; i < frames; ++i) {
            auto img = capture_window_bgr(77, BoundsRecord{0.0, 0.0, 1139.0, 748.0}, 1.0);
            benchmark::DoNotOptimize(match_template(*img, w.wait_tpl).score);
        }
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

// What one loop iteration reads from a frame in each phase (waiting: wait; start: wait and bite; battle: the
// bar and done), capture aside: one prepared frame serves every template the phase asks for.
void BM_ReadFramePerPhase(benchmark::State& state) {
    World& w = world();
    fs::current_path(w.tree.path);
    const auto templates = fishing::_load_phase_templates();
    // The phases' whole reads, then each reading alone: what a read that skips a template saves.
    static const fishing::FrameNeeds NEEDS[] = {{.wait_score = true, .done_score = true},
                                                {.wait_score = true, .bite_score = true},
                                                {.done_score = true, .bar = true},
                                                {.wait_score = true},
                                                {.bite_score = true},
                                                {.done_score = true},
                                                {.bar = true}};
    const fishing::FrameNeeds needs = NEEDS[state.range(0)];
    fishing::BarTracker bar_tracker;
    const std::optional<cv::Mat> frame = capture_window_bgr(77, BoundsRecord{0.0, 0.0, 1139.0, 748.0}, 1.0);
    // Transform plans and template spectra are made once per frame size, before the timed loop.
    fishing::_read_frame(frame, NEEDS[1], templates, bar_tracker);
    fishing::_read_frame(frame, NEEDS[2], templates, bar_tracker);
    for (auto _ : state) {
        // A fresh copy, so no work of an earlier frame can be reused.
        const std::optional<cv::Mat> fresh = frame->clone();
        benchmark::DoNotOptimize(fishing::_read_frame(fresh, needs, templates, bar_tracker).done_score);
    }
    state.SetLabel(std::array{"waiting", "start", "battle", "wait", "bite", "done", "bar"}[state.range(0)]);
}

// The same per window size: a frame of another size is read at the templates' scale, in every form its size
// asks for (`frame_scalings`), or in the scaled ones alone once the game showed that it scales. Size 0 is
// the reference, read as captured.
const cv::Size WINDOW_SIZES[] = {{1139, 748},  {1600, 1000}, {900, 600},
                                 {1920, 1080}, {2560, 1440}, {2278, 1496}};

std::string size_label(cv::Size s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

void BM_ReadFrameAtWindowSize(benchmark::State& state) {
    World& w = world();
    fs::current_path(w.tree.path);
    const auto templates = fishing::_load_phase_templates();
    static const fishing::FrameNeeds NEEDS[] = {
        {.wait_score = true}, {.wait_score = true, .bite_score = true}, {.done_score = true, .bar = true}};
    const fishing::FrameNeeds needs = NEEDS[state.range(0)];
    const cv::Size size = WINDOW_SIZES[state.range(1)];
    fishing::BarTracker bar_tracker;
    const std::optional<cv::Mat> captured =
        capture_window_bgr(77, BoundsRecord{0.0, 0.0, 1139.0, 748.0}, 1.0);
    std::optional<cv::Mat> frame = cv::Mat();
    cv::resize(*captured, *frame, size, 0, 0, cv::INTER_LINEAR);
    // 0: every form the size asks for; 1: a template has matched in a scaled form already, so the form as
    // captured is left out.
    ScalingMemory learnt;
    learnt.matched(size, {1.0, FrameScaling::Height, std::nullopt});
    ScalingMemory* scaling = state.range(2) ? &learnt : nullptr;
    fishing::_read_frame(frame, NEEDS[1], templates, bar_tracker, scaling);
    fishing::_read_frame(frame, NEEDS[2], templates, bar_tracker, scaling);
    for (auto _ : state) {
        const std::optional<cv::Mat> fresh = frame->clone();
        benchmark::DoNotOptimize(
            fishing::_read_frame(fresh, needs, templates, bar_tracker, scaling).done_score);
    }
    const std::size_t forms =
        scaling ? scaling->scalings(size, {1139, 748}).size() : frame_scalings(size, {1139, 748}).size();
    state.SetLabel(std::string(std::array{"waiting", "start", "battle"}[state.range(0)]) + " " +
                   size_label(size) + ", " + std::to_string(forms) + " form(s)");
}

// The scaling alone: one gray conversion and the resampling into every form, no matching.
void BM_ScaleFormsAtWindowSize(benchmark::State& state) {
    const cv::Size size = WINDOW_SIZES[state.range(0)];
    const cv::Size reference(1139, 748);
    cv::Mat frame(size, CV_8UC3);
    cv::randu(frame, 0, 256);
    for (auto _ : state) {
        const cv::Mat gray = _as_gray(frame);
        for (FrameScaling rule : frame_scalings(size, reference))
            benchmark::DoNotOptimize(scale_frame(gray, reference, rule).data);
    }
    state.SetLabel(size_label(size));
}

// The result screen with the interface drawn `scale` times larger about the button's panel corner (a
// resampled screenshot: the cost is the same as a game's own drawing).
cv::Mat result_screen_at(const cv::Mat& screen, double scale) {
    if (scale == 1.0) return screen.clone();
    const cv::Point2d c(691, 407);  // done.png's middle
    const cv::Mat m = (cv::Mat_<double>(2, 3) << scale, 0, c.x * (1 - scale), 0, scale, c.y * (1 - scale));
    cv::Mat out;
    cv::warpAffine(screen, out, m, screen.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    return out;
}

// The waiting phase's read of the result screen at `percent`, and the search that finds its scale.
fishing::PhaseTemplates templates_of_the_tree() {
    fs::current_path(world().tree.path);
    return fishing::_load_phase_templates();
}

struct ScaledWaiting {
    const fishing::PhaseTemplates templates = templates_of_the_tree();
    const fishing::BarTracker bar_tracker{};
    const fishing::FrameNeeds waiting{.wait_score = true, .done_score = true};
    cv::Mat frame;

    explicit ScaledWaiting(long percent)
        : frame(result_screen_at(*capture_window_bgr(77, BoundsRecord{0.0, 0.0, 1139.0, 748.0}, 1.0),
                                 percent / 100.0)) {}
    fishing::FrameReadings read(fishing::ScreenReading& reading) const {
        return fishing::FrameReader(frame.clone(), reading, bar_tracker).read(waiting);
    }
    // A search over every scale of the waiting phase's two templates (wait.png finds nothing, done.png
    // proposes the scale), then the next frame read at the scale alone, which fixes it.
    void fix(fishing::ScreenReading& reading) const {
        read(reading);
        read(reading);
    }
};

// What it costs to find the interface's scale from the first frame. Arg: the scale in percent.
void BM_ScaleSearchUntilFixed(benchmark::State& state) {
    const ScaledWaiting w(state.range(0));
    bool fixed = false;
    for (auto _ : state) {
        fishing::ScreenReading reading(w.templates);
        w.fix(reading);
        fixed = reading.locked();
    }
    state.SetLabel(std::to_string(state.range(0)) + "%" + (fixed ? "" : " (not fixed)"));
}

// One frame of the waiting phase once the scale is fixed: the same read as BM_ReadFramePerPhase's
// "waiting" at 100 %, the templates prepared at the scale otherwise. Second arg: 1 for the fast reads
// (done.png found where it matched; wait.png, absent, read whole at most every FULL_READ_EVERY_SEC), 0 for
// every template read over the whole frame.
void BM_ReadFrameAtFixedScale(benchmark::State& state) {
    const ScaledWaiting w(state.range(0));
    fishing::ScreenReading reading(w.templates);
    reading.fast = state.range(1) != 0;
    w.fix(reading);
    for (auto _ : state) benchmark::DoNotOptimize(w.read(reading).done_score);
    state.SetLabel(std::to_string(state.range(0)) + "%" + (reading.fast ? " fast" : " exhaustive") +
                   (reading.locked() ? "" : " (not fixed)"));
}

}  // namespace

BENCHMARK(BM_ScaleSearchUntilFixed)->Arg(100)->Arg(125)->Arg(75)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFrameAtFixedScale)->ArgsProduct({{100, 125, 75}, {1, 0}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFramePerPhase)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFrameAtWindowSize)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4, 5}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleFormsAtWindowSize)->DenseRange(1, 5)->Unit(benchmark::kMillisecond);
// The runner's start-up (lookup, resize, template loading) is included once per 20 frames.
BENCHMARK(BM_RunnerIteration)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CaptureAndMatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
