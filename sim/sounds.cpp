#include "sounds.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {

constexpr double PI = 3.14159265358979323846;

// Linear attack, exponential decay, short fade at the end so no sound ends in a click.
double envelope(double t, double len, double attack, double tau) {
    double a = t < attack ? t / attack : 1.0;
    double fade = std::min(1.0, (len - t) / 0.008);
    return a * std::exp(-std::max(0.0, t - attack) / tau) * std::max(0.0, fade);
}

void normalise(std::vector<float>& x, double peak) {
    float m = 0.0f;
    for (float v : x) m = std::max(m, std::abs(v));
    if (m > 0.0f)
        for (float& v : x) v = static_cast<float>(v * peak / m);
}

}  // namespace

std::vector<float> dodge_sound() {
    // An alarm of identical two-tone pulses: a listener that only lines up a window's start with a later
    // part of the sample still finds the warning's first pulses in the sample's later ones. Every pulse
    // starts at phase 0 and the period is a multiple of 3 frames, so the pulses stay identical at 32 kHz.
    // The first pulses carry most of the energy, so the first few milliseconds already hold a large share
    // of it.
    constexpr int PERIOD = 1440;  // 30 ms
    constexpr int PULSE = 1200;   // 25 ms
    constexpr int LOUD_PULSES = 5;
    constexpr double TAIL = 0.6;    // each later pulse this much quieter than the one before
    constexpr double EDGE = 0.002;  // linear rise and fall of each pulse, s
    std::vector<float> x(DODGE_FRAMES, 0.0f);
    const double len = static_cast<double>(PULSE) / SOUND_RATE;
    for (int k = 0, start = 0; start + PULSE <= DODGE_FRAMES; ++k, start += PERIOD) {
        const double amp = k < LOUD_PULSES ? 1.0 : std::pow(TAIL, k - LOUD_PULSES + 1);
        for (int i = 0; i < PULSE; ++i) {
            const double t = static_cast<double>(i) / SOUND_RATE;
            const double e = std::min({1.0, t / EDGE, (len - t) / EDGE});
            const double v = 0.6 * std::sin(2 * PI * 3000.0 * t) + 0.4 * std::sin(2 * PI * 4000.0 * t);
            x[static_cast<size_t>(start + i)] = static_cast<float>(amp * e * v);
        }
    }
    normalise(x, 0.8);
    return x;
}

std::vector<float> counter_sound() {
    const int n = 14400;
    std::vector<float> x(static_cast<size_t>(n));
    const double partials[] = {820.0, 1370.0, 2210.0, 3130.0};
    const double len = static_cast<double>(n) / SOUND_RATE;
    for (int i = 0; i < n; ++i) {
        double t = static_cast<double>(i) / SOUND_RATE;
        double v = 0.0;
        for (int k = 0; k < 4; ++k)
            v += std::sin(2 * PI * partials[k] * t) / (k + 1.0) * std::exp(-t * (6.0 + 4.0 * k));
        x[static_cast<size_t>(i)] = static_cast<float>(v * envelope(t, len, 0.002, 10.0));
    }
    normalise(x, 0.7);
    return x;
}

const char* distractor_name(Distractor d) {
    switch (d) {
        case Distractor::Chirp:
            return "chirp";
        case Distractor::Thump:
            return "thump";
        case Distractor::Burst:
            return "burst";
    }
    return "?";
}

std::vector<float> distractor_sound(Distractor d, std::uint64_t seed) {
    std::vector<float> x;
    switch (d) {
        case Distractor::Chirp: {
            // A bird's falling call, above the warning's tones and with a thinner timbre.
            const int n = 12000;
            const double len = static_cast<double>(n) / SOUND_RATE;
            x.resize(static_cast<size_t>(n));
            double ph = 0.0;
            for (int i = 0; i < n; ++i) {
                double t = static_cast<double>(i) / SOUND_RATE;
                ph += 2 * PI * (6500.0 - 1700.0 * t / len) / SOUND_RATE;
                double v = std::sin(ph) + 0.3 * std::sin(2.0 * ph);
                x[static_cast<size_t>(i)] = static_cast<float>(v * envelope(t, len, 0.01, 0.08));
            }
            normalise(x, 0.6);
            break;
        }
        case Distractor::Thump: {
            const int n = 9600;
            const double len = static_cast<double>(n) / SOUND_RATE;
            x.resize(static_cast<size_t>(n));
            double ph = 0.0;
            for (int i = 0; i < n; ++i) {
                double t = static_cast<double>(i) / SOUND_RATE;
                ph += 2 * PI * (95.0 - 40.0 * t / len) / SOUND_RATE;
                x[static_cast<size_t>(i)] = static_cast<float>(std::sin(ph) * envelope(t, len, 0.003, 0.05));
            }
            normalise(x, 0.9);
            break;
        }
        case Distractor::Burst: {
            const int n = 7200;
            const double len = static_cast<double>(n) / SOUND_RATE;
            x.resize(static_cast<size_t>(n));
            std::mt19937_64 rng(seed);
            std::normal_distribution<double> g(0.0, 1.0);
            for (int i = 0; i < n; ++i) {
                double t = static_cast<double>(i) / SOUND_RATE;
                x[static_cast<size_t>(i)] = static_cast<float>(g(rng) * envelope(t, len, 0.002, 0.06));
            }
            normalise(x, 0.95);
            break;
        }
    }
    return x;
}

std::vector<std::int16_t> to_pcm16(const std::vector<float>& x) {
    std::vector<std::int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        out[i] = static_cast<std::int16_t>(
            std::lround(std::clamp(static_cast<double>(x[i]), -1.0, 32767.0 / 32768.0) * 32768.0));
    return out;
}

void AmbientNoise::fill(float* out, int frames) {
    std::normal_distribution<double> g(0.0, 1.0);
    for (int i = 0; i < frames; ++i) {
        lp_ += 0.05 * (g(rng_) - lp_);  // low rumble of wind and water
        phase_ += 2 * PI * 110.0 / SOUND_RATE;
        if (phase_ > 2 * PI) phase_ -= 2 * PI;
        out[i] = static_cast<float>(0.06 * lp_ + 0.004 * g(rng_) + 0.008 * std::sin(phase_));
    }
}

}  // namespace korvel
