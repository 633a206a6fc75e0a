#include "numeric.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace korvante {

void encode_numeric(double x, std::vector<std::uint8_t>& out) {
  std::uint8_t bytes[kMaxNumberSize];
  const std::size_t size = encode_numeric_to(x, bytes);
  out.insert(out.end(), bytes, bytes + size);
}

bool all_in_integer_forms(const double* values, std::size_t count) {
  // Adding and removing 2 to the 52nd rounds a magnitude below 2 to the 27th to an integer, so
  // it is whole exactly when that gives it back; NaN fails the first comparison.
  constexpr double kRound = 4503599627370496.0;
  std::size_t i = 0;
#ifdef __SSE2__
  // Two values to a register, checked a chunk at a time: a column of another kind is usually
  // refused in its first chunk.
  constexpr std::size_t kChunk = 256;
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d limit = _mm_set1_pd(detail::kIntegerLimit);
  const __m128d round = _mm_set1_pd(kRound);
  while (count - i >= 2) {
    const std::size_t end = i + std::min(kChunk, (count - i) & ~std::size_t{1});
    __m128d held = _mm_castsi128_pd(_mm_set1_epi32(-1));
    for (; i < end; i += 2) {
      const __m128d magnitude = _mm_andnot_pd(sign, _mm_loadu_pd(values + i));
      const __m128d rounded = _mm_sub_pd(_mm_add_pd(magnitude, round), round);
      held = _mm_and_pd(held, _mm_and_pd(_mm_cmplt_pd(magnitude, limit),
                                         _mm_cmpeq_pd(rounded, magnitude)));
    }
    if (_mm_movemask_pd(held) != 3) return false;
  }
#endif
  bool all = true;
  for (; i < count; ++i) {
    const double magnitude = std::fabs(values[i]);
    all &= (magnitude < detail::kIntegerLimit) & ((magnitude + kRound) - kRound == magnitude);
  }
  return all;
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
