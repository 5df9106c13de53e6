/*
 * Gives the audio tests temporary directories, WAV files and repeatable noise. A test makes a
 * ScratchDir, takes a path from file(), and fills it through a write_wav function, where
 * libsndfile lays out the header, or through RawWav. RawWav collects its chunks in one string in
 * the order of the calls, and bytes() puts the RIFF header in front only when asked, so the format
 * chunk has to be added before the data chunk.
 */
#pragma once
// Small WAV and scratch-directory fixtures for the audio tests: well-formed files through libsndfile,
// hand-made byte images for the malformed ones.
#include <sndfile.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovak::testing {

namespace fs = std::filesystem;

// A fresh directory under the system temp dir, removed with everything in it at scope end.
class ScratchDir {
  public:
    ScratchDir() {
        // One counter serves the whole process, and the process id keeps test programs running
        // side by side apart.
        static int counter = 0;
        path_ = fs::temp_directory_path() /
                ("tovak-audio-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        // Process ids are reused, so a directory of this name may be left from a run that died.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        // A test may have taken away write permission, without which the entries could not be
        // removed. The error_code forms keep the destructor from throwing.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

// Frames interleaved; ints are left-justified 32-bit values as libsndfile's int interface expects them.
inline void write_wav_int(const std::string& path, int format, int channels, int rate,
                          const std::vector<int>& interleaved) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error(std::string("fixture: ") + sf_strerror(nullptr));
    // The count is in frames, not values: six values in two channels are three frames.
    sf_writef_int(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
    sf_close(f);
}

inline void write_wav_double(const std::string& path, int format, int channels, int rate,
                             const std::vector<double>& interleaved) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error(std::string("fixture: ") + sf_strerror(nullptr));
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    sf_writef_double(f, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
    sf_close(f);
}

// The same arguments give the same values within a build, so a test can make a signal twice and
// compare.
inline std::vector<double> noise(std::size_t n, unsigned seed, double amplitude = 0.5) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-amplitude, amplitude);
    std::vector<double> x(n);
    for (double& v : x) v = d(rng);
    return x;
}

// Byte image of a RIFF/WAVE file, chunk by chunk, for headers libsndfile would never write.
class RawWav {
  public:
    // A negative size means the body's real one; anything else, zero included, is written as
    // claimed while the body stays whole.
    RawWav& chunk(const std::string& id, const std::string& body, std::int64_t declared = -1) {
        body_ += id;
        put32(body_,
              static_cast<std::uint32_t>(declared < 0 ? static_cast<std::int64_t>(body.size()) : declared));
        body_ += body;
        // Chunks start at even offsets. The pad byte is not part of the stated size: a 7-byte body
        // says 7 and takes 8.
        if (body.size() % 2) body_ += '\0';
        return *this;
    }
    // A plain 16-byte format chunk.
    RawWav& fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
        return chunk("fmt ", fmt_body(tag, channels, rate, bits));
    }
    static std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                                std::uint16_t bits) {
        std::string b;
        // Bytes per frame, with bits rounded up to whole bytes: stereo at 16 bits gives 2 * 2 = 4.
        const std::uint16_t align = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
        put16(b, tag);
        put16(b, channels);
        put32(b, rate);
        put32(b, rate * align);
        put16(b, align);
        put16(b, bits);
        return b;
    }
    std::string bytes() const {
        std::string out = "RIFF";
        // The RIFF size leaves out its own first eight bytes, and follows the bytes held rather
        // than any size a chunk claims.
        put32(out, static_cast<std::uint32_t>(4 + body_.size()));
        return out + "WAVE" + body_;
    }
    void save(const std::string& path, std::size_t keep = std::string::npos) const {
        const std::string b = bytes();
        std::ofstream(path, std::ios::binary)
            .write(b.data(), static_cast<std::streamsize>(std::min(keep, b.size())));
    }

    static void put16(std::string& s, std::uint16_t v) {
        s += static_cast<char>(v & 0xff);
        s += static_cast<char>(v >> 8);
    }
    static void put32(std::string& s, std::uint32_t v) {
        // Low byte first, whatever the machine's own order.
        for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
    }
    template <class T>
    static std::string pcm(const std::vector<T>& values) {
        // Copies memory as it lies, which is WAV's byte order on a little-endian machine.
        std::string s(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
        return s;
    }

  private:
    std::string body_;
};

}  // namespace tovak::testing
