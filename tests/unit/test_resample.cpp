/*
 * Tests rational resampling by up/down, mainly against reference(), a slow convolution that builds
 * the zero-stuffed signal and visits every tap. The other tests pin results worked out
 * independently of it: tap counts, output lengths, refused ratios, alignment in time, and the
 * level of a constant signal inside and at its start. Since reference() repeats the filter design
 * instead of asking the resampler for its taps, a change to the window or the filter length has to
 * be made in both.
 */
#include "tovak_mac/audio/resample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "tovak_mac/base/errors.hpp"
#include "unit/test_audio_fixtures.hpp"

using namespace tovak;

namespace {

// The definition written out literally: explicit zero-stuffed signal, explicit sum over every tap.
Waveform reference(const Waveform& x, int up, int down) {
    // The filter length follows the reduced ratio: 4/6 must give the same 61 taps as 2/3.
    const int g = std::gcd(up, down);
    up /= g;
    down /= g;
    const int L = std::max(up, down);
    const int half = 10 * L;
    std::vector<double> h(2 * half + 1);
    for (int i = 0; i <= 2 * half; ++i) {
        const double t = static_cast<double>(i - half) / L;
        const double s = t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
        const double r = static_cast<double>(i - half) / half;
        // r runs from exactly -1 to exactly 1, so the square root never sees a negative number.
        const double w = std::cyl_bessel_i(0.0, 5.0 * std::sqrt(1.0 - r * r)) / std::cyl_bessel_i(0.0, 5.0);
        h[i] = s * w / L;
    }
    const double sum = std::accumulate(h.begin(), h.end(), 0.0);
    // Zero-stuffing leaves one sample in `up` non-zero, so the taps must sum to `up` to keep the
    // signal's level.
    for (double& v : h) v = v / sum * up;
    std::vector<double> u(x.size() * up, 0.0);
    for (std::size_t m = 0; m < x.size(); ++m) u[m * up] = x[m];
    // Rounds up: 50 samples at 2/3 give (100 + 2) / 3 = 34.
    const std::size_t n_out = (x.size() * up + down - 1) / down;
    Waveform y(n_out, 0.0);
    for (std::size_t k = 0; k < n_out; ++k)
        for (int i = 0; i <= 2 * half; ++i) {
            // Adding `half` cancels the filter's delay, so output 0 is centred on input 0. The
            // index is signed because it goes negative near the start; positions outside the
            // signal count as silence.
            const long long j = static_cast<long long>(k) * down + half - i;
            if (j >= 0 && j < static_cast<long long>(u.size())) y[k] += h[i] * u[j];
        }
    return y;
}

}  // namespace

TEST(ResamplePoly, MatchesTheDefinitionWrittenOut) {
    struct Case {
        int up, down;
        std::size_t n;
    } cases[] = {{2, 3, 50}, {3, 2, 41}, {1, 4, 33}, {5, 1, 7}, {320, 441, 60}, {4, 6, 20}, {2, 3, 1}};
    for (const auto& c : cases) {
        const auto x = tovak::testing::noise(c.n, static_cast<unsigned>(c.up * 1000 + c.down));
        const Waveform got = resample_poly(x, c.up, c.down);
        const Waveform want = reference(x, c.up, c.down);
        ASSERT_EQ(got.size(), want.size()) << c.up << "/" << c.down;
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_NEAR(got[k], want[k], 1e-12) << c.up << "/" << c.down;
    }
}

TEST(ResamplePoly, HandComputedTwoToOne) {
    // up 2, down 1: L = 2, so every tap at an even non-zero offset is a zero of the sinc, and even outputs
    // see only the centre tap: y[2k] = x[k] * 2 * (1/2) / sum(taps before scaling).
    const Waveform x = {1.0, -2.0, 0.5};
    const PolyphaseResampler r(2, 1);
    ASSERT_EQ(r.taps().size(), 41u);
    double raw_sum = 0.0;  // the unscaled taps: (1/2) sinc(t/2) w, w the Kaiser window
    for (int i = 0; i <= 40; ++i) {
        const double t = (i - 20) / 2.0;
        const double s = t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
        raw_sum += 0.5 * s * std::cyl_bessel_i(0.0, 5.0 * std::sqrt(1.0 - std::pow((i - 20) / 20.0, 2))) /
                   std::cyl_bessel_i(0.0, 5.0);
    }
    const Waveform y = r.apply(x);
    ASSERT_EQ(y.size(), 6u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(y[2 * k], x[k] / raw_sum, 1e-13);
    EXPECT_NEAR(raw_sum, 1.0, 1e-3);
}

TEST(ResamplePoly, SizesRatiosAndIdentity) {
    EXPECT_EQ(resample_poly(Waveform(4800, 0.25), 2, 3).size(), 3200u);
    EXPECT_EQ(resample_poly(Waveform(16384, 0.0), 2, 3).size(), 10923u);
    EXPECT_EQ(resample_poly(Waveform{}, 2, 3).size(), 0u);
    EXPECT_EQ(PolyphaseResampler::output_size(16384, 32000, 48000), 10923u);

    const PolyphaseResampler r44(32000, 44100);
    EXPECT_EQ(r44.up(), 320);
    EXPECT_EQ(r44.down(), 441);
    // The longer side of 320/441 sets the length: 10 * 441 = 4410 taps on either side of the
    // centre.
    EXPECT_EQ(r44.taps().size(), 2u * 4410 + 1);

    const PolyphaseResampler r23(2, 3);
    EXPECT_EQ(r23.taps().size(), 61u);
    const double dc = std::accumulate(r23.taps().begin(), r23.taps().end(), 0.0);
    EXPECT_NEAR(dc, 2.0, 1e-12);

    const auto x = tovak::testing::noise(101, 3);
    // Compared exactly, not within a tolerance: a ratio that reduces to 1/1 must hand the samples
    // back unchanged.
    EXPECT_EQ(resample_poly(x, 3, 3), x);
    EXPECT_EQ(resample_poly(x, 1, 1), x);
    EXPECT_THROW(PolyphaseResampler(0, 3), InvalidArgumentError);
    EXPECT_THROW(PolyphaseResampler(2, -1), InvalidArgumentError);
}

TEST(ResamplePoly, CentredOnTheFirstInputSampleAndUnitGainInside) {
    Waveform impulse(900, 0.0);
    impulse[300] = 1.0;
    const Waveform y = resample_poly(impulse, 2, 3);
    const auto peak = std::max_element(y.begin(), y.end()) - y.begin();
    EXPECT_EQ(peak, 200);  // input position 300 is output position 300 * 2 / 3

    const Waveform flat = resample_poly(Waveform(4800, 0.25), 2, 3);
    // The filter reaches 30 upsampled positions, which is 10 outputs at down = 3, so a margin of
    // 50 keeps both edges out.
    for (std::size_t k = 50; k < 3150; ++k) EXPECT_NEAR(flat[k], 0.25, 1e-3);
    // Only half of the filter overlaps the signal at the first sample: silence is assumed outside.
    EXPECT_LT(flat[0], 0.9 * 0.25);
}
