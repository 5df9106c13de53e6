// The filtered-sample cache as load_sample meets it: a real WAV with a cache file of arbitrary contents
// that is newer than it, so the cache is what gets read; whatever it yields is then scored as the sample.
#include <filesystem>
#include <vector>

#include "fuzz_support.hpp"
#include "tovak_mac/audio/audio_match.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/sound_combat/config.hpp"

namespace fs = std::filesystem;

namespace {

tovak::fuzz::ScratchCleanup cleanup;

struct Fixture {
    tovak::HighpassMatcher matcher{tovak::sound_combat::SAMPLE_RATE, tovak::sound_combat::HIGHPASS_DEGREE,
                                   tovak::sound_combat::HIGHPASS_CUTOFF};
    std::string wav = (tovak::fuzz::scratch_dir() / "dodge.wav").string();
    std::vector<double> stream;

    Fixture() {
        fs::copy_file(fs::path(TOVAK_SOURCE_DIR) / "assets/sounds/dodge.wav", wav,
                      fs::copy_options::overwrite_existing);
        // A scored window of a tone, as the listener would hand over.
        stream.resize(tovak::sound_combat::SCORED_WINDOW_SAMPLES);
        for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = (i % 7) / 7.0 - 0.5;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = fixture();
    const fs::path cache = f.matcher.cache_path(f.wav);
    tovak::fuzz::write_file(cache, data, size);
    // Strictly newer than the WAV, whatever the file system's time resolution.
    fs::last_write_time(cache, fs::last_write_time(f.wav) + std::chrono::seconds(10));
    try {
        const tovak::Waveform sample = f.matcher.load_sample(f.wav);
        f.matcher.score(f.stream, sample);
    } catch (const tovak::Error&) {
    }
    return 0;
}
