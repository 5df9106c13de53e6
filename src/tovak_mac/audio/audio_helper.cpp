/*
 * Runs the helper as a child process and reads its two pipes separately: PCM from standard output
 * through read_some, which read_exact repeats until a chunk is full, and text lines from standard
 * error.
 */
#include "tovak_mac/audio/audio_helper.hpp"

#include "tovak_mac/util/paths.hpp"

namespace tovak {

namespace fs = std::filesystem;

fs::path require_audio_tap_executable(const std::optional<std::vector<fs::path>>& roots) {
    const std::vector<std::string> rel = {"scripts", AUDIO_HELPER_NAME};
    if (roots) return find_project_file(*roots, join_rel(rel), true);
    return require_project_executable(rel);
}

std::shared_ptr<AudioHelper> AudioHelper::start(const fs::path& helper, long long target_pid) {
    auto proc = ChildProcess::start({helper.string(), "stream", std::to_string(target_pid)});
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<AudioHelper>(new AudioHelper(std::move(proc)));
}

std::optional<std::vector<std::uint8_t>> AudioHelper::read_exact(std::size_t size,
                                                                 const std::atomic<bool>& keep_going) {
    std::vector<std::uint8_t> bytes(size);
    std::size_t got = 0;
    // The flag is tested only between reads; a chunk already complete when it turns false is still
    // returned.
    while (got < size && keep_going.load()) {
        // With size 8 and a first read of 3, the next asks for 5 bytes at offset 3.
        const long n = read_some(bytes.data() + got, size - got);
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    if (got < size) return std::nullopt;
    return bytes;
}

long AudioHelper::read_some(std::uint8_t* buffer, std::size_t max) {
    // Unqualified, the name would find this two-argument member and not compile.
    return tovak::read_some(proc_->stdout_pipe()->get(), buffer, max);
}

void AudioHelper::pump_stderr(const std::function<void(const std::string&)>& on_line) {
    LineReader lines(proc_->stderr_pipe());
    while (auto line = lines.next_line()) on_line(*line);
}

}  // namespace tovak
