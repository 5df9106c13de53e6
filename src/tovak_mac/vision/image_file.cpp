#include "tovak_mac/vision/image_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <variant>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/util/fd.hpp"

namespace tovak {

namespace {

std::string errno_reason(int err) {
    switch (err) {
        case ENOENT:
            return "文件不存在";
        case EACCES:
        case EPERM:
            return "没有读取权限";
        case EISDIR:
            return "是目录";
        default:
            return std::generic_category().message(err);
    }
}

// The whole file's bytes, or the reason they cannot be had. O_NONBLOCK: a FIFO is refused, not waited on.
std::variant<std::vector<unsigned char>, std::string> read_file_bytes(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return errno_reason(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errno_reason(errno);
    if (S_ISDIR(st.st_mode)) return std::string("是目录");
    if (!S_ISREG(st.st_mode)) return std::string("不是普通文件");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (true) {
        if (got == bytes.size()) bytes.resize(got + 4096);  // the file may have grown since fstat
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno_reason(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    if (bytes.empty()) return std::string("文件为空");
    return bytes;
}

std::uint32_t be32(const std::vector<unsigned char>& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
           std::uint32_t{b[at + 3]};
}
std::uint32_t be16(const std::vector<unsigned char>& b, std::size_t at) {
    return std::uint32_t{b[at]} << 8 | std::uint32_t{b[at + 1]};
}
std::int32_t le32(const std::vector<unsigned char>& b, std::size_t at) {
    return static_cast<std::int32_t>(std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 |
                                     std::uint32_t{b[at + 2]} << 16 | std::uint32_t{b[at + 3]} << 24);
}

struct Header {
    std::uint64_t width = 0, height = 0;
};

// Every chunk whole and its CRC right, up to IEND: libpng would otherwise print its own complaint about a
// cut or damaged file before ours.
std::variant<Header, std::string> png_header(const std::vector<unsigned char>& b) {
    const std::string broken = "PNG 数据不完整或已损坏";
    if (b.size() < 33 || be32(b, 8) != 13 || std::memcmp(&b[12], "IHDR", 4) != 0) return broken;
    const Header h{be32(b, 16), be32(b, 20)};
    for (std::size_t at = 8; at + 12 <= b.size();) {
        const std::uint64_t length = be32(b, at);
        if (length > 0x7FFFFFFF || at + 12 + length > b.size()) return broken;
        const auto crc = crc32(crc32(0L, Z_NULL, 0), &b[at + 4], static_cast<uInt>(length + 4));
        if (crc != be32(b, at + 8 + static_cast<std::size_t>(length))) return broken;
        if (std::memcmp(&b[at + 4], "IEND", 4) == 0) return h;
        at += 12 + static_cast<std::size_t>(length);
    }
    return broken;
}

// The size from the first start-of-frame marker.
std::variant<Header, std::string> jpeg_header(const std::vector<unsigned char>& b) {
    for (std::size_t at = 2; at + 4 <= b.size();) {
        if (b[at] != 0xFF) break;
        const unsigned marker = b[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        const bool sof =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof && at + 9 <= b.size()) return Header{be16(b, at + 7), be16(b, at + 5)};
        at += 2 + be16(b, at + 2);
    }
    return std::string("JPEG 数据不完整或已损坏");
}

// What decoding would make, or why it must not be tried.
std::variant<Header, std::string> image_header(const std::vector<unsigned char>& b) {
    // The whole signature, as OpenCV's own decoders check it: a file that fails it is offered to the next
    // decoder in OpenCV's list, the DICOM and GDAL ones among them.
    static constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (b.size() >= 8 && std::equal(std::begin(PNG_SIGNATURE), std::end(PNG_SIGNATURE), b.begin()))
        return png_header(b);
    if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return jpeg_header(b);
    if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') {
        if (b.size() < 26) return std::string("BMP 数据不完整");
        return Header{static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(le32(b, 18)))),
                      static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(le32(b, 22))))};
    }
    return std::string("不是 PNG、JPEG 或 BMP 图像");
}

// The decoded image or the reason there is none; a header whose size passes the bound is decoded.
std::variant<cv::Mat, std::string> read_image_file(const std::filesystem::path& path, int flags) {
    auto bytes = read_file_bytes(path);
    if (auto* reason = std::get_if<std::string>(&bytes)) return *reason;
    const auto& b = std::get<std::vector<unsigned char>>(bytes);
    auto header = image_header(b);
    if (auto* reason = std::get_if<std::string>(&header)) return *reason;
    const Header h = std::get<Header>(header);
    if (h.width == 0 || h.height == 0) return std::string("图像尺寸为 0");
    if (h.width * h.height > MAX_IMAGE_PIXELS)
        return "图像尺寸 " + std::to_string(h.width) + "×" + std::to_string(h.height) + " 超过上限 " +
               std::to_string(MAX_IMAGE_SIDE) + "×" + std::to_string(MAX_IMAGE_SIDE);
    cv::Mat image = cv::imdecode(b, flags);
    if (image.empty()) return std::string("无法解码");
    return image;
}

}  // namespace

cv::Mat decode_image_file(const std::filesystem::path& path, int flags) {
    auto image = read_image_file(path, flags);
    if (auto* mat = std::get_if<cv::Mat>(&image)) return *mat;
    return {};
}

cv::Mat require_image_file(const std::filesystem::path& path, int flags, std::string_view what) {
    auto image = read_image_file(path, flags);
    if (auto* reason = std::get_if<std::string>(&image))
        throw RuntimeError(std::string(what) + ": " + path.string() + "（" + *reason + "）");
    return std::get<cv::Mat>(image);
}

}  // namespace tovak
