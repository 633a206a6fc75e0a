// The writer's choice of numeric form. Every float64 is written in the first of four forms that
// holds it: a small integer, a scaled decimal (within a tolerance of 1e-9), a float32, or a
// float64 with its zero low bytes left out. Equal inputs give identical bytes.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "value.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace korvante {

namespace detail {

// Magnitudes of the integer forms stay below 2 to the 27th: three payload bytes and the three
// low bits of the tag.
inline constexpr double kIntegerLimit = 134217728.0;
// The scaled form's integer has at most four bytes.
inline constexpr double kScaledLimit = 4294967296.0;
// A scaled value is taken when x × scale lies strictly closer than this to an integer.
inline constexpr double kScaledTolerance = 1e-9;
inline constexpr double kScales[4] = {10.0, 100.0, 1000.0, 10000.0};

// Writes all eight bytes of value little-endian, whatever the width of the form: the caller's
// buffer has room for them and keeps only the bytes the form uses, so this is one store.
inline void put_le(std::uint8_t* out, std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &value, sizeof value);
  } else {
    for (unsigned i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// The bytes a value below 2 to the 32nd needs (one for zero), without a branch on its size.
inline unsigned width_of(std::uint32_t value) {
  return (static_cast<unsigned>(std::bit_width(value | 1u)) + 7) >> 3;
}

// The integer forms: one tag byte for 0..71 and -7..-1 (and zero), else a tag carrying the top
// three bits and one to three little-endian payload bytes.
inline std::size_t encode_integer(std::uint32_t magnitude, bool negative, std::uint8_t* out) {
  if (magnitude < (negative ? 8u : 72u)) {
    out[0] = static_cast<std::uint8_t>(negative ? 0x60 + magnitude : magnitude);
    return 1;
  }
  // One payload byte below 2 to the 11th, two below 2 to the 19th, else three: the payload
  // holds all but the three bits that the tag carries.
  const unsigned width = (static_cast<unsigned>(std::bit_width(magnitude)) + 4) >> 3;
  const unsigned base = negative ? 0x68 : 0x48;
  out[0] = static_cast<std::uint8_t>(base + 8 * (width - 1) + (magnitude >> (8 * width)));
  put_le(out + 1, magnitude);
  return 1 + width;
}

// The scaled decimal form of a finite positive x, or 0 when no scale holds it. A scale holds
// when y = x × scale is below 2 to the 32nd and lies strictly within the tolerance of the
// integer r that y rounds to, with r below 2 to the 32nd too; the smallest scale that holds is
// taken. The four scales are tried at once, two to a vector register, without the branches
// that varied data would mispredict.
inline std::size_t encode_scaled(double x, std::uint8_t* out) {
  using Double2 = double __attribute__((vector_size(16)));
  // Adding and removing 2 to the 52nd rounds y (below 2 to the 52nd) to the nearest integer,
  // ties to even. At a tie y is half way between integers and the scale fails whichever way
  // it rounds, so this decides exactly as rounding halves away from zero does.
  constexpr double kRound = 4503599627370496.0;
  const Double2 y_low = x * Double2{kScales[0], kScales[1]};
  const Double2 y_high = x * Double2{kScales[2], kScales[3]};
  const Double2 r_low = (y_low + kRound) - kRound;
  const Double2 r_high = (y_high + kRound) - kRound;
  // One bit a scale that holds. A comparison with NaN is false, as fabs(NaN) < t would be.
#ifdef __SSE2__
  const auto holds = [](Double2 y, Double2 r) -> unsigned {
    const auto yv = reinterpret_cast<__m128d>(y);
    const auto rv = reinterpret_cast<__m128d>(r);
    const __m128d off = _mm_sub_pd(yv, rv);
    const __m128d limit = _mm_set1_pd(kScaledLimit);
    const __m128d in_range = _mm_and_pd(_mm_cmplt_pd(yv, limit), _mm_cmplt_pd(rv, limit));
    const __m128d close = _mm_and_pd(_mm_cmplt_pd(off, _mm_set1_pd(kScaledTolerance)),
                                     _mm_cmpgt_pd(off, _mm_set1_pd(-kScaledTolerance)));
    return static_cast<unsigned>(_mm_movemask_pd(_mm_and_pd(in_range, close)));
  };
  const unsigned found = holds(y_low, r_low) | (holds(y_high, r_high) << 2);
#else
  using Mask2 = std::int64_t __attribute__((vector_size(16)));
  const auto holds = [](Double2 y, Double2 r) -> Mask2 {
    const Double2 off = y - r;
    return (y < kScaledLimit) & (off < kScaledTolerance) & (off > -kScaledTolerance) &
           (r < kScaledLimit);
  };
  const Mask2 low = holds(y_low, r_low);
  const Mask2 high = holds(y_high, r_high);
  const auto found =
      static_cast<unsigned>((low[0] & 1) | (low[1] & 2) | (high[0] & 4) | (high[1] & 8));
#endif
  if (found == 0) return 0;
  const auto k = static_cast<unsigned>(std::countr_zero(found));
  double rounded[4];
  std::memcpy(rounded, &r_low, sizeof r_low);
  std::memcpy(rounded + 2, &r_high, sizeof r_high);
  const auto n = static_cast<std::uint32_t>(rounded[k]);
  const unsigned width = width_of(n);
  out[0] = static_cast<std::uint8_t>(0x90 + 4 * k + (width - 1));
  put_le(out + 1, n);
  return 1 + width;
}

// The float64 bytes from the most significant down to the last non-zero one.
inline std::size_t encode_trimmed_float64(double x, std::uint8_t* out) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  // Positive zero is an integer form, so some bit is set.
  const unsigned n = 8 - static_cast<unsigned>(std::countr_zero(bits)) / 8;
  out[0] = static_cast<std::uint8_t>(0x80 + n);
  put_le(out + 1, bits >> (8 * (8 - n)));
  return 1 + n;
}

}  // namespace detail

// Writes the encoding of x at out and returns its length. out must have room for
// kMaxNumberSize bytes, all of which may be stored to, whatever the length. Inline because the
// writer calls it once per value of every record.
inline std::size_t encode_numeric_to(double x, std::uint8_t* out) {
  if (std::isfinite(x)) {
    const double magnitude = std::fabs(x);
    if (magnitude < detail::kIntegerLimit) {
      // Converting truncates, so x is whole exactly when the conversion gives it back.
      const auto whole = static_cast<std::uint32_t>(magnitude);
      if (static_cast<double>(whole) == magnitude) {
        return detail::encode_integer(whole, x < 0, out);
      }
    }
    if (x > 0) {
      if (const std::size_t size = detail::encode_scaled(x, out)) return size;
    }
    // Beyond the float32 range the conversion would not be defined; nothing there round-trips.
    if (magnitude <= std::numeric_limits<float>::max()) {
      const auto f = static_cast<float>(x);
      if (static_cast<double>(f) == x) {
        out[0] = 0xA4;
        detail::put_le(out + 1, std::bit_cast<std::uint32_t>(f));
        return 5;
      }
    }
  }
  return detail::encode_trimmed_float64(x, out);
}

// Whether every value is whole and below 2 to the 27th in magnitude (NaN and the infinities are
// not): the values that encode_numeric_to writes in an integer form, which encode_whole_to then
// writes alike. One pass, two values at a time, that stops after the first chunk of values
// holding one of another form.
bool all_in_integer_forms(const double* values, std::size_t count);

// The encoding of x as encode_numeric_to writes it, for an x that all_in_integer_forms has
// proven whole and within the integer forms: none of the other forms is tried. Negative zero is
// written as zero, as there.
[[gnu::always_inline]] inline std::size_t encode_whole_to(double x, std::uint8_t* out) {
  return detail::encode_integer(static_cast<std::uint32_t>(std::fabs(x)), x < 0, out);
}

// Appends the tagged encoding of x (1 to 9 bytes). Every value has one, NaN and the
// infinities included; negative zero is written as zero.
void encode_numeric(double x, std::vector<std::uint8_t>& out);

// The shortest decimal digits that read back as the finite value, written without exponent
// and without a fractional part when there is none: 2.5, 0.0000001, 1000000000000000000000, -0.
std::string shortest_decimal(double value);

}  // namespace korvante
