#pragma once
// Reading WAV samples as mono doubles at the rate the matcher works at.
#include <cstddef>
#include <string>

#include "tovak_mac/audio/resample.hpp"

namespace tovak {

// The file's frames, channel-averaged, as doubles at the file's own rate.
struct WavMono {
    int sample_rate = 0;
    int channels = 0;
    std::string dtype;  // stored sample type: "int16", "int32", "uint8", "float32", "float64"
    Waveform samples;
};

// Reads a RIFF/WAVE file. Integer types are scaled to [-1, 1) (24-bit data counts as left-justified
// int32); floats are taken as they are. Failures: file-not-found error for a missing file, runtime error for
// an unreadable or malformed one or one in a compressed encoding (μ-law, A-law, ADPCM, GSM), naming the file
// and the encoding, and "Unsupported WAV sample dtype: {dtype}" (runtime error) for any other stored type
// (int64, ...). A data chunk that claims more bytes than the file holds is read only as far as the file goes.
WavMono read_wav_mono(const std::string& path);

// How many samples load_wav_resampled_mono would return, from the header alone (no sample is read).
std::size_t wav_resampled_length(const std::string& path, int target_sr);

// read_wav_mono, then resampled to target_sr by the polyphase resampler with up/down reduced by their gcd
// (48000 -> 32000 uses 2/3, 44100 -> 32000 uses 320/441); returned unchanged at the same rate.
Waveform load_wav_resampled_mono(const std::string& path, int target_sr);

}  // namespace tovak
