#pragma once
// The recordings' file format: canonical 44-byte RIFF/WAVE header, PCM 16-bit mono, and the conversion of the
// helper's float samples into it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tovak {

// Clip to -1.0 .. 1.0, multiply by 32767 in single precision, truncate toward zero: full scale is +-32767 and
// -32768 never occurs. Not-a-number becomes 0.
std::int16_t float_to_pcm16(float sample);

// The whole 4-byte little-endian float32 samples of a byte stream, converted; a trailing partial sample is
// dropped.
std::vector<std::int16_t> pcm16_from_f32le_bytes(const std::uint8_t* bytes, std::size_t size);

// Writes a PCM 16-bit mono WAV file with a 16-byte format chunk and one data chunk. The file appears whole or
// not at all (write_file_atomically). RuntimeError on failure, with libsndfile's or the system's
// description.
void write_wav_pcm16_mono(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
                          int sample_rate);

}  // namespace tovak
