#pragma once
// The one client of the audio helper, for its two callers (the Ctrl+F recorder and the combat listener):
// where the helper is found, starting it for a process, reading its PCM stream and its diagnostic lines,
// and ending it.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovak_mac/util/child_process.hpp"

namespace tovak {

// The helper's stream: mono 32-bit little-endian floats at 48000 frames per second.
inline constexpr int AUDIO_HELPER_SAMPLE_RATE = 48000;
inline constexpr int AUDIO_HELPER_BYTES_PER_FRAME = 4;
// Its file name under a "scripts" directory.
inline constexpr char AUDIO_HELPER_NAME[] = "audio_process_tap";

// The one lookup of the helper, for the recorder and the listener: scripts/audio_process_tap under the
// resource roots (the real ones unless `roots` is given), the first that is an executable regular file;
// file-not-found error "缺少文件: ..." otherwise. An installed program finds it in scripts/ beside itself
// (<prefix>/libexec/tovak-mac/scripts/), the build tree in the source tree's scripts/.
std::filesystem::path require_audio_tap_executable(
    const std::optional<std::vector<std::filesystem::path>>& roots = std::nullopt);

// One running helper. Its pipes outlive a stop, so reader threads may go on holding it; all operations are
// thread-safe.
class AudioHelper {
  public:
    // Runs `helper stream <target_pid>` with its standard output and error on pipes and everything else
    // inherited. ChildProcessError with the system's description when it cannot be started.
    static std::shared_ptr<AudioHelper> start(const std::filesystem::path& helper, long long target_pid);

    pid_t pid() const { return proc_->pid(); }

    // Exactly `size` bytes of PCM, or nothing: at the end of the stream (even inside the chunk), on a failed
    // read, or when `keep_going` turned false first. A partial chunk is never returned.
    std::optional<std::vector<std::uint8_t>> read_exact(std::size_t size,
                                                        const std::atomic<bool>& keep_going);
    // Whatever PCM has arrived, at most `max` bytes: the count, 0 at the end of the stream, -1 on failure.
    long read_some(std::uint8_t* buffer, std::size_t max);

    // Reads the diagnostic lines ("\n" removed) until the stream ends or a read fails, on the calling thread.
    void pump_stderr(const std::function<void(const std::string&)>& on_line);

    bool running() { return proc_->running(); }
    // Exit code, or 128 + signal number; nothing while it runs.
    std::optional<int> exit_status() { return proc_->exit_status(); }
    // SIGTERM / SIGKILL; false when it cannot be sent (also once the helper has exited).
    bool terminate() { return proc_->terminate(); }
    bool kill() { return proc_->kill(); }
    // True once the helper has exited within the time-out.
    bool wait_for(double timeout_seconds) { return proc_->wait_for(timeout_seconds); }

  private:
    explicit AudioHelper(std::unique_ptr<ChildProcess> proc) : proc_(std::move(proc)) {}
    std::unique_ptr<ChildProcess> proc_;
};

}  // namespace tovak
