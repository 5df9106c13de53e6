/*
 * Checks how vectors of doubles are turned into NPY bytes and back, in memory and through files.
 * Round trips pin the layout down to exact sizes, while images assembled by hand give the decoder
 * headers of many shapes, valid and broken. A rejected image must raise an error that names both
 * the source and the reason. The last test covers failures that come from the file system.
 */
#include "tovak_mac/audio/npy.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "tovak_mac/base/errors.hpp"
#include "unit/test_audio_fixtures.hpp"

using namespace tovak;
using tovak::testing::ScratchDir;

namespace {

// A version-1.0 file image with the given header text (no padding added) and payload.
std::string image(const std::string& header, const std::vector<double>& data, int major = 1, int minor = 0) {
    // The hex escape ends at N, which is not a hex digit, so the literal gives the six magic
    // bytes.
    std::string out = "\x93NUMPY";
    out += static_cast<char>(major);
    out += static_cast<char>(minor);
    // The length goes in as two bytes, low byte first: a header of 57 characters gives 0x39, 0x00.
    out += static_cast<char>(header.size() & 0xff);
    out += static_cast<char>(header.size() >> 8);
    out += header;
    out.append(reinterpret_cast<const char*>(data.data()), data.size() * 8);
    return out;
}

}  // namespace

TEST(Npy, WritesTheStandardLayoutAndReadsItBack) {
    const auto data = tovak::testing::noise(10923, 11);
    const std::string bytes = encode_npy_f64(data);
    // 10923 doubles take 87384 bytes, and the 128 bytes in front of them make 87512.
    EXPECT_EQ(bytes.size(), 87512u);
    // The explicit length 8 keeps the final zero byte, at which a plain C string would end.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    // Each byte passes through unsigned char because a plain char may be signed, and a value from
    // 0x80 up would then turn negative before the shift.
    const std::size_t hlen =
        static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
    EXPECT_EQ(10 + hlen, 128u);
    EXPECT_EQ(bytes.substr(10, 61), "{'descr': '<f8', 'fortran_order': False, 'shape': (10923,), }");
    EXPECT_EQ(bytes[127], '\n');
    EXPECT_EQ(decode_npy_f64(bytes), data);

    // The length of the shape text varies with n, so the header must be padded to fit: whatever
    // precedes the payload stays a multiple of 64 bytes, also for an empty vector.
    for (std::size_t n : {0u, 1u, 5u}) {
        const std::vector<double> v(n, -0.125);
        const std::string b = encode_npy_f64(v);
        EXPECT_EQ((b.size() - 8 * n) % 64, 0u);
        EXPECT_EQ(decode_npy_f64(b), v);
    }

    ScratchDir dir;
    const auto path = dir.path() / "x.npy";
    write_npy_f64(path, data);
    EXPECT_EQ(std::filesystem::file_size(path), 87512u);
    EXPECT_EQ(read_npy_f64(path), data);
    write_npy_f64(path, std::vector<double>{1.0, 2.0});  // replaces
    EXPECT_EQ(read_npy_f64(path), (std::vector<double>{1.0, 2.0}));
    // The empty braces make the end iterator, so this counts the directory's entries after two
    // writes.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

// Key order, quotes, spacing and the final newline are free. True for fortran_order passes too,
// since one dimension is laid out the same in either order.
TEST(Npy, AcceptsAnyValidVersionOneHeader) {
    const std::vector<double> v = {1.5, -2.0, 3.25};
    const char* headers[] = {
        "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }",
        "{'shape': (3,), 'fortran_order': False, 'descr': '<f8'}\n",
        "{\"descr\": \"<f8\", \"fortran_order\": True, \"shape\": (3, )}          \n",
        "{ 'descr' : '<f8' ,'fortran_order':False,'shape':( 3 , ) }",
    };
    for (const char* h : headers) EXPECT_EQ(decode_npy_f64(image(h, v)), v) << h;
}

TEST(Npy, RejectsEverythingElseWithAClearError) {
    const std::vector<double> v = {1.5, -2.0, 3.25};
    const std::string good = "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }";
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    };
    std::string bad_magic = image(good, v);
    bad_magic[1] = 'X';
    // The image has 10 + 57 + 24 = 91 bytes. Cutting at 30 therefore ends inside the header, and
    // dropping 5 leaves 19 data bytes. The row with eight extra bytes adds exactly one whole
    // double, so a check for divisibility by eight would not notice it.
    const std::string full = image(good, v);
    const Case cases[] = {
        {"empty", "", "文件过短"},
        {"bad magic", bad_magic, "不是 NPY 文件"},
        {"version 2.0", image(good, v, 2, 0), "不支持的版本 2.0"},
        {"version 1.1", image(good, v, 1, 1), "不支持的版本 1.1"},
        {"header cut", full.substr(0, 30), "头部被截断"},
        {"data cut", full.substr(0, full.size() - 5), "数据长度"},
        {"data longer", full + "12345678", "数据长度"},
        {"float32", image("{'descr': '<f4', 'fortran_order': False, 'shape': (6,), }", v), "'<f4'"},
        {"big-endian", image("{'descr': '>f8', 'fortran_order': False, 'shape': (3,), }", v), "'>f8'"},
        {"int64", image("{'descr': '<i8', 'fortran_order': False, 'shape': (3,), }", v), "'<i8'"},
        {"two dimensions", image("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 3), }", v), "一维"},
        {"scalar", image("{'descr': '<f8', 'fortran_order': False, 'shape': (), }", v), "一维"},
        {"not a tuple", image("{'descr': '<f8', 'fortran_order': False, 'shape': (3), }", v), "元组"},
        {"missing key", image("{'descr': '<f8', 'shape': (3,), }", v), "三个键"},
        {"extra key", image("{'descr': '<f8', 'fortran_order': False, 'shape': (3,), 'x': 'y'}", v),
         "三个键"},
        {"garbage header", image("this is not a dictionary", v), "头部"},
        {"unterminated", image("{'descr': '<f8', 'fortran_order': False, 'shape': (3,", v), "头部"},
        {"negative dimension", image("{'descr': '<f8', 'fortran_order': False, 'shape': (-3,), }", v),
         "非负整数"},
        {"huge dimension",
         image("{'descr': '<f8', 'fortran_order': False, 'shape': (99999999999999999999999,), }", v), "过大"},
    };
    for (const auto& c : cases) {
        try {
            const auto got = decode_npy_f64(c.bytes, "cache.npy");
            // Records the failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << c.name << ": accepted " << got.size() << " values";
        } catch (const RuntimeError& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("cache.npy"), std::string::npos) << c.name << ": " << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << c.name << ": " << what;
        }
    }
}

TEST(Npy, FileErrors) {
    ScratchDir dir;
    EXPECT_THROW(read_npy_f64(dir.path() / "missing.npy"), FileNotFoundError);
    std::ofstream(dir.file("plain")) << "x";
    // A directory that cannot exist (its parent is a file) cannot take the cache, even for root.
    EXPECT_THROW(write_npy_f64(dir.path() / "plain" / "x.npy", std::vector<double>{1.0}), RuntimeError);
    // A directory already holds the target name, so the file cannot take its place and the write
    // has to report that.
    std::filesystem::create_directory(dir.path() / "occupied.npy");
    EXPECT_THROW(write_npy_f64(dir.path() / "occupied.npy", std::vector<double>{1.0}), RuntimeError);
}
