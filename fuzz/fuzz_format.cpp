// The text forms every message shares, over arbitrary bytes: UTF-8 repair, Unicode strip and quoting.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "tovak_mac/util/format.hpp"

namespace {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    // Walks one sequence at a time: the lead byte gives n, the number of continuation bytes, and
    // min, the smallest code point that length may carry. A stray continuation byte or a lead of
    // F8 and up fits no branch and fails.
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        unsigned cp = 0, min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails: E2 82 alone has n = 2 and size 2, so 0
        // + 2 >= 2.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // min catches overlong forms: C0 AF decodes to 0x2F, below 0x80.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw = tovak::fuzz::as_text(data, size);
    const std::string text = tovak::utf8_replace_invalid(raw);
    if (!valid_utf8(text)) std::abort();
    // Input that was valid to begin with must come back untouched, and a second repair of the
    // result must change nothing.
    if (valid_utf8(raw) && text != raw) std::abort();
    if (tovak::utf8_replace_invalid(text) != text) std::abort();

    const std::string stripped = tovak::strip_unicode(text);
    if (!valid_utf8(stripped) || stripped.size() > text.size()) std::abort();
    if (tovak::strip_unicode(stripped) != stripped) std::abort();

    const std::string quoted = tovak::quote(text);
    if (quoted.size() < 2 || quoted.front() != quoted.back() || !valid_utf8(quoted)) std::abort();
    tovak::quote(raw);  // callers may hand over bytes never repaired
    tovak::quote_list({text, stripped});
    return 0;
}
