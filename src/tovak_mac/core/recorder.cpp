/*
 * Records the game process's audio between a start and a stop call. Starting launches the helper
 * and two detached threads, one draining its stderr, the other appending its stdout to a shared
 * buffer. Stopping takes the shared pointers out under _rec_lock, ends the helper, waits for the
 * reader and saves the samples as a WAV file. The threads hold their own shared_ptr copies, so
 * helper and buffer outlive a stop that gave up waiting.
 */
#include "tovak_mac/core/recorder.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/core/hotkey_worker.hpp"
#include "tovak_mac/core/threads.hpp"
#include "tovak_mac/core/wav_writer.hpp"

namespace tovak {

namespace {

// The helper's output as it arrives; the reader appends, the stop worker copies once.
struct RecordingBuffer {
    std::mutex lock;
    std::vector<std::uint8_t> bytes;

    void append(const std::uint8_t* data, std::size_t size) {
        std::lock_guard guard(lock);
        bytes.insert(bytes.end(), data, data + size);
    }
    // Copies under the lock because the reader may still be appending after a timed-out wait.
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
        // The predicate makes a mark set before the wait return at once and ignores spurious
        // wake-ups; false means time-out.
        return cv.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return ended; });
    }
};

// Guards the three pointers below; a non-null _rec_proc means a recording is running.
std::mutex _rec_lock;
std::shared_ptr<AudioHelper> _rec_proc;
std::shared_ptr<ThreadEnd> _rec_reader_thread;
std::shared_ptr<RecordingBuffer> _rec_pcm;

void _drain_stderr(AudioHelper& helper) {
    helper.pump_stderr([](const std::string&) {});
}

void _record_stdout_reader(AudioHelper& helper, RecordingBuffer& pcm) {
    std::vector<std::uint8_t> chunk(65536);
    while (true) {
        long n = helper.read_some(chunk.data(), chunk.size());
        // End of stream and a read error both end the recording here; bytes already appended stay
        // usable.
        if (n <= 0) return;
        pcm.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace

void _start_audio_recording(const std::string& window_keyword) {
    const std::string tag = "[tovak-hotkey] Ctrl+F: ";
    // Held for the whole start, so a second press cannot launch another helper and a stop sees
    // either a complete recording or none.
    std::lock_guard guard(_rec_lock);
    if (_rec_proc) {
        hotkey_line(tag + "已在录音，请先 Ctrl+E 结束");
        return;
    }
    auto helper_path = _find_audio_tap_executable();
    if (!helper_path) {
        hotkey_line(tag + "未找到可执行 scripts/audio_process_tap");
        return;
    }
    const auto win = hotkey_game_window(tag, window_keyword);
    if (!win) return;
    auto pcm = std::make_shared<RecordingBuffer>();
    std::shared_ptr<AudioHelper> helper;
    try {
        helper = AudioHelper::start(*helper_path, win->pid);
    } catch (const ChildProcessError& e) {
        hotkey_line(tag + "无法启动进程音频 (" + e.what() + ")");
        return;
    }
    auto reader_end = std::make_shared<ThreadEnd>();
    try {
        _rec_proc = helper;
        _rec_pcm = pcm;
        spawn_background("tovak-hotkey-tap-stderr", [helper] { _drain_stderr(*helper); });
        _rec_reader_thread = reader_end;
        spawn_background("tovak-hotkey-record-stdout", [helper, pcm, reader_end] {
            struct MarkEnd {
                ThreadEnd& end;
                // Marks the end even when the reader throws, for example when the buffer cannot
                // grow; otherwise the stop would wait its full 8 seconds.
                ~MarkEnd() { end.mark(); }
            } mark{*reader_end};
            _record_stdout_reader(*helper, *pcm);
        });
    } catch (...) {
        // A worker that could not finish leaves the recording idle, and its helper is ended.
        helper->terminate();
        _rec_proc.reset();
        _rec_pcm.reset();
        _rec_reader_thread.reset();
        throw;
    }
    hotkey_line(tag + "开始录制游戏进程音频 (pid=" + std::to_string(win->pid) + ")");
}

void _finish_audio_recording_thread() {
    const std::string tag = "[tovak-hotkey] Ctrl+E: ";
    std::shared_ptr<AudioHelper> helper;
    std::shared_ptr<ThreadEnd> reader;
    std::shared_ptr<RecordingBuffer> pcm;
    {
        std::lock_guard guard(_rec_lock);
        // Emptying the globals makes a second stop report that nothing is recording. The lock is
        // released before the slow waits, so a new recording can start meanwhile.
        helper = std::exchange(_rec_proc, nullptr);
        reader = std::exchange(_rec_reader_thread, nullptr);
        pcm = std::exchange(_rec_pcm, nullptr);
    }
    if (!helper || !pcm) {
        hotkey_line(tag + "当前没有在录音");
        return;
    }
    // Kills the helper if the terminate request fails or it has not ended within 5 seconds.
    if (!helper->terminate() || !helper->wait_for(5.0)) helper->kill();
    // The result is ignored: after 8 seconds, whatever has arrived is saved.
    if (reader) reader->wait_for(8.0);

    std::vector<std::uint8_t> bytes = pcm->copy();
    if (bytes.size() < static_cast<std::size_t>(_AUDIO_BYTES_PER_FRAME)) {
        hotkey_line(tag + "无有效音频数据");
        return;
    }
    std::vector<std::int16_t> samples = pcm16_from_f32le_bytes(bytes.data(), bytes.size());
    const auto out = hotkey_stamped_asset_path(tag, "sounds", ".wav");
    if (!out) return;
    try {
        write_wav_pcm16_mono(*out, samples, _AUDIO_SR);
    } catch (const std::exception& e) {
        hotkey_line(tag + "写入失败 (" + error_kind(e) + ": " + e.what() + ")");
        return;
    }
    hotkey_line(tag + "已保存 " + out->string());
}

}  // namespace tovak
