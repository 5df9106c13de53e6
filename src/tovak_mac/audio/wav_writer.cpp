/*
 * Turns float samples into 16-bit PCM and stores them as a mono WAV. Raw little-endian bytes pass
 * through pcm16_from_f32le_bytes, which applies float_to_pcm16 to each sample; the result can then
 * go to write_wav_pcm16_mono, which has libsndfile write to the descriptor supplied by
 * write_file_atomically.
 */
#include "tovak_mac/audio/wav_writer.hpp"

#include <sndfile.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/util/atomic_file.hpp"

namespace tovak {

std::int16_t float_to_pcm16(float sample) {
    // NaN fails both comparisons below and would reach the integer cast, which is undefined for
    // it. Infinities are clipped to full scale.
    if (std::isnan(sample)) return 0;
    float clipped = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
    float scaled = clipped * 32767.0f;  // single precision on purpose: 0.99999994 must give 32766
    // Truncation goes toward zero, so 0.5 gives 16383 and -0.5 gives -16383; -1.0 gives -32767,
    // and -32768 is not produced.
    return static_cast<std::int16_t>(std::trunc(scaled));
}

std::vector<std::int16_t> pcm16_from_f32le_bytes(const std::uint8_t* bytes, std::size_t size) {
    static_assert(std::endian::native == std::endian::little, "the helper's stream is little-endian");
    // One to three trailing bytes are dropped: 10 bytes give 2 samples.
    std::size_t count = size / 4;
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        float f;
        // memcpy because the byte pointer need not be aligned for float.
        std::memcpy(&f, bytes + 4 * i, 4);
        out[i] = float_to_pcm16(f);
    }
    return out;
}

void write_wav_pcm16_mono(const std::filesystem::path& path, const std::vector<std::int16_t>& samples,
                          int sample_rate) {
    write_file_atomically(path, [&](int fd) {
        SF_INFO info{};
        info.samplerate = sample_rate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        // libsndfile leaves the descriptor to us; it seeks back at the end to fill in the header's sizes.
        SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
        if (!file) throw RuntimeError("无法写入 " + path.string() + ": " + sf_strerror(nullptr));
        const auto n = static_cast<sf_count_t>(samples.size());
        const bool written = sf_write_short(file, samples.data(), n) == n;
        // The message is fetched before sf_close, which frees the handle. Closing comes before
        // either throw, and a write error takes precedence over a close error.
        const std::string why = written ? std::string() : sf_strerror(file);
        if (sf_close(file) != 0 && written) throw RuntimeError("无法写入 " + path.string());
        if (!written) throw RuntimeError("无法写入 " + path.string() + ": " + why);
    });
}

}  // namespace tovak
