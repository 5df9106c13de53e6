// The combat listener's per-chunk work (one resample, one score) must stay far below the 0.1 s chunk period.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "tovak_mac/audio/audio_match.hpp"
#include "tovak_mac/audio/resample.hpp"

namespace {

namespace fs = std::filesystem;
using tovak::Waveform;

// The fixed seed makes each run time the same input. Values lie in [-0.5, 0.5), half of full
// scale.
Waveform noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-0.5, 0.5);
    Waveform x(n);
    for (double& v : x) v = d(rng);
    return x;
}

// Built on the first call and then shared by the benchmarks here, so later calls pay nothing for
// its construction.
const tovak::HighpassMatcher& matcher() {
    static const tovak::HighpassMatcher m(32000, 4, 1000);
    return m;
}

// score takes the sample already filtered, so this goes through the same matcher once and is kept.
const Waveform& dodge_sample() {
    static const Waveform s = matcher().filter(noise(10923, 1));
    return s;
}

void BM_Score(benchmark::State& state) {
    // Two chunks' worth at 32000 Hz: 6400 / 32000 = 0.2 s. The stream is passed unfiltered, unlike
    // the sample.
    const Waveform stream = noise(6400, 2);
    for (auto _ : state) benchmark::DoNotOptimize(matcher().score(stream, dodge_sample()));
}
BENCHMARK(BM_Score)->Unit(benchmark::kMicrosecond);

void BM_ResampleChunk(benchmark::State& state) {
    const Waveform chunk = noise(4800, 3);
    // Made outside the loop so that only apply is timed. The ratio 2/3 turns 4800 samples into
    // 3200.
    const tovak::PolyphaseResampler r(2, 3);
    for (auto _ : state) benchmark::DoNotOptimize(r.apply(chunk));
}
BENCHMARK(BM_ResampleChunk)->Unit(benchmark::kMicrosecond);

// Same input and ratio as BM_ResampleChunk, but with no resampler kept between calls, so the
// difference between the two is the price of one-shot use.
void BM_ResampleChunkOneShot(benchmark::State& state) {
    const Waveform chunk = noise(4800, 3);
    for (auto _ : state) benchmark::DoNotOptimize(tovak::resample_poly(chunk, 2, 3));
}
BENCHMARK(BM_ResampleChunkOneShot)->Unit(benchmark::kMicrosecond);

// What the listener does for every 0.1 s chunk once its window is full.
void BM_ChunkStep(benchmark::State& state) {
    const Waveform chunk = noise(4800, 3);
    // Independent noise stands in for the window, so no ring-buffer work is counted here.
    const Waveform window = noise(6400, 4);
    const tovak::PolyphaseResampler r(2, 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.apply(chunk));
        benchmark::DoNotOptimize(matcher().score(window, dodge_sample()));
    }
}
BENCHMARK(BM_ChunkStep)->Unit(benchmark::kMicrosecond);

void BM_Filter(benchmark::State& state) {
    const Waveform x = noise(6400, 5);
    for (auto _ : state) benchmark::DoNotOptimize(matcher().filter(x));
}
BENCHMARK(BM_Filter)->Unit(benchmark::kMicrosecond);

class WavFixture {
  public:
    WavFixture() {
        // The process id in the name keeps benchmark processes running at the same time out of
        // each other's directory.
        dir_ = fs::temp_directory_path() / ("tovak-bench-audio-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        wav_ = (dir_ / "dodge.wav").string();
        SF_INFO info{};
        info.channels = 1;
        info.samplerate = 48000;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(wav_.c_str(), SFM_WRITE, &info);
        // 16384 frames at 48000 Hz become 10923 at 32000 Hz (16384 * 2 / 3, rounded up), the
        // length used in dodge_sample.
        const Waveform x = noise(16384, 6);
        sf_writef_double(f, x.data(), static_cast<sf_count_t>(x.size()));
        // Closing completes the WAV on disk, which must happen before load_sample reads it.
        sf_close(f);
    }
    ~WavFixture() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(dir_, ec);
    }
    const std::string& wav() const { return wav_; }

  private:
    fs::path dir_;
    std::string wav_;
};

void BM_LoadSampleFreshCache(benchmark::State& state) {
    WavFixture fx;
    // This untimed call leaves a cache behind, so the timed calls can read it.
    matcher().load_sample(fx.wav());
    for (auto _ : state) benchmark::DoNotOptimize(matcher().load_sample(fx.wav()));
}
BENCHMARK(BM_LoadSampleFreshCache)->Unit(benchmark::kMicrosecond);

void BM_LoadSampleRebuild(benchmark::State& state) {
    WavFixture fx;
    const std::string cache = matcher().cache_path(fx.wav());
    for (auto _ : state) {
        state.PauseTiming();
        // Deleted with the clock stopped, so each timed load has to rebuild the cache. Removing a
        // file that is not there yet, as on the first pass, is not an error.
        fs::remove(cache);
        state.ResumeTiming();
        benchmark::DoNotOptimize(matcher().load_sample(fx.wav()));
    }
}
BENCHMARK(BM_LoadSampleRebuild)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
