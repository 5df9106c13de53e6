#include "tovak_mac/audio/audio_match.hpp"

#include <sys/stat.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numbers>
#include <numeric>
#include <optional>
#include <system_error>

#include "tovak_mac/audio/audio_io.hpp"
#include "tovak_mac/audio/npy.hpp"
#include "tovak_mac/base/errors.hpp"

namespace tovak {

namespace fs = std::filesystem;

namespace {

using cplx = std::complex<double>;

// Coefficients of prod (x - r), highest power first.
std::vector<cplx> poly_from_roots(const std::vector<cplx>& roots) {
    std::vector<cplx> c{1.0};
    for (const cplx& r : roots) {
        c.push_back(0.0);
        for (std::size_t i = c.size() - 1; i > 0; --i) c[i] -= r * c[i - 1];
    }
    return c;
}

// One pass of the direct-form-II-transposed filter of order n, starting from state z (modified in place).
template <class Coeffs, class State>
inline void df2t_pass(const Coeffs& b, const Coeffs& a, State& z, std::size_t n, std::vector<double>& x) {
    for (double& v : x) {
        const double in = v;
        const double out = b[0] * in + z[0];
        for (std::size_t i = 0; i + 1 < n; ++i) z[i] = b[i + 1] * in - a[i + 1] * out + z[i + 1];
        z[n - 1] = b[n] * in - a[n] * out;
        v = out;
    }
}

void lfilter_inplace(const std::vector<double>& b, const std::vector<double>& a, std::vector<double>& x,
                     std::vector<double>& z) {
    df2t_pass(b, a, z, z.size(), x);
}

// The same for a fixed order, with coefficients and state in locals the compiler can keep in registers.
template <std::size_t N>
void lfilter_fixed(const std::vector<double>& bv, const std::vector<double>& av, std::vector<double>& x,
                   std::vector<double>& zv) {
    double b[N + 1], a[N + 1], z[N];
    std::copy_n(bv.begin(), N + 1, b);
    std::copy_n(av.begin(), N + 1, a);
    std::copy_n(zv.begin(), N, z);
    df2t_pass(b, a, z, N, x);
    std::copy_n(z, N, zv.begin());
}

void lfilter(const std::vector<double>& b, const std::vector<double>& a, std::vector<double>& x,
             std::vector<double>& z) {
    if (z.size() == 4) return lfilter_fixed<4>(b, a, x, z);
    lfilter_inplace(b, a, x, z);
}

// Zero-pads x into a 1 x nfft row of `padded` (dividing by `scale`) and transforms it into `freq` (packed CCS
// spectrum of a real row). Both Mats keep their storage between calls of the same size.
void forward_spectrum(std::span<const double> x, double scale, int nfft, cv::Mat& padded, cv::Mat& freq) {
    padded.create(1, nfft, CV_64F);
    double* p = padded.ptr<double>();
    for (std::size_t i = 0; i < x.size(); ++i) p[i] = x[i] / scale;
    std::fill(p + x.size(), p + nfft, 0.0);
    cv::dft(padded, freq);
}

// Population standard deviation, or 1 where it is 0 so that dividing by it leaves the array unchanged.
double std_or_one(std::span<const double> x) {
    if (x.empty()) return 1.0;
    const double n = static_cast<double>(x.size());
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= n;
    double ss = 0.0;
    for (double v : x) ss += (v - mean) * (v - mean);
    const double sigma = std::sqrt(ss / n);
    return sigma != 0.0 ? sigma : 1.0;
}

// Scratch space of the scoring thread: scoring every 0.1 s would otherwise allocate and fault in about a
// megabyte of fresh pages per score.
struct ScoreWorkspace {
    std::vector<double> ext;
    cv::Mat padded, freq, prod, corr;
};

ScoreWorkspace& workspace() {
    thread_local ScoreWorkspace ws;
    return ws;
}

}  // namespace

struct HighpassMatcher::Prepared {
    std::vector<double> sample;  // the key: the sample as given
    std::size_t stream_len = 0;
    int nfft = 0;
    cv::Mat spectrum;  // of the scaled sample
};

HighpassMatcher::HighpassMatcher(int sample_rate, int degree, int cutoff_hz, double expansion_ratio)
    : sample_rate_(sample_rate), degree_(degree), cutoff_hz_(cutoff_hz), expansion_ratio_(expansion_ratio) {
    if (sample_rate < 1 || degree < 1 || cutoff_hz <= 0 ||
        2 * static_cast<long long>(cutoff_hz) >= sample_rate)
        throw InvalidArgumentError("高通滤波参数无效: sample_rate=" + std::to_string(sample_rate) +
                                   ", degree=" + std::to_string(degree) +
                                   ", cutoff_hz=" + std::to_string(cutoff_hz));
    const int N = degree;
    // Analog Butterworth prototype: unit cut-off, poles on the left half of the unit circle.
    std::vector<cplx> poles;
    for (int m = -N + 1; m <= N - 1; m += 2)
        poles.push_back(-std::exp(cplx(0.0, std::numbers::pi * m / (2.0 * N))));

    // Pre-warp so the digital -3 dB point lands exactly on cutoff_hz after the bilinear transform (fs = 2).
    const double wn = 2.0 * cutoff_hz / sample_rate;
    const double warped = 4.0 * std::tan(std::numbers::pi * wn / 2.0);

    // Low-pass to high-pass: p -> w / p, N zeros at the origin.
    cplx prod_neg_p = 1.0;
    for (const cplx& p : poles) prod_neg_p *= -p;
    double gain = (1.0 / prod_neg_p).real();
    std::vector<cplx> hp_zeros(static_cast<std::size_t>(N), 0.0);
    std::vector<cplx> hp_poles;
    for (const cplx& p : poles) hp_poles.push_back(warped / p);

    // Bilinear transform at 2 * fs = 4.
    cplx num = 1.0;
    cplx den = 1.0;
    std::vector<cplx> dz, dp;
    for (const cplx& z : hp_zeros) {
        num *= 4.0 - z;
        dz.push_back((4.0 + z) / (4.0 - z));
    }
    for (const cplx& p : hp_poles) {
        den *= 4.0 - p;
        dp.push_back((4.0 + p) / (4.0 - p));
    }
    gain *= (num / den).real();

    const auto bz = poly_from_roots(dz);
    const auto ap = poly_from_roots(dp);
    for (const cplx& c : bz) b_.push_back(gain * c.real());
    for (const cplx& c : ap) a_.push_back(c.real());

    // Steady state for a unit step: output y = sum(b) / sum(a); then each state is the tail of the equations.
    const double sum_a = std::accumulate(a_.begin(), a_.end(), 0.0);
    const double sum_b = std::accumulate(b_.begin(), b_.end(), 0.0);
    const double y_ss = sum_a != 0.0 ? sum_b / sum_a : 0.0;
    zi_.assign(static_cast<std::size_t>(N), 0.0);
    double tail = 0.0;
    for (int i = N; i >= 1; --i) {
        tail += b_[static_cast<std::size_t>(i)] - a_[static_cast<std::size_t>(i)] * y_ss;
        zi_[static_cast<std::size_t>(i - 1)] = tail;
    }
}

HighpassMatcher::~HighpassMatcher() = default;

void HighpassMatcher::filter_into(std::span<const double> x, std::vector<double>& ext) const {
    const std::size_t pad = 3 * std::max(a_.size(), b_.size());
    const std::size_t n = x.size();
    if (n <= pad)
        throw InvalidArgumentError("高通滤波的输入须至少 " + std::to_string(pad + 1) + " 个采样，现为 " +
                                   std::to_string(n));
    // Odd reflection about both end points keeps the start-up transient out of the kept samples.
    ext.resize(n + 2 * pad);
    for (std::size_t i = pad; i >= 1; --i) ext[pad - i] = 2.0 * x[0] - x[i];
    std::copy(x.begin(), x.end(), ext.begin() + static_cast<std::ptrdiff_t>(pad));
    for (std::size_t i = 1; i <= pad; ++i) ext[pad + n - 1 + i] = 2.0 * x[n - 1] - x[n - 1 - i];

    std::vector<double> z(zi_.size());
    for (std::size_t i = 0; i < z.size(); ++i) z[i] = zi_[i] * ext.front();
    lfilter(b_, a_, ext, z);
    std::reverse(ext.begin(), ext.end());
    for (std::size_t i = 0; i < z.size(); ++i) z[i] = zi_[i] * ext.front();
    lfilter(b_, a_, ext, z);
    std::reverse(ext.begin(), ext.end());
}

Waveform HighpassMatcher::filter(std::span<const double> x) const {
    std::vector<double> ext;
    filter_into(x, ext);
    const std::size_t pad = (ext.size() - x.size()) / 2;
    return Waveform(ext.begin() + static_cast<std::ptrdiff_t>(pad),
                    ext.end() - static_cast<std::ptrdiff_t>(pad));
}

std::string HighpassMatcher::cache_path(const std::string& wav_path) const {
    return wav_path + "_" + std::to_string(sample_rate_) + "_" + std::to_string(degree_) + "_" +
           std::to_string(cutoff_hz_) + ".npy";
}

namespace {

// Below -120 dBFS after filtering nothing the game plays can correlate with the sample.
constexpr double SILENCE_PEAK = 1e-6;

// Why a filtered sample can never trigger, or nothing when it can.
std::optional<std::string> useless_sample_reason(const Waveform& sample) {
    double peak = 0.0;
    for (double v : sample) {
        if (!std::isfinite(v)) return "含非有限值（NaN 或无穷大）";
        peak = std::max(peak, std::abs(v));
    }
    if (peak < SILENCE_PEAK) return "无声（滤波后全为零），永远不会触发";
    return std::nullopt;
}

// Modification and status-change times; the latter moves on `mv` and `cp -p`, which keep an old mtime.
struct FileTimes {
    timespec mtime{}, ctime{};
};

std::optional<FileTimes> file_times(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileTimes{st.st_mtim, st.st_ctim};
}

bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

Waveform HighpassMatcher::load_sample(const std::string& wav_path, const Warn& warn) const {
    const std::string cache = cache_path(wav_path);
    const auto say = [&warn](const std::string& line) {
        if (warn) warn(line);
    };
    const std::size_t expected = wav_resampled_length(wav_path, sample_rate_);  // also says why it cannot
    const auto wav_times = file_times(wav_path);
    if (!wav_times) throw RuntimeError("无法读取 WAV 文件 " + wav_path + ": 不是普通文件");
    if (expected <= 3 * std::max(a_.size(), b_.size()))
        throw RuntimeError("声音样本过短: " + wav_path + "（" + std::to_string(expected) +
                           " 个采样，至少需要 " + std::to_string(3 * std::max(a_.size(), b_.size()) + 1) +
                           " 个）");

    // The cache only saves work: anything wrong with it means rebuilding from the WAV, never failing.
    if (const auto cache_times = file_times(cache); cache_times &&
                                                    later(cache_times->mtime, wav_times->mtime) &&
                                                    !later(wav_times->ctime, cache_times->ctime)) {
        try {
            Waveform cached = read_npy_f64(cache);
            if (cached.size() != expected)
                throw RuntimeError("长度 " + std::to_string(cached.size()) + " 与 WAV 的 " +
                                   std::to_string(expected) + " 个采样不符");
            if (auto why = useless_sample_reason(cached)) throw RuntimeError(*why);
            return cached;
        } catch (const std::exception& e) {
            say("缓存文件 " + cache + " 不可用（" + e.what() + "），已从 " + wav_path + " 重建");
        }
    }

    const Waveform raw = load_wav_resampled_mono(wav_path, sample_rate_);
    if (raw.size() <= 3 * std::max(a_.size(), b_.size()))
        throw RuntimeError("声音样本过短: " + wav_path + "（" + std::to_string(raw.size()) +
                           " 个采样，至少需要 " + std::to_string(3 * std::max(a_.size(), b_.size()) + 1) +
                           " 个）");
    for (double v : raw)
        if (!std::isfinite(v))
            throw RuntimeError("声音样本无效: " + wav_path + ": 含非有限值（NaN 或无穷大）");
    Waveform sample = filter(raw);
    if (auto why = useless_sample_reason(sample))
        throw RuntimeError("声音样本无效: " + wav_path + ": " + *why);
    try {
        write_npy_f64(cache, sample);
    } catch (const std::exception& e) {
        say("无法写入缓存文件 " + cache + "（" + e.what() + "），本次使用内存中的滤波样本");
    }
    return sample;
}

Waveform scale_by_std(std::span<const double> x) {
    const double sigma = std_or_one(x);
    Waveform out(x.begin(), x.end());
    for (double& v : out) v /= sigma;
    return out;
}

std::shared_ptr<const HighpassMatcher::Prepared> HighpassMatcher::prepared_for(std::span<const double> sample,
                                                                               std::size_t stream_len) const {
    {
        std::lock_guard lock(prepared_mutex_);
        if (prepared_ && prepared_->stream_len == stream_len &&
            std::equal(prepared_->sample.begin(), prepared_->sample.end(), sample.begin(), sample.end()))
            return prepared_;
    }
    auto p = std::make_shared<Prepared>();
    p->sample.assign(sample.begin(), sample.end());
    p->stream_len = stream_len;
    // Only the lags of the "same" output must stay free of wrap-around: the longer length plus half the
    // shorter.
    const std::size_t n1 = std::max(stream_len, sample.size());
    const std::size_t n2 = std::min(stream_len, sample.size());
    p->nfft = cv::getOptimalDFTSize(static_cast<int>(n1 + n2 / 2));
    cv::Mat padded;
    forward_spectrum(sample, std_or_one(sample), p->nfft, padded, p->spectrum);
    std::lock_guard lock(prepared_mutex_);
    prepared_ = p;
    return p;
}

HighpassMatcher::Cyclic HighpassMatcher::correlate(std::span<const double> stream,
                                                   std::span<const double> sample) const {
    if (sample.empty()) throw InvalidArgumentError("声音样本为空");
    ScoreWorkspace& ws = workspace();
    filter_into(stream, ws.ext);
    const std::size_t pad = (ws.ext.size() - stream.size()) / 2;
    const std::span<const double> s(ws.ext.data() + pad, stream.size());
    const auto prep = prepared_for(sample, s.size());

    // The stream is the longer array only when strictly longer; with equal lengths the sample is.
    const bool stream_is_long = s.size() > sample.size();
    const std::size_t n1 = stream_is_long ? s.size() : sample.size();

    forward_spectrum(s, std_or_one(s), prep->nfft, ws.padded, ws.freq);
    // IDFT(A * conj(B))[k] = sum_n A[n + k] B[n], cyclic over nfft; nfft >= n1 + n2 / 2 keeps the lags read
    // below
    // (-n2 / 2 ... n1 - 1 - n2 / 2) clear of wrapped terms.
    if (stream_is_long)
        cv::mulSpectrums(ws.freq, prep->spectrum, ws.prod, 0, true);
    else
        cv::mulSpectrums(prep->spectrum, ws.freq, ws.prod, 0, true);
    cv::dft(ws.prod, ws.corr, cv::DFT_INVERSE | cv::DFT_REAL_OUTPUT | cv::DFT_SCALE);
    return {ws.corr.ptr<double>(), n1, std::min(stream.size(), sample.size()) / 2,
            static_cast<std::size_t>(ws.corr.cols)};
}

Waveform HighpassMatcher::correlation(std::span<const double> stream, std::span<const double> sample) const {
    const auto [r, n1, shift, nfft] = correlate(stream, sample);
    Waveform c(n1);
    // c[p] sits at lag p - shift, stored cyclically.
    for (std::size_t p = 0; p < n1; ++p) c[p] = r[(p + nfft - shift) % nfft];
    return c;
}

double HighpassMatcher::score(std::span<const double> stream, std::span<const double> sample) const {
    const auto [r, n1, shift, nfft] = correlate(stream, sample);
    // Lags -shift ... -1 wrap to the end of the cyclic result, 0 ... n1 - 1 - shift start at its front.
    double peak = -INFINITY;
    bool nan = false;  // a NaN anywhere in the input makes the score NaN, never a plausible number
    for (std::size_t k = nfft - shift; k < nfft; ++k) {
        peak = std::max(peak, r[k]);
        nan |= std::isnan(r[k]);
    }
    for (std::size_t k = 0; k < n1 - shift; ++k) {
        peak = std::max(peak, r[k]);
        nan |= std::isnan(r[k]);
    }
    if (nan) return std::numeric_limits<double>::quiet_NaN();
    return peak / static_cast<double>(n1) * expansion_ratio_;
}

}  // namespace tovak
