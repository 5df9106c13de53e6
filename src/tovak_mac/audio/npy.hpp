#pragma once
// NPY (format 1.0) files holding one little-endian float64 vector: the filtered-sample cache.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "tovak_mac/audio/resample.hpp"

namespace tovak {

// The whole file image: magic, version 1.0, header padded to a 64-byte preamble, then the data.
std::string encode_npy_f64(std::span<const double> data);

// Parses a file image. Accepts any valid version-1.0 header describing a one-dimensional '<f8' array; refuses
// other versions, types, shapes and a data size that disagrees with the shape (runtime error naming
// `origin`).
Waveform decode_npy_f64(std::string_view bytes, const std::string& origin = "<memory>");

// Writes the file whole or not at all (write_file_atomically), so a reader never sees a half-written cache.
// Runtime error when it cannot be written.
void write_npy_f64(const std::filesystem::path& path, std::span<const double> data);

// File-not-found error for a missing file, runtime error for an unreadable or invalid one.
Waveform read_npy_f64(const std::filesystem::path& path);

}  // namespace tovak
