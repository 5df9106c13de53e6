#include "tovak_mac/core/global_sigint.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "tovak_mac/core/child_process.hpp"
#include "tovak_mac/core/console_log.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/core/interrupt.hpp"
#include "tovak_mac/core/mac_window.hpp"
#include "tovak_mac/core/paths.hpp"
#include "tovak_mac/core/threads.hpp"
#include "tovak_mac/core/wav_writer.hpp"
#include "tovak_mac/fishing/config.hpp"

namespace tovak {

namespace fs = std::filesystem;

namespace {

using fishing::WINDOW_KEYWORD;

// ---- clocks and output ----

std::atomic<MonotonicClock> g_mono_clock{nullptr};

double mono_now() {
    if (auto clock = g_mono_clock.load()) return clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long long wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::mutex g_sink_lock;
std::function<void(const std::string&)> g_sink;

void emit(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard guard(g_sink_lock);
        sink = g_sink;
    }
    if (sink) {
        sink(line);
    } else {
        write_whole(std::cout, line + "\n");
    }
}

// ---- debounce state ----

std::mutex _sigint_lock;
std::optional<double> _sigint_last_mono;

std::mutex _hotkey_lock;
std::map<int, double> _hotkey_last_mono;

std::mutex _tap_started_lock;
bool _tap_thread = false;  // the listener thread has been created; it is never created again

// ---- SIGINT relay ----
// The handler only writes one byte into a pipe; the relay thread takes it from there and runs the debounce,
// whose lock and clock have no place in a signal handler.

std::atomic<int> g_sigint_pipe_write{-1};

void on_sigint(int) {
    int saved = errno;
    char byte = 1;
    int fd = g_sigint_pipe_write.load();
    if (fd >= 0) (void)!::write(fd, &byte, 1);  // a full pipe means plenty of pending SIGINTs already
    errno = saved;
}

void start_sigint_relay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw RuntimeError(std::string("无法创建 SIGINT 管道: ") + std::strerror(errno));
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    const int read_fd = fds[0];
    g_sigint_pipe_write.store(fds[1]);
    // The pipe lives as long as the process.
    spawn_background("tovak-sigint-relay", [read_fd] {
        char bytes[64];
        while (true) {
            long n = read_some(read_fd, bytes, sizeof bytes);
            if (n <= 0) return;
            for (long i = 0; i < n; ++i) _debounced_sigint();
        }
    });
}

// ---- recording state ----

// The helper's output as it arrives; the reader appends, the stop worker copies once.
struct RecordingBuffer {
    std::mutex lock;
    std::vector<std::uint8_t> bytes;

    void append(const std::uint8_t* data, std::size_t size) {
        std::lock_guard guard(lock);
        bytes.insert(bytes.end(), data, data + size);
    }
    std::vector<std::uint8_t> copy() {
        std::lock_guard guard(lock);
        return bytes;
    }
};

// Lets the stop worker wait for the detached reader thread with a time-out.
struct ThreadEnd {
    std::mutex lock;
    std::condition_variable cv;
    bool ended = false;

    void mark() {
        {
            std::lock_guard guard(lock);
            ended = true;
        }
        cv.notify_all();
    }
    bool wait_for(double seconds) {
        std::unique_lock guard(lock);
        return cv.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return ended; });
    }
};

std::mutex _rec_lock;
std::unique_ptr<ChildProcess> _rec_proc;
std::shared_ptr<ThreadEnd> _rec_reader_thread;
std::shared_ptr<RecordingBuffer> _rec_pcm;

void _drain_stderr(const std::shared_ptr<UniqueFd>& err) {
    LineReader lines(err);
    while (lines.next_line()) {
    }
}

void _record_stdout_reader(const std::shared_ptr<UniqueFd>& out, RecordingBuffer& pcm) {
    std::vector<std::uint8_t> chunk(65536);
    while (true) {
        long n = read_some(out->get(), chunk.data(), chunk.size());
        if (n <= 0) return;
        pcm.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

// PNG bytes first, then the file beside its final name, renamed: a failed write leaves no half file.
void write_png_whole(const fs::path& path, const cv::Mat& image) {
    std::vector<std::uint8_t> png;
    if (!cv::imencode(".png", image, png)) throw RuntimeError("无法编码 PNG: " + path.string());
    fs::path part = path;
    part += ".part";
    {
        std::ofstream file(part, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        file.close();
        if (!file) {
            std::error_code ec;
            fs::remove(part, ec);
            throw RuntimeError("无法写入 " + path.string());
        }
    }
    std::error_code ec;
    fs::rename(part, path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(part, ignored);
        throw RuntimeError("无法写入 " + path.string() + ": " + ec.message());
    }
}

// The game's window; when there is none the hotkey's line says so and there is nothing to do.
std::optional<WindowInfo> game_window(const std::string& tag) {
    try {
        return require_window_by_keyword(WINDOW_KEYWORD);
    } catch (const RuntimeError& e) {
        emit(tag + e.what());
        return std::nullopt;
    }
}

// A fresh file in the asset folder `leaf`, named by the wall clock. A missing folder is told on the hotkey's
// line and gives no path.
std::optional<fs::path> stamped_asset_path(const std::string& tag, const std::string& leaf,
                                           const char* extension) {
    fs::path dir;
    try {
        dir = _resolve_asset_dir(leaf);
    } catch (const FileNotFoundError& e) {
        emit(tag + e.what());
        return std::nullopt;
    }
    return fs::absolute(dir / (std::to_string(wall_ms()) + extension));
}

}  // namespace

// ---- debounces ----

bool _debounced_sigint() {
    bool accepted = false;
    {
        std::lock_guard guard(_sigint_lock);
        double now = mono_now();
        if (!_sigint_last_mono || now - *_sigint_last_mono >= _sigint_debounce_sec) {
            _sigint_last_mono = now;
            accepted = true;
        }
    }
    if (accepted) interrupt::request();
    return accepted;
}

bool _hotkey_debounced(int key_code) {
    double now = mono_now();
    std::lock_guard guard(_hotkey_lock);
    auto it = _hotkey_last_mono.find(key_code);
    if (it != _hotkey_last_mono.end() && now - it->second < _HOTKEY_DEBOUNCE_SEC) return false;
    _hotkey_last_mono[key_code] = now;
    return true;
}

// ---- installation and the listener ----

void install_reliable_sigint() {
    static std::once_flag relay_once;
    std::call_once(relay_once, start_sigint_relay);

    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // an operation in progress completes; the waits see the request
    ::sigaction(SIGINT, &action, nullptr);

    std::lock_guard guard(_tap_started_lock);
    if (_tap_thread) return;
    _tap_thread = true;
    spawn_background("tovak-global-sigint", _run_event_tap_loop);
}

void _run_event_tap_loop() {
    // A refused tap, or no desktop to tap, ends the listener without a word; Ctrl+C in the terminal still
    // works.
    try {
        platform::desktop().key_tap().run_key_down_tap(_event_tap_callback);
    } catch (...) {
    }
}

void _event_tap_callback(const platform::KeyDown& event) {
    // The listener sees every key the user types: nothing but the four hotkeys may leave this function.
    if ((event.flags & _EVENT_FLAG_MASK_CONTROL) == 0) return;
    try {
        switch (event.key_code) {
            case _VK_ANSI_C:
                ::kill(::getpid(), SIGINT);
                break;
            case _VK_ANSI_P:
                if (_hotkey_debounced(_VK_ANSI_P))
                    spawn_background("tovak-hotkey-screenshot", _screenshot_game_window_thread);
                break;
            case _VK_ANSI_F:
                if (_hotkey_debounced(_VK_ANSI_F))
                    spawn_background("tovak-hotkey-rec-start", _start_audio_recording);
                break;
            case _VK_ANSI_E:
                if (_hotkey_debounced(_VK_ANSI_E))
                    spawn_background("tovak-hotkey-rec-stop", _finish_audio_recording_thread);
                break;
            default:
                break;
        }
    } catch (...) {
        // A worker thread that cannot be created loses that one press; the listener goes on, silently.
    }
}

// ---- Ctrl+P ----

void _screenshot_game_window_thread() {
    const std::string tag = "[tovak-hotkey] Ctrl+P: ";
    try {
        const auto win = game_window(tag);
        if (!win) return;
        auto image = capture_window_bgr(win->window_id, win->bounds, 1.0);
        if (!image || image->empty()) {
            emit(tag + "截取游戏窗口为空");
            return;
        }
        const auto out = stamped_asset_path(tag, "bg", ".png");
        if (!out) return;
        write_png_whole(*out, *image);
        emit(tag + "已保存 " + out->string());
    } catch (const std::exception& e) {
        emit(tag + "截图失败 (" + error_kind(e) + ": " + e.what() + ")");
    }
}

// ---- Ctrl+F / Ctrl+E ----

std::optional<fs::path> _find_audio_tap_executable_under(const fs::path& start) {
    fs::path dir = start;
    while (true) {
        fs::path candidate = dir / "scripts" / _AUDIO_PROC_NAME;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        fs::path parent = dir.parent_path();
        if (parent == dir || parent.empty()) return std::nullopt;
        dir = parent;
    }
}

std::optional<fs::path> _find_audio_tap_executable() {
    return _find_audio_tap_executable_under(code_dir());
}

void _start_audio_recording() {
    const std::string tag = "[tovak-hotkey] Ctrl+F: ";
    std::lock_guard guard(_rec_lock);
    if (_rec_proc) {
        emit(tag + "已在录音，请先 Ctrl+E 结束");
        return;
    }
    auto helper = _find_audio_tap_executable();
    if (!helper) {
        emit(tag + "未找到可执行 scripts/audio_process_tap");
        return;
    }
    const auto win = game_window(tag);
    if (!win) return;
    auto pcm = std::make_shared<RecordingBuffer>();
    std::unique_ptr<ChildProcess> proc;
    try {
        proc = ChildProcess::start({helper->string(), "stream", std::to_string(win->pid)});
    } catch (const ChildProcessError& e) {
        emit(tag + "无法启动进程音频 (" + e.what() + ")");
        return;
    }
    auto out = proc->stdout_pipe();
    auto err = proc->stderr_pipe();
    auto reader_end = std::make_shared<ThreadEnd>();
    try {
        _rec_proc = std::move(proc);
        _rec_pcm = pcm;
        spawn_background("tovak-hotkey-tap-stderr", [err] { _drain_stderr(err); });
        _rec_reader_thread = reader_end;
        spawn_background("tovak-hotkey-record-stdout", [out, pcm, reader_end] {
            struct MarkEnd {
                ThreadEnd& end;
                ~MarkEnd() { end.mark(); }
            } mark{*reader_end};
            _record_stdout_reader(out, *pcm);
        });
    } catch (...) {
        // A worker that could not finish leaves the recording idle; the helper ends with its object.
        _rec_proc.reset();
        _rec_pcm.reset();
        _rec_reader_thread.reset();
        throw;
    }
    emit(tag + "开始录制游戏进程音频 (pid=" + std::to_string(win->pid) + ")");
}

void _finish_audio_recording_thread() {
    const std::string tag = "[tovak-hotkey] Ctrl+E: ";
    std::unique_ptr<ChildProcess> proc;
    std::shared_ptr<ThreadEnd> reader;
    std::shared_ptr<RecordingBuffer> pcm;
    {
        std::lock_guard guard(_rec_lock);
        proc = std::exchange(_rec_proc, nullptr);
        reader = std::exchange(_rec_reader_thread, nullptr);
        pcm = std::exchange(_rec_pcm, nullptr);
    }
    if (!proc || !pcm) {
        emit(tag + "当前没有在录音");
        return;
    }
    if (!proc->terminate() || !proc->wait_for(5.0)) proc->kill();
    if (reader) reader->wait_for(8.0);

    std::vector<std::uint8_t> bytes = pcm->copy();
    if (bytes.size() < static_cast<std::size_t>(_AUDIO_BYTES_PER_FRAME)) {
        emit(tag + "无有效音频数据");
        return;
    }
    std::vector<std::int16_t> samples = pcm16_from_f32le_bytes(bytes.data(), bytes.size());
    const auto out = stamped_asset_path(tag, "sounds", ".wav");
    if (!out) return;
    try {
        write_wav_pcm16_mono(*out, samples, _AUDIO_SR);
    } catch (const std::exception& e) {
        emit(tag + "写入失败 (" + error_kind(e) + ": " + e.what() + ")");
        return;
    }
    emit(tag + "已保存 " + out->string());
}

// ---- test seams ----

void _set_monotonic_clock_for_tests(MonotonicClock clock) {
    g_mono_clock.store(clock);
}

void _set_hotkey_line_sink_for_tests(std::function<void(const std::string&)> sink) {
    std::lock_guard guard(g_sink_lock);
    g_sink = std::move(sink);
}

void _reset_debounce_for_tests() {
    {
        std::lock_guard guard(_sigint_lock);
        _sigint_last_mono.reset();
    }
    std::lock_guard guard(_hotkey_lock);
    _hotkey_last_mono.clear();
}

}  // namespace tovak
