/*
 * Converts the helper's float bytes to 16-bit samples and writes them through libsndfile to a
 * ".part" file beside the target, renamed to the final path only after a successful close.
 */
#include "tovak_mac/core/wav_writer.hpp"

#include <sndfile.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#include "tovak_mac/base/errors.hpp"

namespace tovak {

std::int16_t float_to_pcm16(float sample) {
    // NaN would pass both comparisons below unclipped, and casting it to an integer is undefined.
    if (std::isnan(sample)) return 0;
    float clipped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
    float scaled = clipped * 32767.0f;  // single precision on purpose: 0.99999994 must give 32766
    // 0.5 scales to 16383.5 and gives 16383; -0.5 gives -16383; 2.0 is clipped first and gives
    // 32767.
    return static_cast<std::int16_t>(std::trunc(scaled));
}

std::vector<std::int16_t> pcm16_from_f32le_bytes(const std::uint8_t* bytes, std::size_t size) {
    static_assert(std::endian::native == std::endian::little, "the helper's stream is little-endian");
    // 10 bytes give 2 samples; the last 2 bytes are ignored.
    std::size_t count = size / 4;
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        float f;
        // memcpy because the byte pointer need not be aligned for a float.
        std::memcpy(&f, bytes + 4 * i, 4);
        out[i] = float_to_pcm16(f);
    }
    return out;
}

namespace {
struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};
}  // namespace

void write_wav_pcm16_mono(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
                          int sample_rate) {
    std::filesystem::path part = path;
    part += ".part";
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    {
        std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(part.c_str(), SFM_WRITE, &info));
        if (!file) throw RuntimeError("无法写入 " + path.string() + ": " + sf_strerror(nullptr));
        sf_count_t n = static_cast<sf_count_t>(samples.size());
        if (sf_write_short(file.get(), samples.data(), n) != n) {
            // The error text is fetched before reset closes the handle it belongs to.
            std::string why = sf_strerror(file.get());
            file.reset();
            std::error_code ec;
            std::filesystem::remove(part, ec);
            throw RuntimeError("无法写入 " + path.string() + ": " + why);
        }
        // release() stops the deleter from closing a second time, and closing by hand exposes the
        // status.
        if (sf_close(file.release()) != 0) {
            std::error_code ec;
            std::filesystem::remove(part, ec);
            throw RuntimeError("无法写入 " + path.string());
        }
    }
    std::error_code ec;
    std::filesystem::rename(part, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(part, ignored);
        throw RuntimeError("无法写入 " + path.string() + ": " + ec.message());
    }
}

}  // namespace tovak
