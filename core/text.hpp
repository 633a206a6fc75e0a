// Text helpers shared by every unit: Unicode white space, UTF-8 checks and the quoted form
// of a name used in messages and reprs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvante {

// The Unicode White_Space set: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Trimming and splitting work on code points; a byte that is not part of well-formed UTF-8
// counts as one character that is not white space.
std::string_view trim_trailing_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);
std::string_view trim_trailing_nuls(std::string_view text);
// Pieces of text separated by runs of white space; white space at either end gives no piece.
std::vector<std::string_view> split_white_space(std::string_view text);

// An optional "+", then one or more ASCII digits and nothing else (no white space), with a
// value of at most max.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// The name between double quotation marks, with \" \\ \t \r \n \0 escapes and every other
// non-printable character as \u{hex} (lower-case digits, no leading zeros).
std::string quoted_name(std::string_view name);

}  // namespace korvante
