// The recordings' file: the sample conversion and the canonical 16-bit mono WAV.
#include "tovak_mac/audio/wav_writer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "support/process.hpp"
#include "tovak_mac/base/errors.hpp"

using namespace tovak;
using tovak::testing::TempDir;
namespace fs = std::filesystem;

TEST(WavWriter, SampleConversionClipsScalesInSinglePrecisionAndTruncates) {
    struct Case {
        float in;
        std::int16_t out;
    };
    const std::vector<Case> cases = {
        {1.5f, 32767},
        {-2.0f, -32767},
        {0.5f, 16383},
        {-0.5f, -16383},
        {0.99999994f, 32766},
        {1.0f, 32767},
        {-1.0f, -32767},
        {0.0f, 0},
        {-0.00001f, 0},
        {3.0e-5f, 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {-std::numeric_limits<float>::infinity(), -32767},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(float_to_pcm16(c.in), c.out) << c.in;
}

TEST(WavWriter, TrailingPartialSampleIsDroppedAndTheHeaderIsCanonical) {
    const float samples[] = {1.5f, -0.5f};
    std::vector<std::uint8_t> bytes(10, 0xAB);  // two whole samples and two stray bytes
    std::memcpy(bytes.data(), samples, 8);
    auto pcm = pcm16_from_f32le_bytes(bytes.data(), bytes.size());
    ASSERT_EQ(pcm, (std::vector<std::int16_t>{32767, -16383}));

    TempDir dir;
    fs::path out = dir.path / "x.wav";
    write_wav_pcm16_mono(out, pcm, 48000);
    std::ifstream f(out, std::ios::binary);
    std::vector<unsigned char> file((std::istreambuf_iterator<char>(f)), {});
    const std::vector<unsigned char> expected = {
        'R',  'I',  'F',  'F', 40, 0, 0, 0, 'W',  'A',  'V',  'E',
        'f',  'm',  't',  ' ', 16, 0, 0, 0, 1,    0,    1,    0,  // PCM, mono
        0x80, 0xBB, 0,    0,                                      // 48000 Hz
        0x00, 0x77, 0x01, 0,                                      // 96000 bytes per second
        2,    0,    16,   0,                                      // block alignment 2, 16 bits
        'd',  'a',  't',  'a', 4,  0, 0, 0, 0xFF, 0x7F, 0x01, 0xC0,
    };
    EXPECT_EQ(file, expected);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 1);  // no temporary left beside it
}

TEST(WavWriter, UnwritableDirectoryIsARuntimeErrorAndLeavesNothing) {
    EXPECT_THROW(write_wav_pcm16_mono("/nonexistent-dir/x.wav", {1, 2}, 48000), RuntimeError);
}
