#pragma once
// The practice game's sounds, synthesised from fixed formulas so that every build makes the same files.
#include <cstdint>
#include <random>
#include <vector>

namespace korvel {

constexpr int SOUND_RATE = 48000;
constexpr int DODGE_FRAMES = 16384;

// The warning before an enemy attack: a fading train of 3 + 4 kHz pulses, every 30 ms.
std::vector<float> dodge_sound();
// The counter-attack clang (shipped, not listened for).
std::vector<float> counter_sound();

// Distractors that share the arena's audio with the warning but must not be taken for it.
enum class Distractor { Chirp, Thump, Burst };
const char* distractor_name(Distractor d);
std::vector<float> distractor_sound(Distractor d, std::uint64_t seed);

// 16-bit PCM, clipped at full scale.
std::vector<std::int16_t> to_pcm16(const std::vector<float>& x);

// Quiet wind-and-water bed under everything, one block at a time.
class AmbientNoise {
  public:
    explicit AmbientNoise(std::uint64_t seed) : rng_(seed) {}
    void fill(float* out, int frames);

  private:
    std::mt19937_64 rng_;
    double lp_ = 0.0, phase_ = 0.0;
};

}  // namespace korvel
