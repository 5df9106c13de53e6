/*
 * Lays out numbers and text in the forms Python prints. format_float takes the shortest digits
 * from to_chars and places the decimal point itself. quote and strip_unicode first pass their
 * input through utf8_replace_invalid, so the decoding that follows meets only well-formed UTF-8
 * and can ignore the result of decode_utf8. Nothing here keeps state between calls.
 */
#include "tovak_mac/util/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tovak {

std::string format_float(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Shortest digits in scientific form, then laid out as Python's repr does: positional for
    // exponents -4 <= e < 16, scientific otherwise.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    auto epos = sci.find('e');
    std::string digits = sci.substr(0, epos);
    // atoi takes the sign and the leading zero of the exponent: 0.13 arrives as "1.3e-01" and
    // gives exp10 = -1, with digits "13" once the point is dropped.
    int exp10 = std::atoi(sci.c_str() + epos + 1);
    if (auto dot = digits.find('.'); dot != std::string::npos) digits.erase(dot, 1);
    std::string out = negative ? "-" : "";
    int decpt = exp10 + 1;  // value = 0.DIGITS x 10^decpt
    // decpt is the exponent plus one, so -3 to 16 here means exponents -4 to 15. 0.0001 has decpt
    // -3 and stays positional; 0.00001 has -4 and becomes 1e-05.
    if (decpt > -4 && decpt <= 16) {
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
        if (decpt <= 0) {
            // 0.013 has digits "13" and decpt -1: "0." + "0" + "13".
            out.append("0.").append(-decpt, '0').append(digits);
        } else if (decpt >= static_cast<int>(digits.size())) {
            // 1500 has digits "15" and decpt 4: "15" + "00" + ".0". The ".0" keeps whole numbers
            // recognisable as floats.
            out.append(digits).append(decpt - digits.size(), '0').append(".0");
        } else {
            // 12.5 has digits "125" and decpt 2, so the point goes after the second digit.
            out.append(digits, 0, decpt).append(".").append(digits, decpt);
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) out.append(".").append(digits, 1);
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
        out += e;
    }
    return out;
}

std::string format_fixed(double value, int decimals) {
    // The largest double has 309 integer digits, which leaves about 200 bytes for sign, point and
    // decimals; snprintf cuts a longer text instead of overrunning the buffer.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

namespace {

// Decodes one UTF-8 code point at text[i]; returns false (and length 1) for an invalid sequence.
// Every path sets cp: an invalid sequence reads as U+FFFD, the character that replaces it.
bool decode_utf8(std::string_view text, size_t i, char32_t& cp, size_t& len) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = b(i);
    // Stays 1 on every failure, so the caller steps over one byte and tries again at the next: E2
    // 82 41 reads as two U+FFFD and then "A".
    len = 1;
    if (c < 0x80) {
        cp = c;
        return true;
    }
    cp = 0xFFFD;
    size_t n;
    char32_t v, min;
    if ((c & 0xE0) == 0xC0) {
        n = 2, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, v = c & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if (i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return false;
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms (C0 80 gives v = 0, below its min of 0x80), values past the end of
    // Unicode, and surrogates.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    cp = v;
    len = n;
    return true;
}

// Encodes without checking: a surrogate would come out as malformed bytes. quote passes only code
// points that decode_utf8 accepted.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Python's str.isprintable for the code points that occur in window titles and paths: controls,
// format characters, separators other than the space, surrogates and non-characters are not printable.
bool is_printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) return false;
    if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return false;
    // The mask matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
    if ((cp >= 0xFFF9 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE) return false;
    if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
    if (cp >= 0xF0000) return false;
    return true;
}

// Includes the separators 0x1C to 0x1F, which Python also strips; the zero width space U+200B is
// left out.
bool is_unicode_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string utf8_replace_invalid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp;
        size_t len;
        if (decode_utf8(bytes, i, cp, len)) {
            out.append(bytes.substr(i, len));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += len;
    }
    return out;
}

std::string strip_unicode(std::string_view text) {
    std::string s = utf8_replace_invalid(text);
    size_t begin = 0, end = s.size();
    while (begin < end) {
        char32_t cp;
        size_t len;
        decode_utf8(s, begin, cp, len);
        if (!is_unicode_space(cp)) break;
        begin += len;
    }
    // Text of nothing but white space has begin == end by now, so this loop is skipped and the
    // result is empty.
    while (end > begin) {
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        size_t len;
        // start has moved back over the continuation bytes to a lead byte: for a trailing U+3000
        // (E3 80 80) it is end - 3, and the whole character is dropped at once.
        decode_utf8(s, start, cp, len);
        if (!is_unicode_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string quote(std::string_view raw) {
    std::string text = utf8_replace_invalid(raw);
    bool has_single = text.find('\'') != std::string::npos;
    bool has_double = text.find('"') != std::string::npos;
    // Double quotes serve only when the text has a single quote and no double one. With both, the
    // single quotes inside are escaped: it's "x" becomes 'it\'s "x"'.
    char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t len;
        decode_utf8(text, i, cp, len);
        if (cp == static_cast<char32_t>(q) || cp == '\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (!is_printable(cp) && cp != ' ') {
            char buf[16];
            if (cp <= 0xFF) {
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
            } else if (cp <= 0xFFFF) {
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            } else {
                std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
            }
            out += buf;
        } else {
            append_utf8(out, cp);
        }
        i += len;
    }
    out += q;
    return out;
}

std::string quote_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += quote(texts[i]);
    }
    return out + "]";
}

long long score_percent(double score) {
    // 0.57 * 100.0 comes out just below 57, hence 56. floor, unlike the cast's rounding toward
    // zero, takes small negative scores to -1.
    return static_cast<long long>(std::floor(score * 100.0));
}

}  // namespace tovak
