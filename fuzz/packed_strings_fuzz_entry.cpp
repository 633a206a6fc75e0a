// The copy of a packed string column handed over by a caller (offsets and bytes it owns), over
// offsets and bytes built from the input in exact-size allocations, so that AddressSanitizer sees
// any read outside them. The result must be what a plain value-by-value reading gives: the same
// values, or the same first row at fault.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_entry.hpp"
#include "packed_strings.hpp"
#include "text.hpp"

namespace korvante::fuzz {
namespace {

void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "fuzz property violated: %s\n", what);
    std::abort();
  }
}

// The first row at fault as a reader that checks every value on its own finds it.
std::optional<PackedStringsFault> first_fault(const std::vector<std::int64_t>& offsets,
                                              const std::vector<std::uint8_t>& bytes) {
  for (std::size_t row = 0; row + 1 < offsets.size(); ++row) {
    const std::int64_t begin = offsets[row];
    const std::int64_t end = offsets[row + 1];
    if (begin < 0 || end < begin || end > static_cast<std::int64_t>(bytes.size())) {
      return PackedStringsFault{PackedStringsFault::Kind::offsets_out_of_order, row};
    }
    const std::string_view value(reinterpret_cast<const char*>(bytes.data()) + begin,
                                 static_cast<std::size_t>(end - begin));
    if (!is_valid_utf8(value)) return PackedStringsFault{PackedStringsFault::Kind::not_utf8, row};
  }
  return std::nullopt;
}

// The offset after one, as a step byte moves it: mostly forward by a few bytes; sometimes back,
// back to the start, far beyond the bytes (2^40 to 2^62), negative, or to an extreme of int64.
std::int64_t moved(std::int64_t offset, std::uint8_t step) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t small = step & 0x1F;
  switch (step >> 5) {
    case 0: return offset >= kMin + small ? offset - small : kMin;
    case 1: return small < 8 ? small : small == 31 ? kMax : std::int64_t{1} << (32 + small);
    case 2: return small == 31 ? kMin : -1 - small;
    default: return offset <= kMax - small ? offset + small : kMax;
  }
}

}  // namespace

// The input: a row count, the first offset, then per further offset one byte choosing how it
// moves from the one before (moved), then the bytes of the column.
int fuzz_packed_strings(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t rows = data[0] % 32;
  std::size_t at = 1;
  std::vector<std::int64_t> offsets;
  std::int64_t offset = data[at++] % 8;
  offsets.push_back(offset);
  for (std::size_t row = 0; row < rows && at < size; ++row) {
    offset = moved(offset, data[at++]);
    offsets.push_back(offset);
  }
  const std::vector<std::uint8_t> bytes(data + at, data + size);

  const auto copied = copy_packed_strings(offsets, bytes);
  const std::optional<PackedStringsFault> fault = first_fault(offsets, bytes);
  if (const auto* refused = std::get_if<PackedStringsFault>(&copied)) {
    require(fault.has_value(), "a column every value of which reads was refused");
    require(refused->kind == fault->kind && refused->row == fault->row,
            "the refusal names another row or fault than the first");
    return 0;
  }
  require(!fault.has_value(), "a column with a row at fault was taken");
  const StringColumn& column = std::get<StringColumn>(copied);
  require(column.size() == offsets.size() - 1, "the row count differs");
  for (std::size_t row = 0; row < column.size(); ++row) {
    const auto length = static_cast<std::size_t>(offsets[row + 1] - offsets[row]);
    const std::string_view got = column.at(row);
    require(got.size() == length &&
                (length == 0 || std::memcmp(got.data(), bytes.data() + offsets[row], length) == 0),
            "a value differs from its bytes");
  }
  return 0;
}

}  // namespace korvante::fuzz
