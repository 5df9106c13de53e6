#pragma once
// The text forms every message shares: Python-style float repr and quoted text, score percents, fixed
// decimals.
#include <string>
#include <string_view>
#include <vector>

namespace tovak {

// Shortest round-trip form with at least one decimal: 0.13 -> "0.13", 1.0 -> "1.0", 1e16 -> "1e+16".
std::string format_float(double value);

// Fixed number of decimals, correctly rounded on the exact binary value: format_fixed(0.4, 3) -> "0.400".
std::string format_fixed(double value, int decimals);

// "True" / "False".
inline const char* format_bool(bool value) {
    return value ? "True" : "False";
}

// Quoted form of a text: 'Korvel', "it's", with escapes; printable non-ASCII kept as it is.
std::string quote(std::string_view text);

// "['a', 'b']".
std::string quote_list(const std::vector<std::string>& texts);

// Template scores show as floor(score * 100): 0.57 -> 56, -0.004 -> -1.
long long score_percent(double score);

// Bytes read as UTF-8 with U+FFFD for every invalid sequence.
std::string utf8_replace_invalid(std::string_view bytes);

// Remove leading and trailing white space in the Unicode sense.
std::string strip_unicode(std::string_view text);

}  // namespace tovak
