/*
 * Records through a helper process whose output two background threads drain: one keeps its
 * diagnostics, the other appends raw audio to a shared buffer. Starting publishes the helper, the
 * buffer and the reader's end flag as the active recording. Stopping takes all three away under
 * the same lock, ends the helper, waits for the reader, then converts the buffer and saves it. The
 * threads hold shared pointers, so these objects outlive the moment the recording stops being
 * active.
 */
#include "tovak_mac/hotkeys/recorder.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tovak_mac/audio/wav_writer.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/hotkeys/hotkey_worker.hpp"
#include "tovak_mac/util/threads.hpp"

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
    std::vector<std::uint8_t> copy() {
        std::lock_guard guard(lock);
        return bytes;
    }
};

std::mutex rec_lock;
// The three pointers below describe one recording and are guarded by rec_lock. A non-null rec_proc
// is what marks a recording as active.
std::shared_ptr<AudioHelper> rec_proc;
std::shared_ptr<WaitableFlag> rec_reader_thread;
std::shared_ptr<RecordingBuffer> rec_pcm;

// The helper's first sign of life: its first diagnostic line, or the end of its standard error.
struct FirstWords {
    std::mutex lock;
    std::string last_line;
    WaitableFlag heard;

    void hear(const std::string& line) {
        {
            std::lock_guard guard(lock);
            // An empty line still raises the flag but keeps the last real message, so the end of
            // the stream cannot wipe out the reason a helper gave.
            if (!line.empty()) last_line = line;
        }
        heard.set();
    }
    bool wait_for(double seconds) { return heard.wait_for(seconds); }
    std::string line() {
        std::lock_guard guard(lock);
        return last_line;
    }
};

// Long enough for a sound server to answer, short enough for a key press.
constexpr double FIRST_WORDS_TIMEOUT = 3.0;
// A helper that gives up exits right after saying why.
constexpr double EXIT_AFTER_WORDS = 0.3;

void drain_stderr(AudioHelper& helper, FirstWords& words) {
    helper.pump_stderr([&words](const std::string& line) { words.hear(line); });
    // Reached when the pump returns. It wakes the starter even if the helper never printed
    // anything, which spares it the full timeout.
    words.hear("");
}

void record_stdout_reader(AudioHelper& helper, RecordingBuffer& pcm) {
    std::vector<std::uint8_t> chunk(65536);
    while (true) {
        long n = helper.read_some(chunk.data(), chunk.size());
        // Both the end of the stream and a read error end the reader; what was appended before
        // stays in the buffer.
        if (n <= 0) return;
        pcm.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace

void _start_audio_recording(const std::string& window_keyword) {
    const std::string tag = "[tovak-hotkey] Ctrl+F: ";
    // Held until this function returns, including the waits for the helper's first words and early
    // exit. A stop pressed meanwhile blocks, then sees either a settled recording or none.
    std::lock_guard guard(rec_lock);
    // Tests the pointer, not whether the helper still runs: after a helper dies mid-recording,
    // Ctrl+E is still needed to save its audio and free the slot.
    if (rec_proc) {
        hotkey_line(tag + "已在录音，请先 Ctrl+E 结束");
        return;
    }
    std::filesystem::path helper_path;
    try {
        helper_path = require_audio_tap_executable(std::nullopt);
    } catch (const Error&) {
        hotkey_line(tag + "未找到可执行 scripts/audio_process_tap");
        return;
    }
    const auto win = hotkey_game_window(tag, window_keyword);
    if (!win) return;
    auto pcm = std::make_shared<RecordingBuffer>();
    std::shared_ptr<AudioHelper> helper;
    try {
        helper = AudioHelper::start(helper_path, win->pid);
    } catch (const ChildProcessError& e) {
        hotkey_line(tag + "无法启动进程音频 (" + e.what() + ")");
        return;
    }
    auto reader_end = std::make_shared<WaitableFlag>();
    auto words = std::make_shared<FirstWords>();
    try {
        rec_proc = helper;
        rec_pcm = pcm;
        spawn_background("tovak-rec-err", [helper, words] { drain_stderr(*helper, *words); });
        rec_reader_thread = reader_end;
        spawn_background("tovak-rec-pcm", [helper, pcm, reader_end] {
            // Set from a destructor so that the stop worker is released however the reader ends,
            // by return or by exception.
            struct MarkEnd {
                WaitableFlag& end;
                ~MarkEnd() { end.set(); }
            } mark{*reader_end};
            record_stdout_reader(*helper, *pcm);
        });
    } catch (...) {
        // A worker that could not finish leaves the recording idle, and its helper is ended.
        helper->terminate();
        rec_proc.reset();
        rec_pcm.reset();
        rec_reader_thread.reset();
        throw;
    }
    // A helper that cannot capture (no sound server, say) says so and exits at once: tell that, not a start.
    words->wait_for(FIRST_WORDS_TIMEOUT);
    // A helper still running after this short wait counts as started. A non-zero exit within it is
    // reported as a failed start, and the state is cleared so the next Ctrl+F can try again.
    if (helper->wait_for(EXIT_AFTER_WORDS)) {
        if (const auto status = helper->exit_status(); status && *status != 0) {
            // The exit may be noticed before the diagnostics thread has delivered its line, so it
            // gets a moment more before the message is read.
            words->wait_for(EXIT_AFTER_WORDS);
            rec_proc.reset();
            rec_pcm.reset();
            rec_reader_thread.reset();
            const std::string said = words->line();
            hotkey_line(tag + "进程音频启动失败（状态 " + std::to_string(*status) + "）" +
                        (said.empty() ? std::string() : ": " + said));
            return;
        }
    }
    hotkey_line(tag + "开始录制游戏进程音频 (pid=" + std::to_string(win->pid) + ")");
}

void _finish_audio_recording_thread() {
    const std::string tag = "[tovak-hotkey] Ctrl+E: ";
    std::shared_ptr<AudioHelper> helper;
    std::shared_ptr<WaitableFlag> reader;
    std::shared_ptr<RecordingBuffer> pcm;
    {
        std::lock_guard guard(rec_lock);
        // Taken in one step under the lock, so a second Ctrl+E finds nothing and cannot save the
        // same audio twice. The slow waits below run unlocked, and a new recording with its own
        // buffer may begin during them.
        helper = std::exchange(rec_proc, nullptr);
        reader = std::exchange(rec_reader_thread, nullptr);
        pcm = std::exchange(rec_pcm, nullptr);
    }
    if (!helper || !pcm) {
        hotkey_line(tag + "当前没有在录音");
        return;
    }
    // Asked to end first, and killed only if the request fails or 5 seconds pass.
    if (!helper->terminate() || !helper->wait_for(5.0)) helper->kill();
    // Audio may still be in the pipe after the helper ends. The copy below waits up to 8 seconds
    // for the reader to drain it, then takes whatever has arrived.
    if (reader) reader->wait_for(8.0);

    std::vector<std::uint8_t> bytes = pcm->copy();
    // Less than one whole frame holds no sample, so no file is written.
    if (bytes.size() < static_cast<std::size_t>(_AUDIO_BYTES_PER_FRAME)) {
        hotkey_line(tag + "无有效音频数据");
        return;
    }
    std::vector<std::int16_t> samples = pcm16_from_f32le_bytes(bytes.data(), bytes.size());
    hotkey_save_stamped_asset(tag, "sounds", ".wav", [&](const std::filesystem::path& out) {
        write_wav_pcm16_mono(out, samples, _AUDIO_SR);
    });
}

}  // namespace tovak
