#include "tovak_mac/vision/template_matcher.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tovak_mac/base/errors.hpp"

namespace tovak {

namespace {

// FFTW's planner and plan destruction are not thread-safe (execution with new arrays is), so every plan is
// made under this lock and kept for the life of the process.
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

// Measured plans make a read of the standard frame (its 1152 x 750 transform) about a third faster than
// estimated ones, and a short search already finds them: 0.05 s per plan gave the same read time as 0.3 s,
// while the interface-scale search, which plans a few sizes at its first frame, starts in well under 1 s.
constexpr double PLANNER_TIME_LIMIT_SEC = 0.05;

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};
using RealBuffer = std::unique_ptr<float[], FftwFree>;
using ComplexBuffer = std::unique_ptr<fftwf_complex[], FftwFree>;

RealBuffer alloc_real(std::size_t n) {
    RealBuffer b(fftwf_alloc_real(n));
    if (!b) throw std::bad_alloc();
    return b;
}

ComplexBuffer alloc_complex(std::size_t n) {
    ComplexBuffer b(fftwf_alloc_complex(n));
    if (!b) throw std::bad_alloc();
    return b;
}

// Frames come one after another at the same size, and each needs some 25 MB of transforms and sums. Blocks
// of that size come back to this free list instead of the system, so a frame does not pay thousands of
// page faults for memory the frame before just gave up. Only memory is reused here, never a result: every
// block is written whole before it is read.
class Recycler;

struct Recycle {
    std::shared_ptr<Recycler> to;
    std::size_t bytes = 0;
    void operator()(void* p) const;
};
using Block = std::unique_ptr<void, Recycle>;

class Recycler : public std::enable_shared_from_this<Recycler> {
  public:
    static Block take(std::size_t bytes) {
        static const std::shared_ptr<Recycler> instance = std::make_shared<Recycler>();
        return instance->take_here(bytes);
    }

    void give_back(void* p, std::size_t bytes) {
        std::unique_ptr<void, FftwFree> owned(p);
        std::lock_guard<std::mutex> lock(mutex_);
        // The blocks given back last are the sizes in use now (a scale search walks through many).
        if (free_.size() >= MAX_FREE) free_.erase(free_.begin());
        free_.emplace_back(bytes, std::move(owned));
    }

  private:
    // Enough for two frames and their scratch at one size.
    static constexpr std::size_t MAX_FREE = 16;

    Block take_here(std::size_t bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
                if (it->first != bytes) continue;
                void* p = it->second.release();
                free_.erase(std::next(it).base());
                return Block(p, Recycle{shared_from_this(), bytes});
            }
        }
        void* p = fftwf_malloc(bytes);
        if (!p) throw std::bad_alloc();
        return Block(p, Recycle{shared_from_this(), bytes});
    }

    std::mutex mutex_;
    std::vector<std::pair<std::size_t, std::unique_ptr<void, FftwFree>>> free_;
};

void Recycle::operator()(void* p) const {
    if (p) to->give_back(p, bytes);
}

template <typename T>
T* as(const Block& b) {
    return static_cast<T*>(b.get());
}

Block take_real(std::size_t n) {
    return Recycler::take(n * sizeof(float));
}
Block take_complex(std::size_t n) {
    return Recycler::take(n * sizeof(fftwf_complex));
}

struct PlanDestroy {
    void operator()(fftwf_plan p) const { fftwf_destroy_plan(p); }
};
using Plan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, PlanDestroy>;

Plan checked(fftwf_plan p) {
    if (!p) throw RuntimeError("FFTW 无法为该尺寸制定变换计划");
    return Plan(p);
}

// The plans of one transform size: rows x cols real samples, rows x (cols / 2 + 1) complex coefficients.
// The inverse runs in two steps so that only the rows holding whole windows are brought back.
struct SizePlans {
    int rows = 0;
    int cols = 0;
    int half = 0;
    Plan forward;                      // 2-D real to complex, out of place
    Plan inverse_columns;              // complex, in place, along every column
    std::map<int, Plan> inverse_rows;  // complex to real along the first n rows, out of place; keyed by n
    unsigned flags = FFTW_MEASURE;     // the planner's effort, for every plan of the size
};

// `flags` applies to a size planned for the first time.
SizePlans& plans_for(int rows, int cols, unsigned flags = FFTW_MEASURE) {
    static std::map<std::pair<int, int>, SizePlans> registry;
    // Caller holds planner_mutex().
    SizePlans& p = registry[{rows, cols}];
    if (p.forward) return p;
    p.rows = rows;
    p.cols = cols;
    p.half = cols / 2 + 1;
    p.flags = flags;
    const std::size_t nr = static_cast<std::size_t>(rows) * cols;
    const std::size_t nc = static_cast<std::size_t>(rows) * p.half;
    RealBuffer real = alloc_real(nr);
    ComplexBuffer spectrum = alloc_complex(nc);
    fftwf_set_timelimit(PLANNER_TIME_LIMIT_SEC);
    p.forward = checked(fftwf_plan_dft_r2c_2d(rows, cols, real.get(), spectrum.get(), flags));
    int n = rows;
    p.inverse_columns =
        checked(fftwf_plan_many_dft(1, &n, p.half, spectrum.get(), nullptr, p.half, 1, spectrum.get(),
                                    nullptr, p.half, 1, FFTW_BACKWARD, flags));
    return p;
}

// The rows an inverse brings back for `windows` rows of windows: rounded up to a multiple of
// INVERSE_ROWS_STEP, so that templates of many heights (an interface-scale search) share a few plans instead
// of planning one each. Each row's inverse is its own 1-D transform, so the extra rows change no other.
constexpr int INVERSE_ROWS_STEP = 64;
int inverse_rows_for(const SizePlans& p, int windows) {
    return std::min(p.rows, (windows + INVERSE_ROWS_STEP - 1) / INVERSE_ROWS_STEP * INVERSE_ROWS_STEP);
}

fftwf_plan inverse_rows_plan(SizePlans& p, int windows) {
    // Caller holds planner_mutex().
    const int n_rows = inverse_rows_for(p, windows);
    Plan& plan = p.inverse_rows[n_rows];
    if (!plan) {
        ComplexBuffer spectrum = alloc_complex(static_cast<std::size_t>(p.rows) * p.half);
        RealBuffer real = alloc_real(static_cast<std::size_t>(n_rows) * p.cols);
        int n = p.cols;
        fftwf_set_timelimit(PLANNER_TIME_LIMIT_SEC);
        plan = checked(fftwf_plan_many_dft_c2r(1, &n, n_rows, spectrum.get(), nullptr, 1, p.half, real.get(),
                                               nullptr, 1, p.cols, p.flags));
    }
    return plan.get();
}

// The transform size of a frame: circular correlation at any size of at least the frame's own is exact on
// every window that lies wholly inside the frame, so the size depends on the frame alone.
cv::Size transform_size(cv::Size frame) {
    return {cv::getOptimalDFTSize(frame.width), cv::getOptimalDFTSize(frame.height)};
}

}  // namespace

namespace detail {

struct TemplateSpectrum {
    cv::Size frame_size;
    SizePlans* plans = nullptr;
    // For (at least) the frame_size.height - template height + 1 rows of windows.
    fftwf_plan inverse_rows = nullptr;
    Block spectrum;  // of (template - mean) / (rows * cols), conjugated at use
};

// The spectrum of one frame size, behind its lock: a template may be scored from several threads.
struct TemplateCache {
    std::mutex mutex;
    std::vector<std::shared_ptr<const TemplateSpectrum>> spectra;  // the size used last first
};

struct FrameWork {
    std::once_flag once;
    bool quick = false;  // plans of a new size estimated, not measured
    cv::Mat gray;
    Block sum_block;
    Block sqsum_block;
    cv::Mat sum;    // CV_32S, or CV_64F for frames whose sum could overflow 32 bits; over sum_block
    cv::Mat sqsum;  // CV_64F, exact for every 8-bit frame of fewer than 2^37 pixels; over sqsum_block
    SizePlans* plans = nullptr;
    Block spectrum;
};

}  // namespace detail

PreparedTemplate::PreparedTemplate(const cv::Mat& gray) : cache_(std::make_unique<detail::TemplateCache>()) {
    if (!gray.empty() && gray.type() != CV_8UC1) throw InvalidArgumentError("模板须为 8 位单通道灰度图");
    gray_ = gray.clone();
    if (gray_.empty()) return;
    // The same statistics and the same arithmetic as matchTemplate, so that flat templates and the
    // normalisation agree with it to the last bit.
    cv::Scalar mean, sdv;
    cv::meanStdDev(gray_, mean, sdv);
    mean_ = mean[0];
    const double var = sdv[0] * sdv[0];
    flat_ = var < DBL_EPSILON;
    const double inv_area = 1.0 / (static_cast<double>(gray_.rows) * gray_.cols);
    norm_ = std::sqrt(var) / std::sqrt(inv_area);
}

PreparedTemplate::~PreparedTemplate() = default;
PreparedTemplate::PreparedTemplate(PreparedTemplate&&) noexcept = default;
PreparedTemplate& PreparedTemplate::operator=(PreparedTemplate&&) noexcept = default;

std::shared_ptr<const detail::TemplateSpectrum> PreparedTemplate::spectrum_for(cv::Size frame_size) const {
    std::lock_guard<std::mutex> lock(cache_->mutex);
    auto& kept = cache_->spectra;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if ((*it)->frame_size != frame_size) continue;
        std::rotate(kept.begin(), it, it + 1);
        return kept.front();
    }

    const cv::Size ts = transform_size(frame_size);
    auto s = std::make_shared<detail::TemplateSpectrum>();
    s->frame_size = frame_size;
    {
        std::lock_guard<std::mutex> plan_lock(planner_mutex());
        s->plans = &plans_for(ts.height, ts.width);
        s->inverse_rows = inverse_rows_plan(*s->plans, frame_size.height - gray_.rows + 1);
    }
    const SizePlans& p = *s->plans;
    Block padded = take_real(static_cast<std::size_t>(p.rows) * p.cols);
    std::fill_n(as<float>(padded), static_cast<std::size_t>(p.rows) * p.cols, 0.0f);
    // FFTW leaves its transforms unscaled; the inverse's 1 / (rows * cols) is folded in here, once.
    const double scale = 1.0 / (static_cast<double>(p.rows) * p.cols);
    for (int y = 0; y < gray_.rows; ++y) {
        const std::uint8_t* src = gray_.ptr<std::uint8_t>(y);
        float* dst = as<float>(padded) + static_cast<std::size_t>(y) * p.cols;
        for (int x = 0; x < gray_.cols; ++x) dst[x] = static_cast<float>((src[x] - mean_) * scale);
    }
    s->spectrum = take_complex(static_cast<std::size_t>(p.rows) * p.half);
    fftwf_execute_dft_r2c(p.forward.get(), as<float>(padded), as<fftwf_complex>(s->spectrum));
    if (kept.size() >= PreparedTemplate::SPECTRUM_SIZES_KEPT) kept.pop_back();
    kept.insert(kept.begin(), s);
    return s;
}

PreparedFrame::PreparedFrame(const cv::Mat& image, Planning planning)
    : image_(image), work_(std::make_unique<detail::FrameWork>()) {
    work_->quick = planning == Planning::Quick;
}
PreparedFrame::~PreparedFrame() = default;
PreparedFrame::PreparedFrame(PreparedFrame&&) noexcept = default;
PreparedFrame& PreparedFrame::operator=(PreparedFrame&&) noexcept = default;

const cv::Mat& PreparedFrame::gray() const {
    return work().gray;
}

const detail::FrameWork& PreparedFrame::work() const {
    detail::FrameWork& w = *work_;
    std::call_once(w.once, [&] {
        if (image_.empty()) return;
        w.gray = _as_gray(image_);
        if (w.gray.type() != CV_8UC1) return;
        const double total = static_cast<double>(w.gray.rows) * w.gray.cols;
        const int sum_type = total * 255.0 < INT32_MAX ? CV_32S : CV_64F;
        const std::size_t cells = static_cast<std::size_t>(w.gray.rows + 1) * (w.gray.cols + 1);
        w.sum_block = Recycler::take(cells * CV_ELEM_SIZE(sum_type));
        w.sqsum_block = Recycler::take(cells * sizeof(double));
        // Headers over our blocks: integral keeps outputs of the right size and type where they are.
        w.sum = cv::Mat(w.gray.rows + 1, w.gray.cols + 1, sum_type, w.sum_block.get());
        w.sqsum = cv::Mat(w.gray.rows + 1, w.gray.cols + 1, CV_64F, w.sqsum_block.get());
        cv::integral(w.gray, w.sum, w.sqsum, sum_type, CV_64F);

        const cv::Size ts = transform_size(w.gray.size());
        {
            std::lock_guard<std::mutex> lock(planner_mutex());
            w.plans = &plans_for(ts.height, ts.width, w.quick ? FFTW_ESTIMATE : FFTW_MEASURE);
        }
        const SizePlans& p = *w.plans;
        // Taking the frame's mean off first keeps the float transform's error small: the template is
        // zero-mean, so the windows' correlations do not change.
        const double all = w.sum.depth() == CV_32S ? w.sum.at<std::int32_t>(w.gray.rows, w.gray.cols)
                                                   : w.sum.at<double>(w.gray.rows, w.gray.cols);
        const float mean = static_cast<float>(all / total);
        Block padded = take_real(static_cast<std::size_t>(p.rows) * p.cols);
        for (int y = 0; y < p.rows; ++y) {
            float* dst = as<float>(padded) + static_cast<std::size_t>(y) * p.cols;
            int x = 0;
            if (y < w.gray.rows) {
                const std::uint8_t* src = w.gray.ptr<std::uint8_t>(y);
                for (; x < w.gray.cols; ++x) dst[x] = static_cast<float>(src[x]) - mean;
            }
            std::fill(dst + x, dst + p.cols, 0.0f);
        }
        w.spectrum = take_complex(static_cast<std::size_t>(p.rows) * p.half);
        fftwf_execute_dft_r2c(p.forward.get(), as<float>(padded), as<fftwf_complex>(w.spectrum));
    });
    return w;
}

namespace {

// Calls sink(x, y, score) for every window, row by row, with the score matchTemplate would store: the
// correlation of the zero-mean template with the window over the product of the two norms, and the same
// treatment of windows without variance and of rounding beyond +-1.
template <typename SumT, typename Sink>
void scan_windows(const detail::FrameWork& w, const PreparedTemplate& templ, const float* corr, int corr_step,
                  Sink&& sink) {
    const int tw = templ.width();
    const int th = templ.height();
    const int out_w = w.gray.cols - tw + 1;
    const int out_h = w.gray.rows - th + 1;
    const double inv_area = 1.0 / (static_cast<double>(th) * tw);
    const double templ_norm = templ.norm();
    for (int y = 0; y < out_h; ++y) {
        const SumT* s0 = w.sum.ptr<SumT>(y);
        const SumT* s1 = w.sum.ptr<SumT>(y + th);
        const double* q0 = w.sqsum.ptr<double>(y);
        const double* q1 = w.sqsum.ptr<double>(y + th);
        const float* c = corr + static_cast<std::size_t>(y) * corr_step;
        for (int x = 0; x < out_w; ++x) {
            const double t = static_cast<double>(s0[x] - s0[x + tw] - s1[x] + s1[x + tw]);
            const double wnd_mean2 = t * t * inv_area;
            const double wnd_sum2 = q0[x] - q0[x + tw] - q1[x] + q1[x + tw];
            const double diff2 = std::max(wnd_sum2 - wnd_mean2, 0.0);
            const double den =
                diff2 <= std::min(0.5, 10 * FLT_EPSILON * wnd_sum2) ? 0.0 : std::sqrt(diff2) * templ_norm;
            double num = c[x];
            if (std::fabs(num) < den)
                num /= den;
            else if (std::fabs(num) < den * 1.125)
                num = num > 0 ? 1 : -1;
            else
                num = 0;
            sink(x, y, static_cast<float>(num));
        }
    }
}

template <typename Sink>
bool score_windows(const detail::FrameWork& w, const PreparedTemplate& templ, Sink&& sink) {
    if (w.gray.empty() || templ.gray().empty()) return false;
    if (templ.width() > w.gray.cols || templ.height() > w.gray.rows) return false;
    const int out_h = w.gray.rows - templ.height() + 1;
    if (templ.flat()) {
        const int out_w = w.gray.cols - templ.width() + 1;
        for (int y = 0; y < out_h; ++y)
            for (int x = 0; x < out_w; ++x) sink(x, y, 1.0f);
        return true;
    }
    const auto ts = templ.spectrum_for(w.gray.size());
    const SizePlans& p = *w.plans;
    const std::size_t n = static_cast<std::size_t>(p.rows) * p.half;
    Block product = take_complex(n);
    const fftwf_complex* f = as<fftwf_complex>(w.spectrum);
    const fftwf_complex* t = as<fftwf_complex>(ts->spectrum);
    fftwf_complex* out = as<fftwf_complex>(product);
    // Correlation is the product with the template's conjugate.
    for (std::size_t i = 0; i < n; ++i) {
        const float re = f[i][0] * t[i][0] + f[i][1] * t[i][1];
        const float im = f[i][1] * t[i][0] - f[i][0] * t[i][1];
        out[i][0] = re;
        out[i][1] = im;
    }
    Block corr = take_real(static_cast<std::size_t>(inverse_rows_for(p, out_h)) * p.cols);
    fftwf_execute_dft(p.inverse_columns.get(), out, out);
    fftwf_execute_dft_c2r(ts->inverse_rows, out, as<float>(corr));
    if (w.sum.depth() == CV_32S)
        scan_windows<std::int32_t>(w, templ, as<float>(corr), p.cols, sink);
    else
        scan_windows<double>(w, templ, as<float>(corr), p.cols, sink);
    return true;
}

}  // namespace

MatchResult PreparedFrame::best_match(const PreparedTemplate& templ) const {
    const detail::FrameWork& w = work();
    if (w.gray.type() != CV_8UC1 && !w.gray.empty()) {
        // Not an 8-bit frame: nothing to share, so OpenCV itself answers, with whatever it says.
        return match_template(w.gray, templ.gray());
    }
    // minMaxLoc's choice among equal maxima: the first in row order.
    float best = 0.0f;
    cv::Point at(-1, -1);
    const bool computed = score_windows(w, templ, [&](int x, int y, float s) {
        if (at.x < 0 || s > best) {
            best = s;
            at = {x, y};
        }
    });
    if (!computed) return {};
    return {best, cv::Rect(at.x, at.y, templ.width(), templ.height())};
}

double PreparedFrame::score(const PreparedTemplate& templ) const {
    MatchResult m = best_match(templ);
    return m.location ? m.score : 0.0;
}

cv::Mat PreparedFrame::score_map(const PreparedTemplate& templ) const {
    const detail::FrameWork& w = work();
    if (w.gray.empty() || templ.gray().empty()) return {};
    if (templ.width() > w.gray.cols || templ.height() > w.gray.rows) return {};
    cv::Mat scores(w.gray.rows - templ.height() + 1, w.gray.cols - templ.width() + 1, CV_32F);
    if (w.gray.type() != CV_8UC1) {
        cv::matchTemplate(w.gray, templ.gray(), scores, cv::TM_CCOEFF_NORMED);
        return scores;
    }
    score_windows(w, templ, [&](int x, int y, float s) { scores.at<float>(y, x) = s; });
    return scores;
}

MatchResult best_match(const PreparedFrame& frame, const PreparedTemplate& templ) {
    return frame.best_match(templ);
}

}  // namespace tovak
