#pragma once
// How much a stretch of live audio resembles a recorded sample: zero-phase Butterworth high-pass on both,
// scaling by standard deviation, "same"-size cross-correlation through FFTs, signed peak over the longer
// length.
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "tovak_mac/audio/resample.hpp"

namespace tovak {

class HighpassMatcher {
  public:
    // Designs the filter once: Butterworth high-pass of order `degree` with its -3 dB point at cutoff_hz,
    // bilinear transform with pre-warping. Invalid-argument error unless 0 < cutoff_hz < sample_rate / 2 and
    // degree >= 1.
    HighpassMatcher(int sample_rate, int degree, int cutoff_hz, double expansion_ratio = 1.0);
    ~HighpassMatcher();
    HighpassMatcher(const HighpassMatcher&) = delete;
    HighpassMatcher& operator=(const HighpassMatcher&) = delete;

    int sample_rate() const { return sample_rate_; }
    int degree() const { return degree_; }
    int cutoff_hz() const { return cutoff_hz_; }
    double expansion_ratio() const { return expansion_ratio_; }
    // degree + 1 coefficients each, a[0] = 1.
    const std::vector<double>& b() const { return b_; }
    const std::vector<double>& a() const { return a_; }

    // Forward-backward filtering with odd reflection padding of 3 * (degree + 1) samples and the filter's
    // steady-state initial state: same length, no phase shift. Invalid-argument error for fewer than
    // 3 * (degree + 1) + 1 samples (16 for order 4).
    Waveform filter(std::span<const double> x) const;

    // "{wav_path}_{sample_rate}_{degree}_{cutoff_hz}.npy", character for character after the WAV path.
    std::string cache_path(const std::string& wav_path) const;

    using Warn = std::function<void(const std::string&)>;

    // The filtered sample at sample_rate. The cache is used when it is a regular file whose modification
    // time is later than the WAV's, whose own status-change time is not earlier than the WAV's (a WAV moved
    // or copied into place with its old mtime counts as changed), and whose content fits this WAV (a
    // one-dimensional '<f8' array of the length the WAV resamples to, finite, not silent). Otherwise the
    // sample is rebuilt from the WAV and the cache rewritten. A cache that is there but cannot be used, and a
    // cache that cannot be written, are told to `warn` (one line each) and do not fail the call. Errors: a
    // missing WAV (file-not-found, even when its cache exists), an unreadable or malformed one, and a
    // sample that is too short, silent or not finite (runtime errors naming the file).
    Waveform load_sample(const std::string& wav_path, const Warn& warn = {}) const;

    // Match score of raw `stream` against an already filtered `sample`. The FFT size and the sample's
    // spectrum are kept for the last (sample, stream length) pair seen, so repeated scores against the same
    // sample transform only the stream. Safe to call from any thread.
    double score(std::span<const double> stream, std::span<const double> sample) const;

    // The "same"-size correlation the score takes its peak from: one value per element of the longer array,
    // c[p] = sum_j L[p - N2 / 2 + j] * S[j] over the filtered, scaled arrays.
    Waveform correlation(std::span<const double> stream, std::span<const double> sample) const;

  private:
    struct Prepared;
    std::shared_ptr<const Prepared> prepared_for(std::span<const double> sample,
                                                 std::size_t stream_len) const;
    // Filters into ext (padded both ends).
    void filter_into(std::span<const double> x, std::vector<double>& ext) const;
    // The cyclic correlation, left in the thread's workspace: r[k] for k < nfft, lag p - shift at
    // (p + nfft - shift) % nfft for p < n1, the longer length.
    struct Cyclic {
        const double* r;
        std::size_t n1, shift, nfft;
    };
    Cyclic correlate(std::span<const double> stream, std::span<const double> sample) const;

    int sample_rate_;
    int degree_;
    int cutoff_hz_;
    double expansion_ratio_;
    std::vector<double> b_;
    std::vector<double> a_;
    std::vector<double> zi_;  // steady state of the DF2T filter for a unit step

    mutable std::mutex prepared_mutex_;
    mutable std::shared_ptr<const Prepared> prepared_;
};

// Divides by the population standard deviation (mean not removed); unchanged when that deviation is 0.
Waveform scale_by_std(std::span<const double> x);

}  // namespace tovak
