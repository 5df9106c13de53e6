#include "tovak_mac/core/audio_match.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <thread>

#include "tovak_mac/core/audio_io.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/core/npy.hpp"
#include "unit/test_audio_fixtures.hpp"

using namespace tovak;
using namespace tovak::testing;
namespace fs = std::filesystem;

namespace {

double gain_at(const HighpassMatcher& m, double hz) {
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * hz / m.sample_rate());
    std::complex<double> num = 0.0, den = 0.0, zk = 1.0;
    for (std::size_t k = 0; k < m.b().size(); ++k, zk *= z) {
        num += m.b()[k] * zk;
        den += m.a()[k] * zk;
    }
    return std::abs(num / den);
}

// The score written out as direct sums over the filtered, scaled arrays.
double direct_score(const HighpassMatcher& m, const Waveform& stream, const Waveform& sample) {
    const Waveform s = scale_by_std(m.filter(stream));
    const Waveform t = scale_by_std(sample);
    const Waveform& L = s.size() > t.size() ? s : t;
    const Waveform& S = s.size() > t.size() ? t : s;
    const long long n1 = static_cast<long long>(L.size()), n2 = static_cast<long long>(S.size());
    double peak = -INFINITY;
    for (long long p = 0; p < n1; ++p) {
        double c = 0.0;
        for (long long j = 0; j < n2; ++j) {
            const long long i = p - n2 / 2 + j;
            if (i >= 0 && i < n1) c += L[i] * S[j];
        }
        peak = std::max(peak, c);
    }
    return peak / static_cast<double>(n1) * m.expansion_ratio();
}

Waveform tone(std::size_t n, double hz, double rate, double phase = 0.3) {
    Waveform x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(2.0 * std::numbers::pi * hz * i / rate + phase);
    return x;
}

void set_mtime(const std::string& path, fs::file_time_type t) {
    fs::last_write_time(path, t);
}

}  // namespace

TEST(HighpassMatcher, DesignsTheButterworthHighPass) {
    const HighpassMatcher m(32000, 4, 1000);
    const double k = 0.773347;
    const std::vector<double> b = {k, -4 * k, 6 * k, -4 * k, k};
    const std::vector<double> a = {1.0, -3.487308, 4.589291, -2.698884, 0.598065};
    ASSERT_EQ(m.b().size(), 5u);
    ASSERT_EQ(m.a().size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(m.b()[i], b[i], 4e-6) << i;  // b is k times the binomials: k's rounding times up to 6
        EXPECT_NEAR(m.a()[i], a[i], 1e-6) << i;
    }
    EXPECT_NEAR(m.b()[0], 0.773347, 1e-6);
    EXPECT_EQ(m.a()[0], 1.0);
    EXPECT_NEAR(gain_at(m, 1000), std::sqrt(0.5), 1e-9);  // -3 dB exactly where asked, thanks to pre-warping
    EXPECT_NEAR(gain_at(m, 500), 0.0618, 1e-4);
    EXPECT_NEAR(gain_at(m, 16000), 1.0, 1e-9);

    EXPECT_THROW(HighpassMatcher(32000, 4, 16000), InvalidArgumentError);
    EXPECT_THROW(HighpassMatcher(32000, 0, 1000), InvalidArgumentError);
}

TEST(HighpassMatcher, FilterKeepsLengthAndPhase) {
    const HighpassMatcher m(32000, 4, 1000);
    const Waveform x = tone(6400, 3000.0, 32000);
    const Waveform y = m.filter(x);
    ASSERT_EQ(y.size(), 6400u);
    // Forward and backward: the single-pass gain squared, and no delay at all.
    const double g2 = std::pow(gain_at(m, 3000.0), 2);
    for (std::size_t i = 300; i < 6100; ++i) ASSERT_NEAR(y[i], g2 * x[i], 1e-6) << i;

    // Steady-state start: a constant (a step already settled) gives no transient, even at the ends.
    for (double v : m.filter(Waveform(100, 0.5))) EXPECT_NEAR(v, 0.0, 1e-12);

    const Waveform input = noise(100, 5);
    const Waveform copy = input;
    m.filter(input);
    EXPECT_EQ(input, copy);

    EXPECT_EQ(m.filter(Waveform(16, 0.1)).size(), 16u);
    EXPECT_THROW(m.filter(Waveform(15, 0.1)), InvalidArgumentError);
    EXPECT_THROW(m.filter(Waveform{}), InvalidArgumentError);
}

TEST(HighpassMatcher, ScoreEqualsTheDirectSums) {
    const HighpassMatcher m(32000, 4, 1000, 1.5);
    struct Case {
        std::size_t stream, sample;
    } cases[] = {{64, 64}, {63, 63}, {100, 37}, {37, 100}, {40, 41}, {200, 16}};
    for (const auto& c : cases) {
        const Waveform stream = noise(c.stream, static_cast<unsigned>(c.stream));
        const Waveform sample = m.filter(noise(c.sample, static_cast<unsigned>(c.sample) + 100));
        EXPECT_NEAR(m.score(stream, sample), direct_score(m, stream, sample), 1e-12)
            << c.stream << " vs " << c.sample;
    }
}

TEST(HighpassMatcher, EqualLengthsPutTheSampleUnderTheStream) {
    const HighpassMatcher m(32000, 4, 1000);
    // The filtered stream peaks at 200 and the sample is an impulse at 0: the lag -200 exists only when the
    // sample is the array laid under (it is, at equal lengths).
    Waveform stream(400, 0.0), sample(400, 0.0);
    stream[200] = 1.0;
    sample[0] = 1.0;
    const Waveform s = scale_by_std(m.filter(stream));
    const Waveform t = scale_by_std(sample);
    const double expected = s[200] * t[0] / 400.0;
    EXPECT_NEAR(m.score(stream, sample), expected, 1e-12);
    EXPECT_NEAR(m.score(stream, sample), direct_score(m, stream, sample), 1e-12);
}

TEST(HighpassMatcher, ScoreProperties) {
    const HighpassMatcher m(32000, 4, 1000);
    const Waveform sample = m.filter(noise(10923, 1));
    EXPECT_EQ(m.score(Waveform(6400, 0.0), sample), 0.0);

    const Waveform stream = noise(6400, 2);
    const double base = m.score(stream, sample);
    Waveform louder = stream, quieter = sample;
    for (double& v : louder) v *= 7.5;
    for (double& v : quieter) v *= 0.02;
    EXPECT_NEAR(m.score(louder, sample), base, 1e-12);
    EXPECT_NEAR(m.score(stream, quieter), base, 1e-12);

    // Repeated scores reuse the prepared sample; another sample of the same length must not get stale
    // results.
    EXPECT_EQ(m.score(stream, sample), base);
    const Waveform other = m.filter(noise(10923, 3));
    EXPECT_NEAR(m.score(stream, other), direct_score(m, stream, other), 1e-9);
    EXPECT_NEAR(m.score(stream, sample), base, 1e-15);

    const HighpassMatcher doubled(32000, 4, 1000, 2.0);
    EXPECT_NEAR(doubled.score(stream, sample), 2.0 * base, 1e-12);

    Waveform broken = stream;
    broken[100] = std::nan("");
    EXPECT_TRUE(std::isnan(m.score(broken, sample)));

    EXPECT_THROW(m.score(Waveform(15, 0.1), sample), InvalidArgumentError);
    EXPECT_THROW(m.score(stream, Waveform{}), InvalidArgumentError);
}

TEST(HighpassMatcher, FindsTheStreamWhereItWasCutFromTheSample) {
    const HighpassMatcher m(32000, 4, 1000);
    const Waveform raw = noise(10923, 9);
    const Waveform sample = m.filter(raw);
    for (std::size_t cut : {0u, 1234u, 4523u}) {
        const Waveform stream(raw.begin() + static_cast<std::ptrdiff_t>(cut),
                              raw.begin() + static_cast<std::ptrdiff_t>(cut + 6400));
        const Waveform c = m.correlation(stream, sample);
        ASSERT_EQ(c.size(), 10923u);
        const auto peak = std::max_element(c.begin(), c.end()) - c.begin();
        EXPECT_EQ(peak, static_cast<std::ptrdiff_t>(cut + 3200))
            << cut;  // the stream's middle over sample[peak]
        EXPECT_NEAR(m.score(stream, sample), 6400.0 / 10923.0, 0.02) << cut;
    }
}

TEST(HighpassMatcher, ScoresFromSeveralThreads) {
    const HighpassMatcher m(32000, 4, 1000);
    const Waveform sample = m.filter(noise(10923, 4));
    const Waveform stream = noise(6400, 5);
    const double want = m.score(stream, sample);
    std::vector<double> got(4);
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < got.size(); ++i)
            threads.emplace_back(
                [&, i] { got[i] = m.score(stream, i % 2 ? sample : m.filter(noise(10923, 4))); });
    }
    for (double g : got) EXPECT_EQ(g, want);
}

class SampleCache : public ::testing::Test {
  protected:
    void SetUp() override {
        wav_ = dir_.file("dodge.wav");
        write_wav_double(wav_, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, noise(16384, 21));
        cache_ = m_.cache_path(wav_);
    }
    Waveform rebuilt() const { return m_.filter(load_wav_resampled_mono(wav_, 32000)); }

    ScratchDir dir_;
    HighpassMatcher m_{32000, 4, 1000};
    std::string wav_, cache_;
};

TEST_F(SampleCache, BuildsTheCacheBesideTheWav) {
    EXPECT_EQ(cache_, wav_ + "_32000_4_1000.npy");
    const Waveform s = m_.load_sample(wav_);
    EXPECT_EQ(s.size(), 10923u);
    EXPECT_EQ(s, rebuilt());
    EXPECT_EQ(fs::file_size(cache_), 87512u);
    EXPECT_EQ(read_npy_f64(cache_), s);
}

TEST_F(SampleCache, FreshnessRule) {
    const auto t0 = fs::last_write_time(wav_);
    const std::vector<double> marker(20, 0.5);  // stands out from any real filtered sample
    struct Case {
        const char* name;
        std::chrono::seconds cache_offset;
        bool used;
    } cases[] = {{"newer", std::chrono::seconds(5), true},
                 {"equal", std::chrono::seconds(0), false},
                 {"older", std::chrono::seconds(-5), false}};
    for (const auto& c : cases) {
        write_npy_f64(cache_, marker);
        set_mtime(cache_, t0 + c.cache_offset);
        set_mtime(wav_, t0);
        const Waveform got = m_.load_sample(wav_);
        if (c.used) {
            EXPECT_EQ(got, marker) << c.name;
        } else {
            EXPECT_EQ(got, rebuilt()) << c.name;
            EXPECT_EQ(read_npy_f64(cache_), got) << c.name << ": cache rewritten";
        }
    }
}

TEST_F(SampleCache, Failures) {
    m_.load_sample(wav_);
    const auto fresh = [&] { set_mtime(cache_, fs::last_write_time(wav_) + std::chrono::seconds(5)); };
    const auto put = [&](const std::string& bytes) {
        std::ofstream(cache_, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        fresh();
    };
    const std::string good = encode_npy_f64(std::vector<double>(10923, 0.25));
    std::string float32 = good;
    float32.replace(float32.find("<f8"), 3, "<f4");
    std::string shape2d = good;
    shape2d.replace(shape2d.find("(10923,)"), 8, "(3641,3)");
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {{"corrupt", "garbage garbage garbage"},
                 {"truncated", good.substr(0, good.size() - 100)},
                 {"other type", float32},
                 {"other shape", shape2d}};
    for (const auto& c : cases) {
        put(c.bytes);
        EXPECT_THROW(m_.load_sample(wav_), RuntimeError) << c.name;
    }

    // The cache is never used without its WAV.
    put(good);
    fs::remove(wav_);
    EXPECT_THROW(m_.load_sample(wav_), FileNotFoundError);
}

TEST_F(SampleCache, UnwritableCacheIsAClearError) {
    // Something that is not a file holds the cache's name.
    fs::create_directory(cache_);
    fs::create_directory(fs::path(cache_) / "keep");
    EXPECT_THROW(m_.load_sample(wav_), RuntimeError);
    EXPECT_TRUE(fs::exists(fs::path(cache_) / "keep"));
    EXPECT_TRUE(fs::exists(wav_));
}

TEST_F(SampleCache, ReadOnlyDirectoryIsAClearError) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
    try {
        m_.load_sample(wav_);
        ADD_FAILURE() << "wrote into a read-only directory";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(cache_), std::string::npos) << e.what();
    }
}
