#include "tovak_mac/sound_combat/process_tap_listener.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "tovak_mac/audio/audio_match.hpp"
#include "tovak_mac/audio/resample.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/sound_combat/left_burst_clicker.hpp"
#include "tovak_mac/util/clock.hpp"
#include "tovak_mac/util/format.hpp"
#include "tovak_mac/util/input_gate.hpp"
#include "tovak_mac/util/threads.hpp"

namespace tovak::sound_combat {

namespace fs = std::filesystem;

namespace {

constexpr const char* WORKER_THREAD = "tovak-listener";
constexpr const char* MISSING_HELPER =
    "缺少可执行文件 scripts/audio_process_tap（先运行 ./scripts/build_audio_tap）";

std::string rstrip(std::string text) {
    auto is_space = [](unsigned char c) {
        return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
    };
    while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// Fires once when the owning thread ends, however it ends.
struct DoneSignal {
    std::shared_ptr<std::promise<void>> promise;
    ~DoneSignal() { promise->set_value(); }
};

}  // namespace

struct ProcessTapListener::State {
    State(int sample_rate, int degree, int cutoff, double expansion_ratio)
        : matcher(sample_rate, degree, cutoff, expansion_ratio) {}

    long long target_pid = 0;
    std::string dodge_sample_path;
    double dodge_threshold = DEFAULT_DODGE_THRESHOLD;
    bool is_allow_successive_trigger = false;
    ConsoleLog log;
    std::function<void()> callback;  // copied from on_dodge_triggered at start, never changed while running

    HighpassMatcher matcher;
    Waveform dodge_waveform;
    PolyphaseResampler resampler{SAMPLE_RATE, NATIVE_SR};

    std::atomic<bool> running{false};
    std::mutex proc_lock;  // publishes the helper from the worker to stop()
    std::shared_ptr<AudioHelper> proc;

    // Touched by the worker alone (and by tests before any start).
    double last_dodge_trigger_time = 0.0;
    double trigger_interval = MIN_DODGE_INTERVAL;

    std::optional<std::vector<fs::path>> roots;

    // Why the listening ended without being asked to, set once by the worker before running turns false.
    bool streamed = false;  // the worker's own: a first chunk of audio arrived
    std::mutex failure_lock;
    std::optional<std::string> failure;
    // The helper's latest diagnostic line, which usually says why it gave up.
    std::mutex last_line_lock;
    std::string last_helper_line;

    void fail(std::string why) {
        std::lock_guard g(failure_lock);
        if (!failure) failure = std::move(why);
    }
};

namespace {

using State = ProcessTapListener::State;

void check_triggers(State& s, double dodge_score, double now) {
    if (!(dodge_score > 0) || !(dodge_score > s.dodge_threshold)) return;
    if (!s.is_allow_successive_trigger && now - s.last_dodge_trigger_time < s.trigger_interval) return;
    if (!s.callback) return;
    s.log.tag("声纹", "声纹命中 score=" + format_fixed(dodge_score, 4) +
                          " (T=" + format_float(s.dodge_threshold) + ")");
    s.callback();
    s.last_dodge_trigger_time = now;
}

void stderr_pump(State& s, const std::shared_ptr<AudioHelper>& proc) {
    if (!proc) return;
    proc->pump_stderr([&s](const std::string& line) {
        std::string text = rstrip(utf8_replace_invalid(line));
        if (text.empty()) return;
        s.log.tag(_LOG_TAG, text);
        std::lock_guard g(s.last_line_lock);
        s.last_helper_line = text;
    });
}

// Scores the stream until it ends or the listening stops (false), or until the process has been stopped
// and is back (true): the stream then holds the sound of the stopped time, still to come at full speed.
bool consume_pcm(State& s, AudioHelper& helper, bool first) {
    const auto window = static_cast<std::size_t>(SAMPLE_RATE * SAMPLE_LEN);
    const auto chunk_frames = static_cast<std::size_t>(NATIVE_SR * DETECTION_INTERVAL);
    const std::size_t chunk_bytes = chunk_frames * BYTES_PER_FRAME;
    std::vector<double> ring(2 * window, 0.0);
    std::size_t write_pos = 0;
    std::size_t total_written = 0;
    long long score_count = 0;
    std::vector<double> frames(chunk_frames);
    const unsigned long resumes = input_gate::resumes();

    if (first) s.log.info("Audio recording started, monitoring for triggers...");
    while (s.running.load()) {
        auto bytes = helper.read_exact(chunk_bytes, s.running);
        if (!bytes) return false;
        if (!input_gate::is_open() || input_gate::resumes() != resumes) return true;
        s.streamed = true;
        for (std::size_t i = 0; i < chunk_frames; ++i) {
            std::uint32_t word;
            std::memcpy(&word, bytes->data() + i * BYTES_PER_FRAME, sizeof word);
            if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap32(word);
            frames[i] = static_cast<double>(std::bit_cast<float>(word));
        }
        // Each chunk alone, as if silence surrounded it: nothing carries over between chunks.
        Waveform chunk = s.resampler.apply(frames);
        write_pos = _ring_write(ring, write_pos, chunk);
        total_written += chunk.size();
        if (total_written < window) continue;

        std::vector<double> recent = _ring_recent_window(ring, write_pos, window);
        double dodge_score = s.matcher.score(recent, s.dodge_waveform);
        check_triggers(s, dodge_score, wall_now());
        ++score_count;
        if (s.log.verbose) {
            s.log.write_raw("\r  [scores] dodge=" + format_fixed(dodge_score, 4) +
                            " (T=" + format_float(s.dodge_threshold) + ")       ");
        } else if (score_count % LOG_INTERVAL == 0) {
            s.log.debug_line("Audio monitoring - dodge=" + format_fixed(dodge_score, 4));
        }
    }
    return false;
}

// After the stream ended by itself: a helper that exited with a status of 1 to 127 failed (no sound server,
// no such process); 0 is its normal end when the game's process has gone. Ended by a signal (128 + N), it
// was stopped from outside, which ends the listening as the end of the game does.
void judge_helper_end(State& s, AudioHelper& proc, const std::shared_future<void>& pump_done) {
    if (!proc.wait_for(1.0)) return;
    const auto status = proc.exit_status();
    if (!status || *status == 0 || *status >= 128) return;
    // Its last words arrive through the pump, which ends with the helper's standard error.
    if (pump_done.valid()) pump_done.wait_for(std::chrono::milliseconds(500));
    std::string why = "audio_process_tap 异常退出（状态 " + std::to_string(*status) + "）";
    std::lock_guard g(s.last_line_lock);
    if (!s.last_helper_line.empty()) why += ": " + s.last_helper_line;
    s.fail(std::move(why));
}

void report_failure(const State& s, const std::string& message) {
    write_whole(*s.log.stderr_, std::string("Exception in thread ") + WORKER_THREAD + ": " + message + "\n");
}

// Asks the helper to end and waits for it and for its last diagnostics.
void end_helper(const State& s, AudioHelper& proc, const std::shared_future<void>& pump_done) {
    if (proc.running()) {
        proc.terminate();
        if (!proc.wait_for(1.0)) report_failure(s, "audio_process_tap 在 SIGTERM 后 1.0 s 内未退出");
    }
    // The helper's last diagnostics come before the owner's "stopped" line.
    if (pump_done.valid()) pump_done.wait_for(std::chrono::milliseconds(500));
}

void _loop(const std::shared_ptr<State>& s) {
    std::shared_ptr<AudioHelper> proc;
    std::shared_future<void> pump_done;
    try {
        fs::path bin = _require_audio_tap_binary(s->roots);
        s->log.info("启动 Process Tap 音频子进程", "二进制 = " + bin.string(),
                    "目标 PID = " + std::to_string(s->target_pid));
        for (bool first = true;; first = false) {
            proc = AudioHelper::start(bin, s->target_pid);
            {
                std::lock_guard g(s->proc_lock);
                s->proc = proc;
            }
            auto pump_promise = std::make_shared<std::promise<void>>();
            pump_done = pump_promise->get_future().share();
            spawn_background("tovak-tap-err", [s, proc, pump_promise] {
                DoneSignal done{pump_promise};
                stderr_pump(*s, proc);
            });
            if (!consume_pcm(*s, *proc, first)) break;
            // Back from a stop (Ctrl+Z): a fresh stream carries on from the next chunk of live sound. The old
            // helper may be deep in writing what it owes for the stopped time, into a pipe nobody reads any
            // more: it gets a moment to end, then is killed.
            proc->terminate();
            if (!proc->wait_for(0.5)) proc->kill();
            end_helper(*s, *proc, pump_done);
            while (s->running.load() && !input_gate::is_open())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!s->running.load()) break;
        }
        // Once audio has flowed, the helper's end (the game gone, the sound server lost) ends the listening
        // as a normal end; only a helper that never got going failed the start.
        if (s->running.load() && !s->streamed) judge_helper_end(*s, *proc, pump_done);
    } catch (...) {
        // Recorded before running turns false, so the owner sees it as soon as it sees the end.
        s->fail(describe_current_exception());
    }
    s->running.store(false);
    if (proc) end_helper(*s, *proc, pump_done);
}

}  // namespace

fs::path _require_audio_tap_binary(const std::optional<std::vector<fs::path>>& roots) {
    try {
        return require_audio_tap_executable(roots);
    } catch (const FileNotFoundError&) {
        std::throw_with_nested(FileNotFoundError(MISSING_HELPER));
    }
}

std::vector<double> _ring_recent_window(std::span<const double> ring, std::size_t write_pos,
                                        std::size_t window) {
    std::vector<double> out;
    out.reserve(window);
    if (write_pos >= window) {
        out.insert(out.end(), ring.begin() + static_cast<std::ptrdiff_t>(write_pos - window),
                   ring.begin() + static_cast<std::ptrdiff_t>(write_pos));
    } else {
        out.insert(out.end(), ring.end() - static_cast<std::ptrdiff_t>(window - write_pos), ring.end());
        out.insert(out.end(), ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(write_pos));
    }
    return out;
}

std::size_t _ring_write(std::span<double> ring, std::size_t write_pos, std::span<const double> chunk) {
    const std::size_t size = ring.size();
    if (size == 0) return 0;
    // A chunk longer than the ring leaves only its last `size` samples, written where they would have gone.
    if (chunk.size() > size) {
        write_pos = (write_pos + chunk.size() - size) % size;
        chunk = chunk.subspan(chunk.size() - size);
    }
    const std::size_t n = chunk.size();
    if (write_pos + n <= size) {
        std::copy(chunk.begin(), chunk.end(), ring.begin() + static_cast<std::ptrdiff_t>(write_pos));
    } else {
        const std::size_t head = size - write_pos;
        std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(head),
                  ring.begin() + static_cast<std::ptrdiff_t>(write_pos));
        std::copy(chunk.begin() + static_cast<std::ptrdiff_t>(head), chunk.end(), ring.begin());
    }
    return (write_pos + n) % size;
}

ProcessTapListener::ProcessTapListener(std::string dodge_sample_path, double dodge_threshold,
                                       double expansion_ratio, bool is_allow_successive_trigger,
                                       long long target_pid, std::optional<ConsoleLog> log,
                                       double min_trigger_interval) {
    if (target_pid <= 0) throw InvalidArgumentError("");
    state_ = std::make_shared<State>(SAMPLE_RATE, HIGHPASS_DEGREE, HIGHPASS_CUTOFF, expansion_ratio);
    state_->target_pid = target_pid;
    state_->dodge_sample_path = std::move(dodge_sample_path);
    state_->dodge_threshold = dodge_threshold;
    state_->is_allow_successive_trigger = is_allow_successive_trigger;
    state_->log = log.value_or(ConsoleLog{});
    const ConsoleLog warn_log = state_->log;
    state_->dodge_waveform = state_->matcher.load_sample(
        state_->dodge_sample_path, [warn_log](const std::string& line) { warn_log.tag("警告", line); });
    state_->log.info("Sound samples loaded (" + std::to_string(SAMPLE_RATE) + " Hz)",
                     "dodge   = " + state_->dodge_sample_path);
    state_->trigger_interval = min_trigger_interval;
}

ProcessTapListener::~ProcessTapListener() {
    if (!state_ || !state_->running.exchange(false)) return;
    std::lock_guard g(state_->proc_lock);
    if (state_->proc) state_->proc->terminate();
}

long long ProcessTapListener::target_pid() const {
    return state_->target_pid;
}
const std::string& ProcessTapListener::dodge_sample_path() const {
    return state_->dodge_sample_path;
}
double ProcessTapListener::dodge_threshold() const {
    return state_->dodge_threshold;
}
bool ProcessTapListener::is_allow_successive_trigger() const {
    return state_->is_allow_successive_trigger;
}
bool ProcessTapListener::running() const {
    return state_->running.load();
}

std::optional<std::string> ProcessTapListener::failure() const {
    std::lock_guard g(state_->failure_lock);
    return state_->failure;
}

void ProcessTapListener::set_resource_roots(std::vector<fs::path> roots) {
    state_->roots = std::move(roots);
}

void ProcessTapListener::start() {
    if (state_->running.load()) return;
    state_->running.store(true);
    state_->callback = on_dodge_triggered;
    auto done = std::make_shared<std::promise<void>>();
    worker_done_ = done->get_future().share();
    try {
        spawn_background(WORKER_THREAD, [s = state_, done] {
            DoneSignal signal{done};
            _loop(s);
        });
    } catch (...) {
        state_->running.store(false);
        throw;
    }
    state_->log.info("ProcessTapListener started (target_pid=" + std::to_string(state_->target_pid) + ")");
}

void ProcessTapListener::stop(double timeout) {
    state_->running.store(false);
    std::shared_ptr<AudioHelper> proc;
    {
        std::lock_guard g(state_->proc_lock);
        proc = state_->proc;
    }
    if (proc) proc->terminate();
    if (worker_done_.valid()) worker_done_.wait_for(std::chrono::duration<double>(std::max(0.0, timeout)));
    state_->log.info("ProcessTapListener stopped");
}

void ProcessTapListener::_check_triggers(double dodge_score) {
    _check_triggers(dodge_score, wall_now());
}

void ProcessTapListener::_check_triggers(double dodge_score, double now) {
    if (!state_->running.load()) state_->callback = on_dodge_triggered;
    check_triggers(*state_, dodge_score, now);
}

}  // namespace tovak::sound_combat
