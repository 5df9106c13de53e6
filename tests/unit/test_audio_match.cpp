/*
 * Checks the matcher that high-pass filters a stream, correlates it with a prepared sample and
 * turns the peak into a score, and the .npy cache it keeps beside each sample WAV. The scoring
 * tests compare the matcher with slow formulas written out here, and filter the sample themselves,
 * because score() filters only the stream. The cache tests share a fixture that writes one WAV and
 * compares load_sample() with a result rebuilt from it. They set file times by hand, since these
 * decide whether a cache is used. The last test covers sample files that must be refused without
 * leaving a cache.
 */
#include "tovak_mac/audio/audio_match.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <numbers>
#include <thread>

#include "tovak_mac/audio/audio_io.hpp"
#include "tovak_mac/audio/npy.hpp"
#include "tovak_mac/base/errors.hpp"
#include "unit/test_audio_fixtures.hpp"

using namespace tovak;
using namespace tovak::testing;
namespace fs = std::filesystem;

namespace {

// Gain of one filter pass at a frequency: the polynomials b and a are evaluated in z^-1 on the
// unit circle, and zk carries the running power z^-k. Both lists are walked with one index, so
// they must have the same length.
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
    // Only the stream is filtered here. Callers hand over a sample that has already been through
    // m.filter().
    const Waveform s = scale_by_std(m.filter(stream));
    const Waveform t = scale_by_std(sample);
    // The strict comparison matters: at equal lengths the sample becomes L, the array laid under,
    // and the stream slides over it.
    const Waveform& L = s.size() > t.size() ? s : t;
    const Waveform& S = s.size() > t.size() ? t : s;
    // Signed lengths, because the index i below goes negative at the left edge.
    const long long n1 = static_cast<long long>(L.size()), n2 = static_cast<long long>(S.size());
    // Starting from zero would hide a peak that is negative.
    double peak = -INFINITY;
    for (long long p = 0; p < n1; ++p) {
        double c = 0.0;
        for (long long j = 0; j < n2; ++j) {
            // Puts the middle of S over L[p], and whatever hangs over the edge counts as zero.
            // With n2 = 37 and p = 0, the element j = 18 meets L[0] and the first 18 have no
            // partner.
            const long long i = p - n2 / 2 + j;
            if (i >= 0 && i < n1) c += L[i] * S[j];
        }
        peak = std::max(peak, c);
    }
    // Divides by the longer length, not by the overlap, so a short stream that matches perfectly
    // still scores below the expansion ratio.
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
    // The numerator is k * (1 - z^-1)^4, hence the binomials 1, 4, 6, 4, 1 with alternating signs.
    // They sum to zero, which is why a constant input is removed entirely.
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
    // One octave below the cutoff a fourth-order filter passes about (1/2)^4 = 0.0625; the
    // frequency warping of the digital form lowers it slightly.
    EXPECT_NEAR(gain_at(m, 500), 0.0618, 1e-4);
    EXPECT_NEAR(gain_at(m, 16000), 1.0, 1e-9);

    // The cutoff must lie below half the sample rate, here 16000, and the order must be at least
    // one.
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
    // Leaves 300 samples out at each end, where the start and stop of the tone disturb the steady
    // response.
    for (std::size_t i = 300; i < 6100; ++i) ASSERT_NEAR(y[i], g2 * x[i], 1e-6) << i;

    // Steady-state start: a constant (a step already settled) gives no transient, even at the ends.
    for (double v : m.filter(Waveform(100, 0.5))) EXPECT_NEAR(v, 0.0, 1e-12);

    const Waveform input = noise(100, 5);
    const Waveform copy = input;
    m.filter(input);
    EXPECT_EQ(input, copy);

    // At order 4 the shortest signal that can be filtered has 16 samples; 15 and none are refused.
    EXPECT_EQ(m.filter(Waveform(16, 0.1)).size(), 16u);
    EXPECT_THROW(m.filter(Waveform(15, 0.1)), InvalidArgumentError);
    EXPECT_THROW(m.filter(Waveform{}), InvalidArgumentError);
}

TEST(HighpassMatcher, ScoreEqualsTheDirectSums) {
    // A ratio other than 1 makes a missing or doubled expansion factor visible.
    const HighpassMatcher m(32000, 4, 1000, 1.5);
    // The lengths cover equal even and equal odd, either side longer, a difference of one, and the
    // shortest sample the filter takes. Odd and even lengths differ in where the middle of the
    // shorter array falls.
    struct Case {
        std::size_t stream, sample;
    } cases[] = {{64, 64}, {63, 63}, {100, 37}, {37, 100}, {40, 41}, {200, 16}};
    for (const auto& c : cases) {
        const Waveform stream = noise(c.stream, static_cast<unsigned>(c.stream));
        // The added 100 gives the sample another seed than the stream, even where the two lengths
        // are equal.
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
    // With the sample under, s[200] meets t[0] at p = 0, since i = 0 - 200 + 200. With the stream
    // under, t[0] would reach only s[p - 200], at most s[199], and this product would never occur.
    const double expected = s[200] * t[0] / 400.0;
    EXPECT_NEAR(m.score(stream, sample), expected, 1e-12);
    EXPECT_NEAR(m.score(stream, sample), direct_score(m, stream, sample), 1e-12);
}

TEST(HighpassMatcher, ScoreProperties) {
    const HighpassMatcher m(32000, 4, 1000);
    const Waveform sample = m.filter(noise(10923, 1));
    // Silence has no deviation to divide by, and the result must still be exactly 0, not NaN.
    EXPECT_EQ(m.score(Waveform(6400, 0.0), sample), 0.0);

    const Waveform stream = noise(6400, 2);
    const double base = m.score(stream, sample);
    // Scaling by the standard deviation cancels loudness on both sides, so neither gain may change
    // the score.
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

    // One NaN has to reach the score. A plain maximum can drop it, because comparisons with NaN
    // are false.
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
    // The last cut, 4523, is 10923 - 6400, so that stream ends exactly where the sample does.
    for (std::size_t cut : {0u, 1234u, 4523u}) {
        const Waveform stream(raw.begin() + static_cast<std::ptrdiff_t>(cut),
                              raw.begin() + static_cast<std::ptrdiff_t>(cut + 6400));
        const Waveform c = m.correlation(stream, sample);
        ASSERT_EQ(c.size(), 10923u);
        const auto peak = std::max_element(c.begin(), c.end()) - c.begin();
        EXPECT_EQ(peak, static_cast<std::ptrdiff_t>(cut + 3200))
            << cut;  // the stream's middle over sample[peak]
        // Both arrays have unit deviation, so a perfect overlap of 6400 samples sums to about
        // 6400, and dividing by 10923 gives about 0.586. The tolerance covers the filter's
        // different behaviour at the cut edges.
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
        // The inner scope joins the threads before the results are read. Each thread writes only
        // its own element of got, so no lock is needed there.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < got.size(); ++i)
            threads.emplace_back(
                [&, i] { got[i] = m.score(stream, i % 2 ? sample : m.filter(noise(10923, 4))); });
    }
    // Odd threads share one sample object and even ones filter an equal copy of their own. Both
    // must give the very same bits as the single-threaded score.
    for (double g : got) EXPECT_EQ(g, want);
}

// Writes a 48 kHz WAV for each test, which becomes 10923 samples at the matcher's rate. SetUp()
// only works out the cache's path; no cache exists until a test loads the sample or writes one.
class SampleCache : public ::testing::Test {
  protected:
    void SetUp() override {
        wav_ = dir_.file("dodge.wav");
        write_wav_double(wav_, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, noise(16384, 21));
        cache_ = m_.cache_path(wav_);
    }
    // The answer load_sample() must give whenever the cache plays no part: resampled first, then
    // filtered.
    Waveform rebuilt() const { return m_.filter(load_wav_resampled_mono(wav_, 32000)); }

    ScratchDir dir_;
    HighpassMatcher m_{32000, 4, 1000};
    std::string wav_, cache_;
};

TEST_F(SampleCache, BuildsTheCacheBesideTheWav) {
    // The name carries the rate, order and cutoff, so matchers with other settings do not share a
    // cache.
    EXPECT_EQ(cache_, wav_ + "_32000_4_1000.npy");
    const Waveform s = m_.load_sample(wav_);
    EXPECT_EQ(s.size(), 10923u);
    EXPECT_EQ(s, rebuilt());
    // 10923 doubles take 87384 bytes, and the .npy header takes the other 128.
    EXPECT_EQ(fs::file_size(cache_), 87512u);
    EXPECT_EQ(read_npy_f64(cache_), s);
}

TEST_F(SampleCache, FreshnessRule) {
    const auto t0 = fs::last_write_time(wav_);
    // The right length, and unlike any real filtered sample.
    const std::vector<double> marker(10923, 0.5);
    // A cache is used only when its mtime is strictly later than the WAV's and the WAV has not
    // been put in place since. Equal times leave the order of the two writes unknown, so they lead
    // to a rebuild.
    struct Case {
        const char* name;
        std::chrono::seconds cache_offset;
        bool moved_in_after;  // the WAV put in place after the cache, keeping its old mtime (mv, cp -p)
        bool used;
    } cases[] = {{"newer", std::chrono::seconds(5), false, true},
                 {"equal", std::chrono::seconds(0), false, false},
                 {"older", std::chrono::seconds(-5), false, false},
                 {"newer, but the WAV moved in since", std::chrono::seconds(5), true, false}};
    const std::string copy = dir_.file("other.wav");
    fs::copy_file(wav_, copy);
    for (const auto& c : cases) {
        // Setting the WAV's mtime also moves its status-change time, so this comes before the
        // cache is written. Done afterwards, it would look as if the WAV had been moved in.
        set_mtime(wav_, t0);
        write_npy_f64(cache_, marker);
        // Comes after the write, which stamps the file with the current time.
        set_mtime(cache_, t0 + c.cache_offset);
        if (c.moved_in_after) {
            set_mtime(copy, t0);
            // Status-change times tick with the kernel's coarse clock: let it move past the cache's.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            fs::rename(copy, wav_);  // changes the status-change time, not the mtime
            ASSERT_EQ(fs::last_write_time(wav_), t0);
        }
        std::vector<std::string> warnings;
        const Waveform got = m_.load_sample(wav_, [&](const std::string& w) { warnings.push_back(w); });
        // An outdated cache is an ordinary event and is replaced without a warning.
        EXPECT_EQ(warnings, std::vector<std::string>{}) << c.name;
        if (c.used) {
            EXPECT_EQ(got, marker) << c.name;
        } else {
            EXPECT_EQ(got, rebuilt()) << c.name;
            EXPECT_EQ(read_npy_f64(cache_), got) << c.name << ": cache rewritten";
        }
        // The rename used up the copy, so it is made again for any case that follows.
        if (c.moved_in_after) fs::copy_file(wav_, copy);
    }
}

TEST_F(SampleCache, AnUnusableFreshCacheIsRebuiltWithOneWarning) {
    m_.load_sample(wav_);
    const auto put = [&](const std::string& bytes) {
        fs::remove(cache_);
        std::ofstream(cache_, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Five seconds newer than the WAV, so the freshness rule accepts the file and its contents
        // alone decide.
        set_mtime(cache_, fs::last_write_time(wav_) + std::chrono::seconds(5));
    };
    const std::string good = encode_npy_f64(std::vector<double>(10923, 0.25));
    const auto retyped = [&](const char* descr) {
        std::string bytes = good;
        // Three characters replace three, so the header keeps its length and only the element type
        // changes.
        bytes.replace(bytes.find("<f8"), 3, descr);
        return bytes;
    };
    std::string shape2d = good;
    // The new shape has the same eight characters and the same 3641 * 3 = 10923 elements, so only
    // the number of dimensions is wrong.
    shape2d.replace(shape2d.find("(10923,)"), 8, "(3641,3)");
    std::vector<double> with_nan(10923, 0.25);
    with_nan[77] = std::nan("");
    // The last three are well-formed files: one has a length this WAV cannot give, one holds a
    // single NaN, and one is all zeros. Parsing alone would let them through.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {{"garbage", "garbage garbage garbage"},
                 {"empty", ""},
                 {"truncated", good.substr(0, good.size() - 100)},
                 {"<f4", retyped("<f4")},
                 {">f8", retyped(">f8")},
                 {"2-D", shape2d},
                 {"another length", encode_npy_f64(std::vector<double>(4000, 0.25))},
                 {"not finite", encode_npy_f64(with_nan)},
                 {"silent", encode_npy_f64(std::vector<double>(10923, 0.0))}};
    for (const auto& c : cases) {
        put(c.bytes);
        std::vector<std::string> warnings;
        EXPECT_EQ(m_.load_sample(wav_, [&](const std::string& w) { warnings.push_back(w); }), rebuilt())
            << c.name;
        // Stops here unless there is exactly one warning, because the next line reads it.
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_NE(warnings[0].find(cache_), std::string::npos) << warnings[0];
        EXPECT_EQ(read_npy_f64(cache_), rebuilt()) << c.name << ": cache rewritten";
    }

    // The cache is never used without its WAV.
    put(good);
    fs::remove(wav_);
    EXPECT_THROW(m_.load_sample(wav_), FileNotFoundError);
}

TEST_F(SampleCache, AnUnwritableCacheIsWarnedAboutAndTheSampleStillLoads) {
    // Something that is not a file holds the cache's name.
    fs::create_directory(cache_);
    // An entry inside keeps the directory from being replaced by a rename or deleted by a plain
    // remove.
    fs::create_directory(fs::path(cache_) / "keep");
    std::vector<std::string> warnings;
    EXPECT_EQ(m_.load_sample(wav_, [&](const std::string& w) { warnings.push_back(w); }), rebuilt());
    // The unreadable cache and the failed write must together produce one warning, not two.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("无法写入缓存文件 " + cache_)) << warnings[0];
    EXPECT_TRUE(fs::exists(fs::path(cache_) / "keep"));
    EXPECT_TRUE(fs::exists(wav_));
}

TEST_F(SampleCache, AReadOnlyDirectoryIsWarnedAboutAndTheSampleStillLoads) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    // Read and execute still let the WAV be found and opened, while no new file can be created in
    // the directory.
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
    std::vector<std::string> warnings;
    EXPECT_EQ(m_.load_sample(wav_, [&](const std::string& w) { warnings.push_back(w); }), rebuilt());
    // Given back before the ASSERT, which may leave the test early.
    fs::permissions(dir_.path(), fs::perms::owner_all);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(cache_), std::string::npos) << warnings[0];
    EXPECT_FALSE(fs::exists(cache_));
}

// Samples that cannot be loaded, or could never trigger, each refused with the file and the reason.
TEST(SampleFiles, BadFilesAreRefusedWithTheirReason) {
    ScratchDir dir;
    const HighpassMatcher m(32000, 4, 1000);
    // Returns a function that writes the described WAV to whatever path it gets. It captures by
    // value, so the temporary waveforms in the table stay alive until the loop runs.
    const auto wav_of = [](int format, int rate, const Waveform& x) {
        return [=](const std::string& p) { write_wav_double(p, SF_FORMAT_WAV | format, 1, rate, x); };
    };
    Waveform infinite = noise(16384, 5);
    infinite[100] = INFINITY;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* reason;
    };
    // Each entry puts something else at the path. The short one is written at 32000 Hz, so its 10
    // samples are not resampled and stay under the filter's minimum of 16. Reading through the
    // link to /dev/zero would never reach an end, so that one has to be refused by its file type.
    const std::vector<Case> cases = {
        {"directory", [](const std::string& p) { fs::create_directory(p); }, "是目录"},
        {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
         "不是普通文件"},
        {"dangling link", [](const std::string& p) { fs::create_symlink("nowhere.wav", p); }, "符号链接"},
        {"short", wav_of(SF_FORMAT_FLOAT, 32000, noise(10, 3)), "过短"},
        {"no samples", wav_of(SF_FORMAT_PCM_16, 48000, {}), "过短"},
        {"silent", wav_of(SF_FORMAT_PCM_16, 48000, Waveform(16384, 0.0)), "无声"},
        {"not finite", wav_of(SF_FORMAT_DOUBLE, 48000, infinite), "非有限值"},
        {"unreadable",
         [&](const std::string& p) {
             wav_of(SF_FORMAT_FLOAT, 48000, noise(16384, 6))(p);
             fs::permissions(p, fs::perms::none);
         },
         "权限不足"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string wav = dir.file("bad" + std::to_string(n++) + ".wav");
        c.make(wav);
        // A privileged user can read the file despite its mode, and then there would be no error
        // to check.
        if (std::string(c.name) == "unreadable" && ::access(wav.c_str(), R_OK) == 0) {
            std::printf("skipped the unreadable case: this user reads a file of mode 000 anyway\n");
            continue;
        }
        try {
            m.load_sample(wav);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const Error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(wav), std::string::npos) << c.name << ": " << what;
            EXPECT_NE(what.find(c.reason), std::string::npos) << c.name << ": " << what;
        }
        // symlink_status does not follow links, so even a dangling link left at the cache's name
        // would be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(m.cache_path(wav)))) << c.name << ": no cache written";
    }
}
