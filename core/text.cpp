#include "text.hpp"

#include <cstdio>
#include <cstring>

namespace korvante {
namespace {

// Stands for a byte that does not begin a well-formed sequence; it is not white space.
constexpr char32_t kNotACodePoint = 0xFFFFFFFF;

// Length of the well-formed UTF-8 sequence that starts at text[i], or 0 if there is none:
// no overlong forms, no surrogates, nothing above U+10FFFF, nothing cut off by the end.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = b(i);
  if (lead < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Decodes the code point that starts at text[i] and advances i past it. A byte that begins no
// well-formed sequence is taken alone as kNotACodePoint, so no text is read past its end.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(text[k]) & 0xFFu; };
  const std::size_t len = sequence_length(text, i);
  const std::size_t at = i;
  i += len == 0 ? 1 : len;
  switch (len) {
    case 0:
      return kNotACodePoint;
    case 1:
      return b(at);
    case 2:
      return ((b(at) & 0x1Fu) << 6) | (b(at + 1) & 0x3Fu);
    case 3:
      return ((b(at) & 0x0Fu) << 12) | ((b(at + 1) & 0x3Fu) << 6) | (b(at + 2) & 0x3Fu);
    default:
      return ((b(at) & 0x07u) << 18) | ((b(at + 1) & 0x3Fu) << 12) | ((b(at + 2) & 0x3Fu) << 6) |
             (b(at + 3) & 0x3Fu);
  }
}

// The code point that ends exactly at text[end - 1], or kNotACodePoint if no well-formed
// sequence ends there; start receives where that unit begins.
char32_t previous_code_point(std::string_view text, std::size_t end, std::size_t& start) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<std::uint8_t>(text[i]) & 0xC0) == 0x80) --i;
  std::size_t next = i;
  const char32_t c = next_code_point(text, next);
  if (next == end) {
    start = i;
    return c;
  }
  start = end - 1;
  return kNotACodePoint;
}

bool is_non_printable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         (c >= 0x205F && c <= 0x2064) || c == 0x3000 || c == 0xFEFF;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_valid_utf8(std::string_view bytes) {
  // Runs of ASCII, the bulk of most texts, are checked eight bytes at a time.
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint64_t word;
    if (bytes.size() - i >= sizeof word) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    const std::size_t len = sequence_length(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string_view trim_trailing_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start;
    if (!is_white_space(previous_code_point(text, end, start))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_trailing_white_space(text);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    if (!is_white_space(next_code_point(text, next))) break;
    i = next;
  }
  return text.substr(i);
}

std::string_view trim_trailing_nuls(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\0') --end;
  return text.substr(0, end);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t piece_start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t here = i;
    const bool space = is_white_space(next_code_point(text, i));
    if (space && piece_start != std::string_view::npos) {
      pieces.push_back(text.substr(piece_start, here - piece_start));
      piece_start = std::string_view::npos;
    } else if (!space && piece_start == std::string_view::npos) {
      piece_start = here;
    }
  }
  if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string quoted_name(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '"';
  // Names are UTF-8; should one not be, each byte stands for itself so nothing is read past it.
  const bool utf8 = is_valid_utf8(name);
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t start = i;
    const char32_t c = utf8 ? next_code_point(name, i) : static_cast<std::uint8_t>(name[i++]);
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (is_non_printable(c) || (!utf8 && c >= 0x80)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out.append(name.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace korvante
