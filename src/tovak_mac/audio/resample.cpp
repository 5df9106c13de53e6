#include "tovak_mac/audio/resample.hpp"

#include <cmath>
#include <numbers>
#include <numeric>
#include <string>

#include "tovak_mac/base/errors.hpp"

namespace tovak {

namespace {

// Modified Bessel function of the first kind, order 0, by its power series; converges fast for the
// arguments a Kaiser window with beta = 5 produces.
double bessel_i0(double x) {
    const double q = x * x / 4.0;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 500; ++k) {
        term *= q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

double sinc(double t) {
    if (t == 0.0) return 1.0;
    const double x = std::numbers::pi * t;
    return std::sin(x) / x;
}

constexpr double kKaiserBeta = 5.0;

}  // namespace

PolyphaseResampler::PolyphaseResampler(int up, int down) {
    if (up < 1 || down < 1)
        throw InvalidArgumentError("重采样倍数须 ≥ 1，现为 up=" + std::to_string(up) +
                                   ", down=" + std::to_string(down));
    const int g = std::gcd(up, down);
    up_ = up / g;
    down_ = down / g;
    if (up_ == 1 && down_ == 1) return;

    const int L = std::max(up_, down_);
    half_ = 10 * L;
    const int n_taps = 2 * half_ + 1;
    taps_.resize(static_cast<std::size_t>(n_taps));
    const double i0_beta = bessel_i0(kKaiserBeta);
    double sum = 0.0;
    for (int i = 0; i < n_taps; ++i) {
        const double r = static_cast<double>(i - half_) / half_;
        const double w = bessel_i0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0_beta;
        const double h = (1.0 / L) * sinc(static_cast<double>(i - half_) / L) * w;
        taps_[static_cast<std::size_t>(i)] = h;
        sum += h;
    }
    for (double& h : taps_) h = h / sum * up_;
}

std::size_t PolyphaseResampler::output_size(std::size_t n, int up, int down) {
    const std::size_t g = static_cast<std::size_t>(std::gcd(up, down));
    const std::size_t u = static_cast<std::size_t>(up) / g;
    const std::size_t d = static_cast<std::size_t>(down) / g;
    return (n * u + d - 1) / d;
}

Waveform PolyphaseResampler::apply(std::span<const double> x) const {
    if (taps_.empty()) return Waveform(x.begin(), x.end());
    const std::size_t n = x.size();
    const std::size_t n_out = output_size(n, up_, down_);
    Waveform y(n_out, 0.0);
    const long long up = up_;
    const long long n_taps = static_cast<long long>(taps_.size());
    const long long n_in = static_cast<long long>(n);
    for (std::size_t k = 0; k < n_out; ++k) {
        // Only every up-th position of the upsampled signal is non-zero: u[m * up] = x[m]. The tap that meets
        // it is i = centre - m * up, so walk m over the inputs the filter span covers.
        const long long centre = static_cast<long long>(k) * down_ + half_;
        long long m_lo = (centre - (n_taps - 1) + up - 1) / up;  // ceil, centre - (n_taps - 1) may be < 0
        if (centre - (n_taps - 1) < 0) m_lo = 0;
        long long m_hi = centre / up;
        if (m_hi > n_in - 1) m_hi = n_in - 1;
        double acc = 0.0;
        for (long long m = m_lo; m <= m_hi; ++m)
            acc += taps_[static_cast<std::size_t>(centre - m * up)] * x[static_cast<std::size_t>(m)];
        y[k] = acc;
    }
    return y;
}

Waveform resample_poly(std::span<const double> x, int up, int down) {
    return PolyphaseResampler(up, down).apply(x);
}

}  // namespace tovak
