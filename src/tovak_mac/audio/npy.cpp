/*
 * Converts between a vector of doubles and the byte image of a NPY 1.0 file, and moves that image
 * to and from disk. Writing builds the whole image in memory and hands it to
 * write_file_atomically. Reading loads the whole file, checks the fixed preamble, lets
 * HeaderParser turn the text header into a map, then holds its three entries against what a
 * one-dimensional vector needs. The payload is copied out after its length agrees with the shape,
 * so the caller gets a complete Waveform or an error naming the origin.
 */
#include "tovak_mac/audio/npy.hpp"

#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/util/atomic_file.hpp"

namespace tovak {

namespace fs = std::filesystem;

// Encoding and decoding copy raw memory with no byte swapping, so host order must already match
// the '<f8' written in the header.
static_assert(std::endian::native == std::endian::little,
              "the cache is written as the machine stores doubles");
static_assert(sizeof(double) == 8);

namespace {

constexpr char kMagic[] = "\x93NUMPY";
constexpr std::size_t kMagicLen = 6;

[[noreturn]] void bad(const std::string& origin, const std::string& why) {
    throw RuntimeError("NPY 缓存无效: " + origin + ": " + why);
}

// A small reader for the dictionary literal of a version-1.0 header: string keys, and values that are a
// string, True/False or a tuple of non-negative integers. That is all the format allows for these keys.
class HeaderParser {
  public:
    // Keeps a view of the header and a reference to origin, so both must outlive the parser. The
    // returned Values own their text and dims, which lets the map outlive the temporary parser in
    // decode_npy_f64.
    HeaderParser(std::string_view text, const std::string& origin) : s_(text), origin_(origin) {}

    struct Value {
        enum Kind { Text, Bool, Tuple } kind;
        std::string text;
        bool flag = false;
        std::vector<unsigned long long> dims;
    };

    // A comma after the last pair is accepted, because the loop tests for '}' again after skipping
    // it. Trailing whitespace is skipped too, which lets through the blanks and newline that
    // encode_npy_f64 appends; other text after the dictionary is an error.
    std::map<std::string, Value> parse_dict() {
        std::map<std::string, Value> out;
        skip_ws();
        expect('{');
        skip_ws();
        while (peek() != '}') {
            std::string key = parse_string();
            skip_ws();
            expect(':');
            skip_ws();
            Value v = parse_value();
            // emplace keeps the existing entry and reports false, so a repeated key is refused
            // instead of one value silently winning.
            if (!out.emplace(key, std::move(v)).second) fail("键重复: " + key);
            skip_ws();
            if (peek() == ',') {
                ++pos_;
                skip_ws();
            } else if (peek() != '}') {
                fail("缺少 ',' 或 '}'");
            }
        }
        ++pos_;
        skip_ws();
        if (pos_ != s_.size()) fail("字典后有多余内容");
        return out;
    }

  private:
    // Throws at the end of the text, so s_[pos_] can be read directly after a successful peek, and
    // loops waiting for a closing character stop on truncated input.
    char peek() const {
        if (pos_ >= s_.size()) fail("头部意外结束");
        return s_[pos_];
    }
    void expect(char c) {
        if (peek() != c) fail(std::string("缺少 '") + c + "'");
        ++pos_;
    }
    void skip_ws() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    std::string parse_string() {
        const char q = peek();
        if (q != '\'' && q != '"') fail("键须为字符串");
        ++pos_;
        std::string out;
        while (peek() != q) {
            if (s_[pos_] == '\\') fail("不支持转义字符");
            out += s_[pos_++];
        }
        ++pos_;
        return out;
    }
    Value parse_value() {
        Value v{Value::Text, {}, false, {}};
        const char c = peek();
        if (c == '\'' || c == '"') {
            v.text = parse_string();
        } else if (s_.substr(pos_, 4) == "True") {
            v.kind = Value::Bool;
            v.flag = true;
            pos_ += 4;
        } else if (s_.substr(pos_, 5) == "False") {
            v.kind = Value::Bool;
            pos_ += 5;
        } else if (c == '(') {
            v.kind = Value::Tuple;
            ++pos_;
            skip_ws();
            // Records whether a comma followed the last element: "(5,)" leaves it true, "(5)"
            // leaves it false and is refused below. "()" and "(2, 3)" pass here and fail the
            // dimension check in decode_npy_f64.
            bool saw_comma = false;
            while (peek() != ')') {
                v.dims.push_back(parse_uint());
                skip_ws();
                saw_comma = false;
                if (peek() == ',') {
                    ++pos_;
                    saw_comma = true;
                    skip_ws();
                } else if (peek() != ')') {
                    fail("形状元组格式错误");
                }
            }
            // Python spells a one-element tuple "(n,)"; "(n)" is just a number.
            if (v.dims.size() == 1 && !saw_comma) fail("形状须为元组");
            ++pos_;
        } else {
            fail("无法识别的值");
        }
        return v;
    }
    unsigned long long parse_uint() {
        if (!std::isdigit(static_cast<unsigned char>(peek()))) fail("形状须为非负整数");
        unsigned long long n = 0;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
            const unsigned d = static_cast<unsigned>(s_[pos_] - '0');
            // Tested before multiplying, so n * 10 + d cannot wrap. With 64 bits, n =
            // 1844674407370955161 accepts d = 5, which gives the maximum 18446744073709551615, and
            // refuses d = 6.
            if (n > (~0ULL - d) / 10) fail("形状数值过大");
            n = n * 10 + d;
            ++pos_;
        }
        return n;
    }
    [[noreturn]] void fail(const std::string& why) const { bad(origin_, "头部 " + why); }

    std::string_view s_;
    const std::string& origin_;
    std::size_t pos_ = 0;
};

// The comma after n is required: parse_value refuses a one-element shape without it.
std::string header_dict(std::size_t n) {
    return "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(n) + ",), }";
}

}  // namespace

std::string encode_npy_f64(std::span<const double> data) {
    std::string header = header_dict(data.size());
    // Pad with blanks so that the preamble, newline included, fills a multiple of 64 bytes.
    const std::size_t unpadded = kMagicLen + 4 + header.size() + 1;
    // For n = 3 the dictionary has 57 characters, so unpadded is 68, 60 blanks are added and the
    // preamble is 128 bytes. The outer % 64 adds nothing when the size is already a multiple.
    header.append((64 - unpadded % 64) % 64, ' ');
    header += '\n';
    std::string out;
    out.reserve(kMagicLen + 4 + header.size() + data.size() * 8);
    out.append(kMagic, kMagicLen);
    out += '\x01';
    // Appended as a char, since a string literal holding just a zero byte would append nothing.
    out += '\x00';
    // The length field covers the dictionary, blanks and newline but not the 10 bytes before them,
    // low byte first. For n = 3 it is 118.
    out += static_cast<char>(header.size() & 0xff);
    out += static_cast<char>((header.size() >> 8) & 0xff);
    out += header;
    const auto* raw = reinterpret_cast<const char*>(data.data());
    out.append(raw, data.size() * sizeof(double));
    return out;
}

Waveform decode_npy_f64(std::string_view bytes, const std::string& origin) {
    if (bytes.size() < kMagicLen + 4) bad(origin, "文件过短（" + std::to_string(bytes.size()) + " 字节）");
    if (bytes.substr(0, kMagicLen) != std::string_view(kMagic, kMagicLen)) bad(origin, "不是 NPY 文件");
    const auto major = static_cast<unsigned char>(bytes[6]);
    const auto minor = static_cast<unsigned char>(bytes[7]);
    if (major != 1 || minor != 0)
        bad(origin, "不支持的版本 " + std::to_string(major) + "." + std::to_string(minor) + "（只读 1.0）");
    // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
    // otherwise sign-extend and corrupt the length.
    const std::size_t hlen = static_cast<unsigned char>(bytes[8]) |
                             (static_cast<std::size_t>(static_cast<unsigned char>(bytes[9])) << 8);
    if (bytes.size() < 10 + hlen) bad(origin, "头部被截断");
    const std::string_view header = bytes.substr(10, hlen);
    for (char c : header)
        if (static_cast<unsigned char>(c) >= 0x80) bad(origin, "头部不是 ASCII");

    const auto dict = HeaderParser(header, origin).parse_dict();
    // Keys are unique after parsing, so a size of 3 plus these three lookups rules out extra keys
    // as well as missing ones.
    if (dict.size() != 3 || !dict.contains("descr") || !dict.contains("fortran_order") ||
        !dict.contains("shape"))
        bad(origin, "头部须恰好含 descr、fortran_order、shape 三个键");
    const auto& descr = dict.at("descr");
    if (descr.kind != HeaderParser::Value::Text || descr.text != "<f8")
        bad(origin,
            "元素类型须为 '<f8'，现为 " +
                (descr.kind == HeaderParser::Value::Text ? "'" + descr.text + "'" : std::string("非字符串")));
    if (dict.at("fortran_order").kind != HeaderParser::Value::Bool)
        bad(origin, "fortran_order 须为 True 或 False");
    const auto& shape = dict.at("shape");
    if (shape.kind != HeaderParser::Value::Tuple || shape.dims.size() != 1)
        bad(origin, "形状须为一维 (N,)，现有 " + std::to_string(shape.dims.size()) + " 维");
    // A one-dimensional array has the same layout in either order, so fortran_order does not matter.

    const std::size_t n = shape.dims[0];
    const std::string_view payload = bytes.substr(10 + hlen);
    // Dividing the payload size avoids the overflow n * 8 could have with a huge shape. It also
    // runs before the allocation below, so a false n cannot request more memory than the file's
    // own data justifies.
    if (payload.size() % 8 != 0 || payload.size() / 8 != n)
        bad(origin,
            "数据长度 " + std::to_string(payload.size()) + " 字节与形状 (" + std::to_string(n) + ",) 不符");
    Waveform out(n);
    if (n) std::memcpy(out.data(), payload.data(), n * 8);
    return out;
}

void write_npy_f64(const fs::path& path, std::span<const double> data) {
    write_file_atomically(path, encode_npy_f64(data));
}

Waveform read_npy_f64(const fs::path& path) {
    std::error_code ec;
    // With the error_code overload, a failed status query returns false instead of throwing a
    // filesystem error, so it is reported as a missing file too.
    if (!fs::exists(path, ec)) throw FileNotFoundError("缺少缓存文件: " + path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RuntimeError("无法读取缓存文件: " + path.string() + "（" + std::strerror(errno) + "）");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw RuntimeError("无法读取缓存文件: " + path.string());
    return decode_npy_f64(bytes, path.string());
}

}  // namespace tovak
