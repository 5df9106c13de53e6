#pragma once
// Rational-rate resampling by a Kaiser-windowed polyphase low-pass, shared by the sample loader and the
// live listener. Each call treats its input as if silence surrounded it; no state carries between calls.
#include <cstddef>
#include <span>
#include <vector>

namespace tovak {

// Mono double-precision samples at a rate the caller keeps track of.
using Waveform = std::vector<double>;

class PolyphaseResampler {
  public:
    // up, down >= 1 (invalid-argument error otherwise); reduced by their gcd. The taps are designed here,
    // once, so a listener that resamples every chunk by the same ratio pays for the design only once.
    PolyphaseResampler(int up, int down);

    int up() const { return up_; }
    int down() const { return down_; }
    // 2 * half + 1 taps, half = 10 * max(up, down); already scaled to unit DC gain times up.
    const std::vector<double>& taps() const { return taps_; }

    // ceil(n * up / down) samples, the first centred on the first input sample. Safe on any thread.
    Waveform apply(std::span<const double> x) const;

    static std::size_t output_size(std::size_t n, int up, int down);

  private:
    int up_ = 1;
    int down_ = 1;
    int half_ = 0;
    std::vector<double> taps_;
};

// One-shot form; returns a copy of x when up / down reduces to 1 / 1.
Waveform resample_poly(std::span<const double> x, int up, int down);

}  // namespace tovak
