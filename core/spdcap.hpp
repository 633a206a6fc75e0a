// The speed (SPD) and capacity (CAP) lookup tables: 9 x 99 cells stored as two run-encoded
// byte planes of 16-bit raw values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "result.hpp"

namespace korvante {

inline constexpr std::size_t kLookupRows = 9;
inline constexpr std::size_t kLookupColumns = 99;
inline constexpr std::size_t kLookupCells = kLookupRows * kLookupColumns;  // 891

// Cell r * 99 + c is row r, column c. Stored inline: never a growable sequence.
struct LookupTable {
  std::array<double, kLookupCells> cells{};

  bool operator==(const LookupTable&) const = default;
};

using Plane = std::array<std::uint8_t, kLookupCells>;

struct DecodedRuns {
  Plane plane;
  std::size_t size;  // bytes the stream occupied
};

// payload includes the 4 tag bytes; scale_speed: raw / 10 for SPD, raw for CAP.
Result<LookupTable> decode_lookup_table(std::span<const std::uint8_t> payload, bool scale_speed);
// body is the payload from its offset 6; offsets in messages count from there.
Result<DecodedRuns> decode_table_runs(std::span<const std::uint8_t> body, std::size_t start);

// The whole payload, tag included (SPD when scale_speed, else CAP). Never fails.
std::vector<std::uint8_t> encode_lookup_table(const LookupTable& table, bool scale_speed);
// The canonical run stream of one plane. Never fails.
std::vector<std::uint8_t> encode_table_runs(const Plane& plane);

}  // namespace korvante
