// A stand-in for a game's audio: plays sine tones on PulseAudio, each on its own stream, as a process the
// audio helper can be pointed at.
//
//   tap_tone_player [--click-every S] FREQ@START-STOP...
//
// Each FREQ@START-STOP opens a mono 48 kHz stream START seconds after launch, plays a sine of FREQ Hz
// (0: silence) at amplitude 0.4 and closes it at STOP. With --click-every, the first stream carries a
// 2 ms full-scale click every S seconds. Standard output gets one line per event, times in CLOCK_MONOTONIC
// nanoseconds: "start T", "open I T" when stream I starts playing, and "click T" for the moment a click
// leaves the sink (write time plus the stream's reported latency), "close I T" when stream I goes (what
// it still had buffered is dropped with it).
#include <pulse/error.h>
#include <pulse/simple.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int RATE = 48000;
constexpr int CHUNK = RATE / 200;  // 5 ms
constexpr int CLICK_LEN = RATE / 500;
constexpr float AMPLITUDE = 0.4f;

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

std::mutex out_lock;
void event(const std::string& line) {
    std::lock_guard lock(out_lock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

struct Spec {
    double freq = 0, start = 0, stop = 0;
};

struct SimpleFree {
    void operator()(pa_simple* s) const { pa_simple_free(s); }
};

void play(int id, Spec spec, double click_every, std::int64_t t0) {
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(t0)) +
                                  std::chrono::duration<double>(spec.start));
    const pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, RATE, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = RATE / 10 * sizeof(float);  // 100 ms: no underruns on a busy machine
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    int err = 0;
    const std::string name = "tone " + std::to_string(id);
    std::unique_ptr<pa_simple, SimpleFree> s(pa_simple_new(nullptr, "tap_tone_player", PA_STREAM_PLAYBACK,
                                                           nullptr, name.c_str(), &ss, nullptr, &attr, &err));
    if (!s) {
        event(std::string("error ") + pa_strerror(err));
        std::exit(1);
    }
    event("open " + std::to_string(id) + " " + std::to_string(monotonic_ns()));
    const auto total = static_cast<std::int64_t>((spec.stop - spec.start) * RATE);
    const auto click_period = static_cast<std::int64_t>(click_every * RATE);
    std::vector<float> buf(CHUNK);
    double phase = 0;
    const double step = 2 * std::numbers::pi * spec.freq / RATE;
    for (std::int64_t done = 0; done < total; done += CHUNK) {
        std::int64_t click_at = -1;
        for (int i = 0; i < CHUNK; ++i) {
            const std::int64_t n = done + i;
            buf[i] = AMPLITUDE * static_cast<float>(std::sin(phase));
            phase = std::fmod(phase + step, 2 * std::numbers::pi);
            if (click_period > 0 && n >= click_period && n % click_period < CLICK_LEN) {
                buf[i] = 0.9f;
                if (n % click_period == 0) click_at = i;
            }
        }
        if (click_at >= 0) {
            const pa_usec_t latency = pa_simple_get_latency(s.get(), &err);
            event("click " + std::to_string(monotonic_ns() + static_cast<std::int64_t>(latency) * 1000 +
                                            click_at * 1'000'000'000LL / RATE));
        }
        if (pa_simple_write(s.get(), buf.data(), buf.size() * sizeof(float), &err) < 0) {
            event(std::string("error ") + pa_strerror(err));
            std::exit(1);
        }
    }
    event("close " + std::to_string(id) + " " + std::to_string(monotonic_ns()));
}

}  // namespace

int main(int argc, char** argv) {
    double click_every = 0;
    std::vector<Spec> specs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--click-every" && i + 1 < argc) {
            click_every = std::atof(argv[++i]);
            continue;
        }
        Spec s;
        if (std::sscanf(a.c_str(), "%lf@%lf-%lf", &s.freq, &s.start, &s.stop) != 3) {
            std::fprintf(stderr, "bad stream '%s'\n", a.c_str());
            return 2;
        }
        specs.push_back(s);
    }
    const std::int64_t t0 = monotonic_ns();
    event("start " + std::to_string(t0));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < specs.size(); ++i)
        threads.emplace_back(play, static_cast<int>(i), specs[i], i == 0 ? click_every : 0.0, t0);
    for (auto& t : threads) t.join();
    return 0;
}
