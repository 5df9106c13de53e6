/*
 * Checks what the WAV reader returns for good files and how it refuses bad ones. Each test writes
 * a file into a scratch directory, through libsndfile where the format is valid and as raw bytes
 * where the header must lie or stop short, then reads it back with read_wav_mono or
 * load_wav_resampled_mono. Samples are mostly compared exactly, since the scaling is by powers of
 * two. Refusals are judged by exception type and by message text, so rewording an error breaks
 * these tests.
 */
#include "tovak_mac/audio/audio_io.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "tovak_mac/base/errors.hpp"
#include "unit/test_audio_fixtures.hpp"

using namespace tovak;
using namespace tovak::testing;

namespace {

struct ConversionCase {
    const char* name;
    int format;
    std::vector<int> stored;  // left-justified as libsndfile's int interface takes them
    std::vector<double> expected;
    const char* dtype;
};

}  // namespace

TEST(ReadWav, ConvertsEachStoredTypeByItsTable) {
    // Each stored int has its useful bits at the top, and the expected value is what those bits
    // mean at full scale 1. For uint8, 127 << 24 becomes the byte 255, read as (255 - 128) / 128.
    // For int16, 16384 << 16 is stored as 16384 and read as 16384 / 32768 = 0.5. For 24 bits, 1 <<
    // 8 is the smallest step, 256 / 2^31, and the reported type is int32 because the value stays
    // left-justified.
    const ConversionCase cases[] = {
        {"uint8",
         SF_FORMAT_WAV | SF_FORMAT_PCM_U8,
         {INT_MIN, 0, 127 << 24},
         {-1.0, 0.0, 127.0 / 128.0},
         "uint8"},
        {"int16",
         SF_FORMAT_WAV | SF_FORMAT_PCM_16,
         {INT_MIN, 0, 16384 << 16, 32767 << 16},
         {-1.0, 0.0, 0.5, 32767.0 / 32768.0},
         "int16"},
        {"int24 as left-justified int32",
         SF_FORMAT_WAV | SF_FORMAT_PCM_24,
         {INT_MIN, 1 << 8, 0x7fffff << 8},
         {-1.0, 256.0 / 2147483648.0, static_cast<double>(0x7fffff << 8) / 2147483648.0},
         "int32"},
        {"int32",
         SF_FORMAT_WAV | SF_FORMAT_PCM_32,
         {INT_MIN, 1, INT_MAX},
         {-1.0, 1.0 / 2147483648.0, INT_MAX / 2147483648.0},
         "int32"},
        {"extensible int16",
         SF_FORMAT_WAVEX | SF_FORMAT_PCM_16,
         {INT_MIN, 1 << 16},
         {-1.0, 1.0 / 32768.0},
         "int16"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const std::string path = dir.file("a.wav");
        write_wav_int(path, c.format, 1, 8000, c.stored);
        const WavMono w = read_wav_mono(path);
        EXPECT_EQ(w.dtype, c.dtype) << c.name;
        EXPECT_EQ(w.sample_rate, 8000) << c.name;
        EXPECT_EQ(w.samples, c.expected) << c.name;  // exact: every scale is a power of two
    }
}

TEST(ReadWav, FloatsAreTakenAsStoredEvenBeyondFullScale) {
    // -1.5 and 3.0 would show any clamping or rescaling, and 0.1 has no exact binary form, so it
    // shows the stored precision.
    const std::vector<double> values = {0.1, -1.5, 3.0, 1e-9};
    for (int sub : {SF_FORMAT_FLOAT, SF_FORMAT_DOUBLE}) {
        ScratchDir dir;
        const std::string path = dir.file("f.wav");
        write_wav_double(path, SF_FORMAT_WAV | sub, 1, 8000, values);
        const WavMono w = read_wav_mono(path);
        ASSERT_EQ(w.samples.size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            // A float file has already rounded the value, so the expected one takes the same trip
            // through float before the exact comparison.
            const double want =
                sub == SF_FORMAT_FLOAT ? static_cast<double>(static_cast<float>(values[i])) : values[i];
            EXPECT_EQ(w.samples[i], want);
        }
        EXPECT_EQ(w.dtype, sub == SF_FORMAT_FLOAT ? "float32" : "float64");
    }
}

TEST(ReadWav, AveragesChannelsAndSkipsChunksThatCarryNoSamples) {
    ScratchDir dir;
    // Stereo int16, with an odd-sized LIST chunk and a fact chunk before the data.
    const std::vector<std::int16_t> frames = {1000, 3000, -32768, 0, 32767, 32767};
    // The LIST body has seven bytes and is padded to eight. A reader that forgot the pad byte
    // would look for the fact chunk one byte early.
    RawWav()
        .fmt(1, 2, 22050, 16)
        .chunk("LIST", "INFOxyz")
        .chunk("fact", std::string(4, '\0'))
        .chunk("data", RawWav::pcm(frames))
        .save(dir.file("s.wav"));
    const WavMono w = read_wav_mono(dir.file("s.wav"));
    // The channel count is the file's own, although the samples are already mixed down to one.
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.samples, (std::vector<double>{2000.0 / 32768.0, -0.5, 32767.0 / 32768.0}));
}

TEST(LoadWavResampledMono, ResamplesByTheReducedRatioAndLeavesTheTargetRateAlone) {
    ScratchDir dir;
    const auto x = noise(16384, 7);
    write_wav_double(dir.file("48k.wav"), SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 48000, x);
    write_wav_double(dir.file("44k.wav"), SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 44100, x);
    write_wav_double(dir.file("32k.wav"), SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 32000, x);

    const Waveform a = load_wav_resampled_mono(dir.file("48k.wav"), 32000);
    // 32000 / 48000 reduces to 2 / 3, and 16384 * 2 / 3 = 10922.67 is rounded up.
    EXPECT_EQ(a.size(), 10923u);
    EXPECT_EQ(a, resample_poly(x, 2, 3));

    const Waveform b = load_wav_resampled_mono(dir.file("44k.wav"), 32000);
    // 32000 / 44100 reduces to 320 / 441. Adding 440 before the integer division rounds up, giving
    // 11889.
    EXPECT_EQ(b.size(), (16384u * 320 + 440) / 441);
    EXPECT_EQ(b, resample_poly(x, 320, 441));

    // At the target rate the samples must come back bit for bit, with no filtering.
    EXPECT_EQ(load_wav_resampled_mono(dir.file("32k.wav"), 32000), x);
}

TEST(ReadWav, RefusesBrokenFilesWithAClearError) {
    ScratchDir dir;
    const std::vector<std::int16_t> pcm16 = {1, 2, 3, 4};
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;  // part of the error text
    };
    std::string fmt64 = RawWav::fmt_body(1, 1, 8000, 64);
    std::string ext64;  // extensible header whose sub-format is PCM at 64 bits
    {
        ext64 = RawWav::fmt_body(0xFFFE, 1, 8000, 64);
        // The extension's length: 2 bytes of valid bits, 4 of channel mask and 16 of sub-format
        // make 22.
        RawWav::put16(ext64, 22);
        RawWav::put16(ext64, 64);
        RawWav::put32(ext64, 0);
        // The length is given because the literal holds zero bytes, and a string built from the
        // pointer alone would end at the first of them.
        ext64 += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);
    }
    // Twenty bytes hold the 12-byte RIFF header and the format chunk's id and size, but none of
    // its body. The int64 cases have a sound layout and 32 data bytes, enough for four samples, so
    // only the sample type can be the reason for refusal.
    const Case cases[] = {
        {"zero bytes", "", "无法读取 WAV 文件"},
        {"not a wav", "hello, this is text and not audio at all", "无法读取 WAV 文件"},
        {"header cut short", RawWav().fmt(1, 1, 8000, 16).bytes().substr(0, 20), "无法读取 WAV 文件"},
        {"zero channels", RawWav().fmt(1, 0, 8000, 16).chunk("data", RawWav::pcm(pcm16)).bytes(),
         "无法读取 WAV 文件"},
        {"rate zero", RawWav().fmt(1, 1, 0, 16).chunk("data", RawWav::pcm(pcm16)).bytes(),
         "无法读取 WAV 文件"},
        {"int64", RawWav().chunk("fmt ", fmt64).chunk("data", std::string(32, '\1')).bytes(),
         "Unsupported WAV sample dtype: int64"},
        {"extensible int64", RawWav().chunk("fmt ", ext64).chunk("data", std::string(32, '\1')).bytes(),
         "Unsupported WAV sample dtype: int64"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(std::string(c.name) + ".wav");
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before it is read.
        std::ofstream(path, std::ios::binary)
            .write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
        try {
            const WavMono w = read_wav_mono(path);
            ADD_FAILURE() << c.name << ": accepted, " << w.samples.size() << " samples";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // A missing file has an exception type of its own, while a directory is reported like other
    // unreadable input.
    EXPECT_THROW(read_wav_mono(dir.file("missing.wav")), FileNotFoundError);
    EXPECT_THROW(read_wav_mono(dir.path().string()), RuntimeError);
}

// Compressed encodings are refused in the form of the other refusals: the file, then the reason in our words.
TEST(ReadWav, RefusesCompressedEncodingsNamingTheFileAndTheEncoding) {
    struct Case {
        int format;
        const char* encoding;
    };
    const Case cases[] = {
        {SF_FORMAT_WAV | SF_FORMAT_ULAW, "μ-law"},
        {SF_FORMAT_WAV | SF_FORMAT_ALAW, "A-law"},
        {SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, "IMA ADPCM"},
        {SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, "Microsoft ADPCM"},
        {SF_FORMAT_WAV | SF_FORMAT_GSM610, "GSM 6.10"},
    };
    ScratchDir dir;
    // Every encoding gets the same 4096-sample sine at half scale, so the files are real encoded
    // audio and not broken ones.
    const std::vector<double> tone = [] {
        std::vector<double> x(4096);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.5 * std::sin(0.05 * static_cast<double>(i));
        return x;
    }();
    for (const auto& c : cases) {
        const std::string path = dir.file(std::string(c.encoding) + ".wav");
        write_wav_double(path, c.format, 1, 8000, tone);
        // The whole message is compared, path included, not just a part of it as in the test
        // above.
        const std::string expected = "无法读取 WAV 文件 " + path + ": 采样为 " + c.encoding +
                                     " 压缩编码，不受支持（请存为 16 位 PCM 或 32 位浮点 WAV）";
        try {
            read_wav_mono(path);
            ADD_FAILURE() << c.encoding << ": accepted";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.what(), expected);
        }
        // The combat command's loader says the same.
        try {
            load_wav_resampled_mono(path, 32000);
            ADD_FAILURE() << c.encoding << ": accepted";
        } catch (const RuntimeError& e) {
            // The resampling loader has to pass the reader's message on unchanged, without a
            // prefix of its own.
            EXPECT_EQ(e.what(), expected);
        }
    }
}

TEST(ReadWav, ReadsOnlyTheSamplesTheFileHolds) {
    ScratchDir dir;
    const std::vector<std::int16_t> pcm = {100, -200, 300, -400, 500};
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t frames;
    };
    // The file has 44 bytes before the samples and 10 bytes of samples. Cutting 3 leaves 7 bytes
    // of data, which is three whole samples and one odd byte that must not become a fourth.
    const std::string full = RawWav().fmt(1, 1, 8000, 16).chunk("data", RawWav::pcm(pcm)).bytes();
    const Case cases[] = {
        // The data chunk claims 1000 bytes; the file ends after five samples.
        {"data size larger than the file",
         RawWav().fmt(1, 1, 8000, 16).chunk("data", RawWav::pcm(pcm), 1000).bytes(), 5},
        // Cut in the middle of the fourth sample.
        {"truncated inside the data", full.substr(0, full.size() - 3), 3},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file("t.wav");
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(c.bytes.data(), static_cast<std::streamsize>(c.bytes.size()));
        const WavMono w = read_wav_mono(path);
        // Stops here on a wrong count, since the loop below indexes the samples up to the expected
        // number.
        ASSERT_EQ(w.samples.size(), c.frames) << c.name;
        for (std::size_t i = 0; i < c.frames; ++i) EXPECT_EQ(w.samples[i], pcm[i] / 32768.0) << c.name;
    }
}
