#include "numeric.hpp"

#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace korvante {
namespace {

// Magnitudes of the integer forms stay below 2 to the 27th: three payload bytes and the three
// low bits of the tag.
constexpr double kIntegerLimit = 134217728.0;
// The scaled form's integer has at most four bytes.
constexpr double kScaledLimit = 4294967296.0;
// A scaled value is taken when x × scale lies strictly closer than this to an integer.
constexpr double kScaledTolerance = 1e-9;
constexpr double kScales[4] = {10.0, 100.0, 1000.0, 10000.0};

// Writes all eight bytes of value little-endian, whatever the width of the form: the caller's
// buffer has room for them and keeps only the bytes the form uses, so this is one store.
void put_le(std::uint8_t* out, std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &value, sizeof value);
  } else {
    for (unsigned i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

unsigned width_of(std::uint64_t value) {
  return value < 0x100 ? 1 : value < 0x10000 ? 2 : value < 0x1000000 ? 3 : 4;
}

// The integer forms: one tag byte for 0..71 and -7..-1 (and zero), else a tag carrying the top
// three bits and one to three little-endian payload bytes.
std::size_t encode_integer(std::uint32_t magnitude, bool negative, std::uint8_t* out) {
  if (magnitude < (negative ? 8u : 72u)) {
    out[0] = static_cast<std::uint8_t>(negative ? 0x60 + magnitude : magnitude);
    return 1;
  }
  const unsigned width = magnitude < 2048 ? 1 : magnitude < 524288 ? 2 : 3;
  const unsigned base = negative ? 0x68 : 0x48;
  out[0] = static_cast<std::uint8_t>(base + 8 * (width - 1) + (magnitude >> (8 * width)));
  put_le(out + 1, magnitude);
  return 1 + width;
}

// The scaled decimal form of a finite positive x, or 0 when no scale holds it.
std::size_t encode_scaled(double x, std::uint8_t* out) {
  for (unsigned k = 0; k < 4; ++k) {
    const double y = x * kScales[k];
    // From here on every r is 2 to the 32nd or more (or y is infinite): no scale applies.
    if (!(y < kScaledLimit)) return 0;
    const double r = std::round(y);  // halves away from zero
    if (std::fabs(y - r) < kScaledTolerance && r < kScaledLimit) {
      const auto n = static_cast<std::uint32_t>(r);
      const unsigned width = width_of(n);
      out[0] = static_cast<std::uint8_t>(0x90 + 4 * k + (width - 1));
      put_le(out + 1, n);
      return 1 + width;
    }
  }
  return 0;
}

// The float64 bytes from the most significant down to the last non-zero one.
std::size_t encode_trimmed_float64(double x, std::uint8_t* out) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  assert(bits != 0);  // positive zero is an integer form
  const unsigned n = 8 - static_cast<unsigned>(std::countr_zero(bits)) / 8;
  out[0] = static_cast<std::uint8_t>(0x80 + n);
  put_le(out + 1, bits >> (8 * (8 - n)));
  return 1 + n;
}

// Writes the encoding of x to out, which has room for nine bytes, and returns its length.
std::size_t encode_numeric_into(double x, std::uint8_t* out) {
  if (std::isfinite(x)) {
    const double magnitude = std::fabs(x);
    if (magnitude < kIntegerLimit) {
      // Converting truncates, so x is whole exactly when the conversion gives it back.
      const auto whole = static_cast<std::uint32_t>(magnitude);
      if (static_cast<double>(whole) == magnitude) return encode_integer(whole, x < 0, out);
    }
    if (x > 0) {
      if (const std::size_t size = encode_scaled(x, out)) return size;
    }
    // Beyond the float32 range the conversion would not be defined; nothing there round-trips.
    if (magnitude <= std::numeric_limits<float>::max()) {
      const auto f = static_cast<float>(x);
      if (static_cast<double>(f) == x) {
        out[0] = 0xA4;
        put_le(out + 1, std::bit_cast<std::uint32_t>(f));
        return 5;
      }
    }
  }
  return encode_trimmed_float64(x, out);
}

}  // namespace

void encode_numeric(double x, std::vector<std::uint8_t>& out) {
  std::uint8_t bytes[9];
  const std::size_t size = encode_numeric_into(x, bytes);
  out.insert(out.end(), bytes, bytes + size);
}

std::string shortest_decimal(double value) {
  assert(std::isfinite(value));
  // Scientific form gives the shortest round-trip digits: [-]d[.ddd]e(+|-)XX.
  char buffer[32];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  // Number of digits before the decimal point.
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace korvante
