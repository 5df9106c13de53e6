// The WAV loader over arbitrary file contents, at the rate the matcher works at.
#include <algorithm>
#include <numeric>

#include "fuzz_support.hpp"
#include "tovak_mac/audio/audio_io.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/sound_combat/config.hpp"

namespace {
tovak::fuzz::ScratchCleanup cleanup;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = tovak::fuzz::scratch_dir() / "input.wav";
    tovak::fuzz::write_file(path, data, size);
    constexpr int target = tovak::sound_combat::SAMPLE_RATE;
    try {
        const tovak::WavMono wav = tovak::read_wav_mono(path.string());
        // Known fault, kept as a failing case in test_fuzz_regressions: a rate whose ratio to the target
        // does not reduce (say 100694273 Hz) makes the resampler build billions of taps. Such files stop at
        // the reader here so that the fuzzer keeps finding new faults; drop this once the loader refuses
        // them.
        const int g = std::gcd(wav.sample_rate, target);
        if (std::max(wav.sample_rate / g, target / g) > 4000) return 0;
        tovak::load_wav_resampled_mono(path.string(), target);
    } catch (const tovak::Error&) {
        // A clear refusal is the expected answer to a malformed file.
    }
    return 0;
}
