/*
 * Plays the arena's sound and judges the player's clicks against it. The audio thread mixes short
 * blocks, starts each cue at its exact sample, and turns the stream position plus the server's
 * latency into a clock time for the onset. It hands warnings over through warnings_, under mutex_,
 * where advance() marks them missed or right_click() marks them dodged. The cue queue, voices and
 * write position belong to the audio thread once it runs, so they take no lock. Onsets are on the
 * mono_now() clock, so callers must pass now from the same clock.
 */
#include "combat.hpp"

#include <pulse/error.h>

#include <algorithm>
#include <stdexcept>

namespace korvel {

namespace {
constexpr int BLOCK = 240;  // 5 ms per write
long long secs(double s) {
    return static_cast<long long>(s * SOUND_RATE);
}
}  // namespace

CombatGame::CombatGame(std::uint64_t seed, EventLog& log, CombatTuning tuning)
    : tune_(tuning), log_(log), rng_(seed ^ 0x5eedc0deULL), dodge_(dodge_sound()), ambient_(seed + 17) {
    for (int k = 0; k < 3; ++k)
        distractors_[k] = distractor_sound(static_cast<Distractor>(k), seed + 100 + k);
    pa_sample_spec ss{};
    ss.format = PA_SAMPLE_FLOAT32LE;
    ss.rate = SOUND_RATE;
    ss.channels = 1;
    pa_buffer_attr ba{};
    ba.maxlength = static_cast<uint32_t>(-1);
    ba.tlength = static_cast<uint32_t>(tune_.latency_ms / 1000.0 * SOUND_RATE) * sizeof(float);
    ba.prebuf = static_cast<uint32_t>(-1);
    ba.minreq = BLOCK * sizeof(float);
    ba.fragsize = static_cast<uint32_t>(-1);
    int err = 0;
    stream_.reset(pa_simple_new(nullptr, "Korvel", PA_STREAM_PLAYBACK, nullptr, "Korvel arena", &ss, nullptr,
                                &ba, &err));
    if (!stream_) throw std::runtime_error(std::string("cannot open the sound stream: ") + pa_strerror(err));
    // Starting gap_min early puts the first warning between 1.5 and 4 s with the default tuning.
    // This must run before the thread starts, as the thread then owns cues_ and rng_.
    schedule(secs(tune_.first_warning) - secs(tune_.gap_min));
    thread_ = std::jthread([this](std::stop_token st) { audio_loop(st); });
}

CombatGame::~CombatGame() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

// Lays out the next warning and the distractors before it, all in stream samples.
void CombatGame::schedule(long long from) {
    // With from at 10 s and a gap of 3 s the warning lands at 13 s and one or two distractors
    // between 10.6 and 12.3 s, clear of both warnings. A gap too short for that leaves the
    // distractors out.
    std::uniform_real_distribution<double> gap(tune_.gap_min, tune_.gap_max);
    long long warn = from + secs(gap(rng_));
    if (warn < secs(tune_.first_warning)) warn = secs(tune_.first_warning);
    long long lo = std::max(from + secs(0.6), secs(0.3)), hi = warn - secs(0.7);
    std::vector<Cue> more;
    if (hi > lo) {
        int n = std::uniform_int_distribution<int>(1, 2)(rng_);
        for (int i = 0; i < n; ++i) {
            long long at = std::uniform_int_distribution<long long>(lo, hi)(rng_);
            more.push_back({at, std::uniform_int_distribution<int>(0, 2)(rng_)});
        }
    }
    // audio_loop() looks only at the front of the queue, so cues must go in by time; hi lies
    // before warn, which lets the warning go last.
    std::sort(more.begin(), more.end(), [](const Cue& a, const Cue& b) { return a.sample < b.sample; });
    for (const Cue& c : more) cues_.push_back(c);
    cues_.push_back({warn, -1});
}

void CombatGame::audio_loop(std::stop_token stop) {
    std::vector<float> buf(BLOCK);
    std::vector<Cue> started;
    bool first = true;
    while (!stop.stop_requested()) {
        ambient_.fill(buf.data(), BLOCK);
        started.clear();
        while (!cues_.empty() && cues_.front().sample < written_ + BLOCK) {
            Cue c = cues_.front();
            cues_.pop_front();
            voices_.push_back({c.kind < 0 ? &dodge_ : &distractors_[c.kind], c.sample});
            started.push_back(c);
            // Each warning lays out its successor, so the queue never runs dry.
            if (c.kind < 0) schedule(c.sample);
        }
        for (const Voice& v : voices_) {
            const long long n = static_cast<long long>(v.sound->size());
            for (int i = 0; i < BLOCK; ++i) {
                // k is the sound's own sample index, negative until its start: with written_ 4800
                // and start 4900, i = 100 plays sample 0.
                long long k = written_ + i - v.start;
                if (k >= 0 && k < n) buf[static_cast<size_t>(i)] += (*v.sound)[static_cast<size_t>(k)];
            }
        }
        // written_ still marks the start of this block, hence the added BLOCK.
        std::erase_if(voices_, [&](const Voice& v) {
            return written_ + BLOCK - v.start >= static_cast<long long>(v.sound->size());
        });
        int err = 0;
        // Taken before the write, which can block until the server has room and so paces this
        // loop.
        const double before = mono_now();
        if (pa_simple_write(stream_.get(), buf.data(), buf.size() * sizeof(float), &err) < 0) {
            log_.write("audio_error", Fields().add("error", pa_strerror(err)));
            return;
        }
        const double after = mono_now();
        written_ += BLOCK;
        if (started.empty() && !first) continue;
        // The block just written ends at stream position written_; the server plays it `latency` from now.
        pa_usec_t lat = pa_simple_get_latency(stream_.get(), &err);
        const double latency = static_cast<double>(lat) / 1e6;
        if (first) {
            first = false;
            log_.write("audio_ready", Fields().add("latency_ms", latency * 1000.0, 2), after);
        }
        for (const Cue& c : started) {
            // written_ is now the block's end. At 48 kHz a cue at 4900 in a block ending at 5040
            // began 140 samples, 2.9 ms, before that end, so with 25 ms of latency its onset is
            // after + 22.1 ms.
            const double onset = after + latency - static_cast<double>(written_ - c.sample) / SOUND_RATE;
            if (c.kind < 0) {
                int id = next_warning_id_++;
                {
                    std::lock_guard lock(mutex_);
                    warnings_.push_back({id, before, onset, false});
                }
                log_.write("warning",
                           Fields()
                               .add("id", id)
                               .add("onset", onset)
                               .add("sample", c.sample)
                               .add("written", after)
                               .add("latency_ms", latency * 1000.0, 2),
                           after);
            } else {
                log_.write("distractor",
                           Fields()
                               .add("kind", distractor_name(static_cast<Distractor>(c.kind)))
                               .add("onset", onset)
                               .add("sample", c.sample),
                           after);
            }
        }
    }
}

void CombatGame::advance(double now) {
    std::lock_guard lock(mutex_);
    for (Warning& w : warnings_) {
        // Strictly later than the window's end, while right_click() accepts the end itself, so no
        // instant is both a dodge and a miss. Judged warnings linger until 5 s past their onset.
        if (!w.judged && now > w.onset + tune_.dodge_window) {
            w.judged = true;
            ++misses_;
            log_.write("miss", Fields().add("id", w.id), now);
        }
    }
    std::erase_if(warnings_, [&](const Warning& w) { return w.judged && now > w.onset + 5.0; });
}

void CombatGame::right_click(double now) {
    std::lock_guard lock(mutex_);
    for (Warning& w : warnings_) {
        // A capture of the game's own stream gets the block as the server mixes it, before the sink's latency
        // has passed, so a dodge may come before the reckoned onset.
        if (!w.judged && now >= w.opens && now <= w.onset + tune_.dodge_window) {
            w.judged = true;
            ++dodges_;
            log_.write("dodge",
                       Fields()
                           .add("id", w.id)
                           .add("delay", now - w.onset, 4)
                           .add("delay_ms", (now - w.onset) * 1000.0, 1),
                       now);
            // One click settles one warning, the oldest still open; a further click with none open
            // is logged as a false dodge.
            return;
        }
    }
    log_.write("false_dodge", Fields(), now);
}

void CombatGame::left_click(double now) {
    std::lock_guard lock(mutex_);
    ++attacks_;
    last_attack_ = now;
    log_.write("attack", Fields().add("count", attacks_), now);
}

void CombatGame::fill_scene(SceneState& st, double now) const {
    std::lock_guard lock(mutex_);
    st.screen = Screen::Combat;
    st.combat.dodges = dodges_;
    st.combat.misses = misses_;
    st.combat.attacks = attacks_;
    st.combat.last_attack_age = now - last_attack_;
    st.combat.warning_active = false;
    // Counts from the onset, not from opens, so the scene shows a warning only once it is reckoned
    // to be audible.
    for (const Warning& w : warnings_)
        if (!w.judged && now >= w.onset) st.combat.warning_active = true;
}

}  // namespace korvel
