#include "packed_strings.hpp"

#include <algorithm>
#include <string_view>

#include "text.hpp"

namespace korvante {
namespace {

// Whether the offsets run in order within the bytes, and the bytes they span are UTF-8 cut only
// where a character starts: then every value is UTF-8 on its own.
bool well_packed(std::span<const std::int64_t> ends, std::span<const std::uint8_t> bytes) {
  const std::size_t rows = ends.size() - 1;
  if (ends[0] < 0 || ends[rows] < ends[0] ||
      static_cast<std::uint64_t>(ends[rows]) > bytes.size()) {
    return false;
  }
  for (std::size_t row = 0; row < rows; ++row) {
    // Within the first and last offsets, so that the byte read below is one of the bytes.
    if (ends[row + 1] < ends[row] || ends[row + 1] > ends[rows]) return false;
    if (ends[row + 1] > ends[row] && (bytes[static_cast<std::size_t>(ends[row])] & 0xC0) == 0x80) {
      return false;  // the value starts within a character
    }
  }
  return is_valid_utf8(bytes.subspan(static_cast<std::size_t>(ends[0]),
                                     static_cast<std::size_t>(ends[rows] - ends[0])));
}

}  // namespace

std::variant<StringColumn, PackedStringsFault> copy_packed_strings(
    std::span<const std::int64_t> offsets, std::span<const std::uint8_t> bytes) {
  const std::size_t rows = offsets.size() - 1;
  const auto text = [&](std::int64_t begin, std::int64_t end) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()) + begin,
                            static_cast<std::size_t>(end - begin));
  };
  if (well_packed(offsets, bytes)) {
    return StringColumn::from_packed(text(offsets[0], offsets[rows]), offsets);
  }
  StringColumn column;
  column.reserve(rows, bytes.size());
  for (std::size_t row = 0; row < rows; ++row) {
    const std::int64_t begin = offsets[row];
    const std::int64_t end = offsets[row + 1];
    if (begin < 0 || end < begin || static_cast<std::uint64_t>(end) > bytes.size()) {
      return PackedStringsFault{PackedStringsFault::Kind::offsets_out_of_order, row};
    }
    const std::string_view value = text(begin, end);
    if (!is_valid_utf8(value)) return PackedStringsFault{PackedStringsFault::Kind::not_utf8, row};
    column.push_back(value);
  }
  return column;
}

}  // namespace korvante
