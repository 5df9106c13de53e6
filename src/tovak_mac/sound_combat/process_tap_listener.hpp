#pragma once
// Listens to the game by ear: streams its audio through the helper, scores the latest 0.2 s every 0.1 s
// against the dodge sample and calls back on a hit, at most once per interval.
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovak_mac/audio/audio_helper.hpp"
#include "tovak_mac/sound_combat/config.hpp"
#include "tovak_mac/util/console_log.hpp"

namespace tovak::sound_combat {

inline constexpr int NATIVE_SR = AUDIO_HELPER_SAMPLE_RATE;
inline constexpr int BYTES_PER_FRAME = AUDIO_HELPER_BYTES_PER_FRAME;
inline constexpr const char* _BINARY = AUDIO_HELPER_NAME;
inline constexpr const char* _LOG_TAG = "进程音频";

// The helper under the resource roots (or under `roots` when given); a missing one is a file-not-found
// error that names the build script, with the lookup's error nested as its cause.
std::filesystem::path _require_audio_tap_binary(
    const std::optional<std::vector<std::filesystem::path>>& roots = std::nullopt);

// The `window` most recent samples of the ring in time order, `write_pos` being where the next one goes.
std::vector<double> _ring_recent_window(std::span<const double> ring, std::size_t write_pos,
                                        std::size_t window);

// Writes `chunk` at `write_pos`, wrapping at the end of the ring; returns the next write position.
std::size_t _ring_write(std::span<double> ring, std::size_t write_pos, std::span<const double> chunk);

class ProcessTapListener {
  public:
    // Loads the dodge sample (errors leave the constructor) and prints the sample block. target_pid must
    // be positive (invalid-argument error otherwise).
    explicit ProcessTapListener(std::string dodge_sample_path,
                                double dodge_threshold = DEFAULT_DODGE_THRESHOLD,
                                double expansion_ratio = EXPANSION_RATIO,
                                bool is_allow_successive_trigger = false, long long target_pid = 0,
                                std::optional<ConsoleLog> log = std::nullopt,
                                double min_trigger_interval = MIN_DODGE_INTERVAL);
    // A listener dropped while it runs still asks its helper to end; it waits for nothing.
    ~ProcessTapListener();
    ProcessTapListener(const ProcessTapListener&) = delete;
    ProcessTapListener& operator=(const ProcessTapListener&) = delete;

    // Called on the worker thread; set it before start() and leave it alone afterwards.
    std::function<void()> on_dodge_triggered;

    void start();
    void stop(double timeout = 2.0);
    bool running() const;
    // Why the listening failed to start: the helper missing or not startable, or exiting with a status of
    // 1 to 127 before any audio arrived (its last diagnostic line included). Nothing while it runs, after a
    // stop, and when the helper ended after streaming (the game's process gone, the sound server lost).
    std::optional<std::string> failure() const;

    long long target_pid() const;
    const std::string& dodge_sample_path() const;
    double dodge_threshold() const;
    bool is_allow_successive_trigger() const;

    // Where the helper is looked for instead of the resource roots (a project tree of one's own).
    void set_resource_roots(std::vector<std::filesystem::path> roots);

    // The trigger rule for one score, at wall-clock time `now` (the worker passes the current time).
    void _check_triggers(double dodge_score);
    void _check_triggers(double dodge_score, double now);

    struct State;

  private:
    std::shared_ptr<State> state_;  // shared with the worker and the pump, which may outlive a stop
    std::shared_future<void> worker_done_;
};

}  // namespace tovak::sound_combat
