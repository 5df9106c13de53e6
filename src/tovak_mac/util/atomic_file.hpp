#pragma once
// Files that appear whole or not at all: written beside their final name, flushed to disk, then renamed
// over it. A reader (or a crash) sees the old file or the whole new one, never a part of it.
#include <filesystem>
#include <functional>
#include <string_view>

namespace tovak {

// Writes `bytes` as the file `path`. On failure nothing new stays behind and RuntimeError
// "无法写入 {path}: {reason}" says why, with the system's description.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The same for content that a library writes itself: `fill` writes onto the open descriptor of the
// temporary file (which it must not close) and throws when it cannot.
void write_file_atomically(const std::filesystem::path& path, const std::function<void(int fd)>& fill);

}  // namespace tovak
