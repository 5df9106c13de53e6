// The listener's work per 0.1 s chunk: resample 4800 frames to 3200, write the ring, take the 0.2 s
// window, score it against the 10923-sample dodge sample. The budget is 1/50 of the period, 2 ms.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tovak_mac/audio/audio_match.hpp"
#include "tovak_mac/audio/resample.hpp"
#include "tovak_mac/sound_combat/config.hpp"
#include "tovak_mac/sound_combat/process_tap_listener.hpp"

namespace {

using namespace tovak;
using namespace tovak::sound_combat;

// Seeded, so the chunk and the sample are the same in every run.
std::vector<double> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-0.5, 0.5);
    std::vector<double> x(n);
    for (double& v : x) v = d(rng);
    return x;
}

void BM_ListenerChunk(benchmark::State& state) {
    HighpassMatcher matcher(SAMPLE_RATE, HIGHPASS_DEGREE, HIGHPASS_CUTOFF, EXPANSION_RATIO);
    // Filtered once up front, as score expects; the window in the loop is passed unfiltered.
    const Waveform sample = matcher.filter(noise(10923, 1));
    // Kept across iterations, so its construction stays out of the timing. It takes the two rates
    // themselves rather than a reduced ratio.
    PolyphaseResampler resampler(SAMPLE_RATE, NATIVE_SR);
    std::vector<double> ring(RING_BUFFER_SAMPLES, 0.0);
    std::size_t pos = 0;
    const std::vector<double> chunk = noise(4800, 2);
    for (auto _ : state) {
        Waveform resampled = resampler.apply(chunk);
        // The returned position has to be carried into the next write and into the window read,
        // which looks back from it. On the first pass only 3200 samples are written, so the rest
        // of the 0.2 s window is the ring's initial zeros.
        pos = _ring_write(ring, pos, resampled);
        std::vector<double> window = _ring_recent_window(ring, pos, SCORED_WINDOW_SAMPLES);
        benchmark::DoNotOptimize(matcher.score(window, sample));
    }
}
BENCHMARK(BM_ListenerChunk)->Unit(benchmark::kMillisecond);

// The resampling step alone, to show its share of BM_ListenerChunk. Note the unit: microseconds
// here, milliseconds there.
void BM_ChunkResample(benchmark::State& state) {
    PolyphaseResampler resampler(SAMPLE_RATE, NATIVE_SR);
    const std::vector<double> chunk = noise(4800, 2);
    for (auto _ : state) benchmark::DoNotOptimize(resampler.apply(chunk));
}
BENCHMARK(BM_ChunkResample)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
