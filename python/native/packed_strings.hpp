// String columns handed over packed, as Arrow packs large strings: value i is
// bytes[offsets[i], offsets[i + 1]), and the offsets need not start at 0. No Python here, so that
// the fuzz target drives it as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "table.hpp"

namespace korvante {

// Why a packed column was refused, at its first row at fault.
struct PackedStringsFault {
  enum class Kind { offsets_out_of_order, not_utf8 };
  Kind kind;
  std::size_t row;
};

// The values copied out of a packed column (offsets holds at least one offset). A column whose
// offsets run in order within the bytes, and whose bytes are UTF-8 cut only where a character
// starts, is copied whole; any other is taken value by value, to find the first row at fault. At
// most the bytes' size is reserved, whatever the offsets claim.
std::variant<StringColumn, PackedStringsFault> copy_packed_strings(
    std::span<const std::int64_t> offsets, std::span<const std::uint8_t> bytes);

}  // namespace korvante
