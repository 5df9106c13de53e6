#pragma once
// Decoding image files, with the checks that keep a damaged or hostile file from costing more than a clear
// refusal.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <opencv2/core.hpp>

namespace tovak {

// The most pixels an image file may decode to; larger ones are refused from their header, before decoding.
inline constexpr std::uint64_t MAX_IMAGE_SIDE = 8192;
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = MAX_IMAGE_SIDE * MAX_IMAGE_SIDE;

// The file's image as OpenCV decodes it with `flags`, or an empty image. Only PNG, JPEG and BMP files are
// decoded: other decoders OpenCV carries believe sizes a few bytes claim and allocate gigabytes. A PNG is
// checked whole first, so that no library prints its own complaint about it.
cv::Mat decode_image_file(const std::filesystem::path& path, int flags);

// The same, or RuntimeError "{what}: {path}（{reason}）", the reason as the system or the file gives it
// (文件不存在, 没有读取权限, 是目录, 不是普通文件, a damaged file, a size beyond the bound).
cv::Mat require_image_file(const std::filesystem::path& path, int flags, std::string_view what);

}  // namespace tovak
