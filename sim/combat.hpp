#pragma once
// Combat mode: one persistent PulseAudio playback stream carries the arena's whole soundtrack (ambient bed,
// warnings, distractors), as a real game's mixer does. Dodges are judged against each warning's onset.
#include <pulse/simple.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_log.hpp"
#include "render.hpp"
#include "sounds.hpp"

namespace korvel {

struct CombatTuning {
    double first_warning = 1.5;           // seconds of stream before the first warning
    double gap_min = 2.5, gap_max = 5.0;  // between warnings
    double dodge_window = 0.8;            // a right click this soon after an onset dodges
    double latency_ms = 25.0;             // requested playback latency
};

class CombatGame {
  public:
    // Opens the playback stream; a std::runtime_error when the sound server cannot be reached.
    CombatGame(std::uint64_t seed, EventLog& log, CombatTuning tuning = {});
    ~CombatGame();
    CombatGame(const CombatGame&) = delete;
    CombatGame& operator=(const CombatGame&) = delete;

    void advance(double now);  // reports misses
    void right_click(double now);
    void left_click(double now);
    void fill_scene(SceneState& st, double now) const;

  private:
    struct Warning {
        int id;
        double opens;  // its block handed to the server, from when a capture of the stream may hear it
        double onset;  // played, by the server's reckoning of its latency
        bool judged;
    };
    struct Voice {
        const std::vector<float>* sound;
        long long start;  // stream position of its first sample
    };
    struct Cue {
        long long sample;  // stream position
        int kind;          // -1 warning, else a Distractor
    };
    void schedule(long long from_sample);
    void audio_loop(std::stop_token stop);

    CombatTuning tune_;
    EventLog& log_;
    std::mt19937_64 rng_;
    std::vector<float> dodge_, distractors_[3];
    AmbientNoise ambient_;
    struct SimpleDeleter {
        void operator()(pa_simple* s) const { pa_simple_free(s); }
    };
    std::unique_ptr<pa_simple, SimpleDeleter> stream_;

    // Audio thread only.
    std::deque<Cue> cues_;
    std::vector<Voice> voices_;
    long long written_ = 0;
    int next_warning_id_ = 1;

    mutable std::mutex mutex_;  // guards the fields below
    std::vector<Warning> warnings_;
    int dodges_ = 0, misses_ = 0, attacks_ = 0;
    double last_attack_ = -1e9;

    std::jthread thread_;  // last: stops and joins before the stream goes
};

}  // namespace korvel
