#include "tovak_mac/audio/audio_io.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/util/paths.hpp"

namespace tovak {

namespace fs = std::filesystem;

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

[[noreturn]] void unsupported(const std::string& dtype) {
    throw RuntimeError("Unsupported WAV sample dtype: " + dtype);
}

// The compressed encodings a WAV may hold, by name: the matcher takes linear samples only, so these are
// refused, in our words and with the file's name, as the other refusals are.
std::optional<std::string> compressed_encoding_name(int subtype) {
    switch (subtype) {
        case SF_FORMAT_ULAW:
            return "μ-law";
        case SF_FORMAT_ALAW:
            return "A-law";
        case SF_FORMAT_IMA_ADPCM:
            return "IMA ADPCM";
        case SF_FORMAT_MS_ADPCM:
            return "Microsoft ADPCM";
        case SF_FORMAT_G721_32:
            return "G.721 ADPCM";
        case SF_FORMAT_G723_24:
        case SF_FORMAT_G723_40:
            return "G.723 ADPCM";
        case SF_FORMAT_GSM610:
            return "GSM 6.10";
        default:
            return std::nullopt;
    }
}

// Sample type of any other encoding libsndfile decodes; nothing for the ones the conversion table covers.
std::optional<std::string> foreign_encoding_name(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_PCM_16:
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
            return std::nullopt;
        case SF_FORMAT_PCM_S8:
            return "int8";
        default: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "encoding 0x%04x", subtype);
            return std::string(buf);
        }
    }
}

std::string dtype_name(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_U8:
            return "uint8";
        case SF_FORMAT_PCM_16:
            return "int16";
        case SF_FORMAT_PCM_24:  // delivered left-justified in 32 bits
        case SF_FORMAT_PCM_32:
            return "int32";
        case SF_FORMAT_FLOAT:
            return "float32";
        default:
            return "float64";
    }
}

std::uint32_t le32(const unsigned char* p) {
    return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// When libsndfile refuses a file, its format chunk may still say why in our terms: a well-formed PCM or float
// description of a width the library does not decode (64-bit integers above all). Only the chunk headers are
// walked; nothing here reads samples.
std::optional<std::string> refused_dtype(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char riff[12];
    if (!in.read(reinterpret_cast<char*>(riff), 12)) return std::nullopt;
    if (std::string_view(reinterpret_cast<char*>(riff), 4) != "RIFF" ||
        std::string_view(reinterpret_cast<char*>(riff) + 8, 4) != "WAVE")
        return std::nullopt;
    for (int guard = 0; guard < 4096; ++guard) {
        unsigned char hdr[8];
        if (!in.read(reinterpret_cast<char*>(hdr), 8)) return std::nullopt;
        const std::uint32_t size = le32(hdr + 4);
        if (std::string_view(reinterpret_cast<char*>(hdr), 4) != "fmt ") {
            in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
            continue;
        }
        if (size < 16 || size > 4096) return std::nullopt;
        unsigned char fmt[4096];
        if (!in.read(reinterpret_cast<char*>(fmt), size)) return std::nullopt;
        std::uint16_t tag = le16(fmt);
        const std::uint16_t channels = le16(fmt + 2);
        const std::uint32_t rate = le32(fmt + 4);
        const std::uint16_t bits = le16(fmt + 14);
        if (channels == 0 || rate == 0 || bits == 0) return std::nullopt;
        if (tag == 0xFFFE) {
            if (size < 40) return std::nullopt;
            tag = le16(fmt + 24);  // first two bytes of the sub-format GUID
        }
        if (tag == 1 && bits > 32) return "int" + std::to_string(bits);
        if (tag == 3 && bits != 32 && bits != 64) return "float" + std::to_string(bits);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// Opens the file for libsndfile, with the reason in our own words when it cannot be read.
SndfileHandle open_wav(const std::string& path, SF_INFO& info) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) throw FileNotFoundError("缺少 WAV 文件: " + path);
    if (auto why = unreadable_file_reason(path))
        throw RuntimeError("无法读取 WAV 文件 " + path + ": " + *why);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw RuntimeError("无法读取 WAV 文件 " + path + ": " + std::strerror(errno));
    SndfileHandle f(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
    if (!f) {
        const std::string why = sf_strerror(nullptr);
        if (auto dtype = refused_dtype(path)) unsupported(*dtype);
        throw RuntimeError("无法读取 WAV 文件 " + path + ": " + why);
    }
    return f;
}

}  // namespace

std::size_t wav_resampled_length(const std::string& path, int target_sr) {
    SF_INFO info{};
    const SndfileHandle f = open_wav(path, info);
    if (info.samplerate < 1 || info.frames < 0) return 0;
    const auto n = static_cast<unsigned long long>(info.frames);
    const int g = std::gcd(info.samplerate, target_sr);
    const unsigned long long up = static_cast<unsigned>(target_sr / g);
    const unsigned long long down = static_cast<unsigned>(info.samplerate / g);
    return static_cast<std::size_t>((n * up + down - 1) / down);
}

WavMono read_wav_mono(const std::string& path) {
    SF_INFO info{};
    SndfileHandle f = open_wav(path, info);
    const int major = info.format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64)
        throw RuntimeError("无法读取 WAV 文件 " + path + ": 不是 RIFF/WAVE 文件");
    if (info.channels < 1 || info.samplerate < 1)
        throw RuntimeError("无法读取 WAV 文件 " + path + ": 声道数或采样率无效");
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    if (auto compressed = compressed_encoding_name(subtype))
        throw RuntimeError("无法读取 WAV 文件 " + path + ": 采样为 " + *compressed +
                           " 压缩编码，不受支持（请存为 16 位 PCM 或 32 位浮点 WAV）");
    if (auto foreign = foreign_encoding_name(subtype)) unsupported(*foreign);

    // Integer data comes back divided by 2^(bits-1) (exact: a power of two), 8-bit data centred on 128 first;
    // floats come back as stored.
    sf_command(f.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);

    WavMono out;
    out.sample_rate = info.samplerate;
    out.channels = info.channels;
    out.dtype = dtype_name(subtype);
    const std::size_t ch = static_cast<std::size_t>(info.channels);
    // About half a megabyte per read whatever the channel count.
    const sf_count_t kBlock = std::max<sf_count_t>(1, 65536 / info.channels);
    std::vector<double> block(static_cast<std::size_t>(kBlock) * ch);
    // The header's frame count may promise more than the file holds; read until the library stops.
    for (;;) {
        const sf_count_t got = sf_readf_double(f.get(), block.data(), kBlock);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i) {
            const double* frame = block.data() + static_cast<std::size_t>(i) * ch;
            if (ch == 1) {
                out.samples.push_back(frame[0]);
            } else {
                double sum = 0.0;
                for (std::size_t c = 0; c < ch; ++c) sum += frame[c];
                out.samples.push_back(sum / static_cast<double>(ch));
            }
        }
        if (got < kBlock) break;
    }
    return out;
}

Waveform load_wav_resampled_mono(const std::string& path, int target_sr) {
    if (target_sr < 1) throw InvalidArgumentError("目标采样率须 ≥ 1，现为 " + std::to_string(target_sr));
    WavMono wav = read_wav_mono(path);
    if (wav.sample_rate == target_sr) return std::move(wav.samples);
    const int g = std::gcd(wav.sample_rate, target_sr);
    // The filter has 20 x up taps; every real rate reduces to a small ratio (44100 -> 32000 is 320/441),
    // while a crafted header could ask for gigabytes of taps.
    constexpr int MAX_RATIO_TERM = 4096;
    if (target_sr / g > MAX_RATIO_TERM || wav.sample_rate / g > MAX_RATIO_TERM)
        throw RuntimeError("Unsupported WAV sample rate: " + std::to_string(wav.sample_rate) + " Hz (" +
                           path + ")");
    return resample_poly(wav.samples, target_sr / g, wav.sample_rate / g);
}

}  // namespace tovak
