// Writes the filtered-sample cache beside each WAV given, as the combat command would, so that an installed
// package ships fresh caches and never has to write into its read-only share directory.
#include <exception>
#include <iostream>
#include <string>

#include "tovak_mac/audio/audio_match.hpp"
#include "tovak_mac/sound_combat/config.hpp"

int main(int argc, char** argv) {
    namespace sc = tovak::sound_combat;
    try {
        tovak::HighpassMatcher matcher(sc::SAMPLE_RATE, sc::HIGHPASS_DEGREE, sc::HIGHPASS_CUTOFF,
                                       sc::EXPANSION_RATIO);
        // The combat command goes on without a cache it cannot write; a package without one must not.
        bool written = true;
        for (int i = 1; i < argc; ++i)
            matcher.load_sample(argv[i], [&written](const std::string& line) {
                std::cerr << "sample_cache: " << line << "\n";
                written = false;
            });
        if (!written) return 1;
    } catch (const std::exception& e) {
        std::cerr << "sample_cache: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
