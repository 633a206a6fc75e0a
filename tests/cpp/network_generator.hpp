// Random whole networks for tests that compare two ways of reading or writing them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "network_files.hpp"

namespace korvante::testing {

// Random networks. Exact ones hold only values the format keeps unchanged; the others also
// hold what it changes on the way (scaled-decimal tolerance, NaN payloads, trailing blanks,
// ill-formed UTF-8, lookup cells to round or clamp).
class NetworkGenerator {
 public:
  NetworkGenerator(std::uint64_t seed, bool exact) : random_(seed), exact_(exact) {}

  Network network() {
    const bool large = pick(10) == 0;  // images well past the 8192-byte output buffer
    const std::size_t node_rows = pick(large ? 3000 : 60);
    const std::size_t link_rows = pick(large ? 5000 : 120);
    Network network;
    network.node_ids = ids(node_rows);
    network.link_a = ids(link_rows);
    network.link_b = ids(link_rows);
    network.node_table = table(TableKind::node, node_rows);
    network.link_table = table(TableKind::link, link_rows);
    for (double& cell : network.speed_table.cells) cell = lookup_cell(true);
    for (double& cell : network.capacity_table.cells) cell = lookup_cell(false);
    // The counts the writer computes, so that an exact network reads back equal.
    std::int32_t highest = 0;
    for (const auto* ids : {&network.node_ids, &network.link_a, &network.link_b}) {
      for (const std::int32_t id : *ids) highest = std::max(highest, id);
    }
    network.header =
        make_header("NET random " + std::to_string(pick(1000)), "ID=run", pick(500),
                    static_cast<std::uint32_t>(highest), static_cast<std::uint32_t>(link_rows),
                    static_cast<std::uint32_t>(node_rows), pick(2) == 1)
            .value();
    return network;
  }

 private:
  std::uint64_t pick(std::uint64_t bound) { return random_() % bound; }

  ColumnValues<std::int32_t> ids(std::size_t rows) {
    ColumnValues<std::int32_t> out(rows);
    for (auto& id : out) {
      id = static_cast<std::int32_t>(pick(2) ? 1 + pick(5000) : 1 + pick(2147483647));
    }
    return out;
  }

  Table table(TableKind kind, std::size_t rows) {
    std::vector<FieldDef> fields;
    std::vector<Column> columns;
    const std::size_t count = pick(6);
    for (std::size_t i = 0; i < count; ++i) {
      // Names are unique and never "=", NUL or a structural name; some are not ASCII.
      std::string name = (kind == TableKind::node ? "n" : "l") + std::to_string(i);
      if (pick(3) == 0) name += "\xC3\xA9";
      if (pick(2)) {
        fields.push_back(testing::numeric_field(name));
        NumericColumn column;
        for (std::size_t r = 0; r < rows; ++r) column.values.push_back(pick(4) ? number() : 0.0);
        columns.emplace_back(std::move(column));
      } else {
        const auto max_size = static_cast<std::uint16_t>(1 + pick(255));
        fields.push_back(testing::string_field(name, max_size));
        StringColumn column;
        for (std::size_t r = 0; r < rows; ++r) column.push_back(pick(4) ? text(max_size) : "");
        columns.emplace_back(std::move(column));
      }
    }
    auto schema = build_table_schema(std::move(fields));
    auto built =
        build_table(std::move(schema).value(), std::move(columns), rows, structural_names(kind));
    EXPECT_TRUE(built.ok()) << built.error().display_text();
    return std::move(built).value();
  }

  double number() {
    switch (pick(exact_ ? 6 : 9)) {
      case 0:  // integers of every integer width, both signs
        return static_cast<double>(static_cast<std::int64_t>(pick(268435455)) - 134217727);
      case 1: {  // positive decimals of one to four places
        static constexpr double kScales[] = {10, 100, 1000, 10000};
        return static_cast<double>(1 + pick(99999999)) / kScales[pick(4)];
      }
      case 2: {  // float32 values of magnitude 1 or more
        const float f = std::ldexp(1.0f + static_cast<float>(pick(1 << 23)) / (1 << 23),
                                   static_cast<int>(pick(100)));
        return pick(2) ? f : -f;
      }
      case 3: {  // negative finite doubles of any bit pattern: never scaled
        double x;
        do x = std::bit_cast<double>(random_() | (std::uint64_t{1} << 63));
        while (!std::isfinite(x));
        return x;
      }
      case 4: {
        static constexpr double kEdgeValues[] = {-0.0,
                                                 134217728.0,
                                                 429496729.5,
                                                 2147483648.0,
                                                 1e21,
                                                 std::numeric_limits<double>::infinity(),
                                                 -std::numeric_limits<double>::infinity()};
        return kEdgeValues[pick(std::size(kEdgeValues))];
      }
      case 5:
        return static_cast<double>(pick(72));
      case 6:  // any bit pattern: NaN payloads, subnormals, positive fractions
        return std::bit_cast<double>(random_());
      case 7: {  // within the scaled-decimal tolerance of a decimal, or below it
        static constexpr double kNear[] = {7715.999999999999, 0.30000000000000004, 5e-11, 1e-10,
                                           12.3456000000001};
        return kNear[pick(std::size(kNear))];
      }
      default:
        return static_cast<double>(random_()) / 1e6;
    }
  }

  // Valid UTF-8 of at most max_size bytes; the inexact kind may end in blanks and NULs or
  // hold ill-formed bytes (each repaired to three bytes, so a third of the room is used).
  std::string text(std::size_t max_size) {
    static constexpr std::string_view kPieces[] = {"a",
                                                   "Z",
                                                   " ",
                                                   std::string_view("\0", 1),
                                                   "-",
                                                   "\xC3\xA9",
                                                   "\xE4\xB8\xAD",
                                                   "\xF0\x9F\x98\x80"};
    std::string out;
    if (!exact_ && pick(2)) {
      const std::size_t length = pick(max_size / 3 + 1);
      while (out.size() < length) out.push_back(static_cast<char>(pick(256)));
      return out;
    }
    const std::size_t length = pick(max_size + 1);
    for (;;) {
      const std::string_view piece = kPieces[pick(std::size(kPieces))];
      if (out.size() + piece.size() > length) break;
      out += piece;
    }
    if (exact_) {
      while (!out.empty() && (out.back() == ' ' || out.back() == '\0')) out.pop_back();
    }
    return out;
  }

  double lookup_cell(bool speed) {
    if (exact_) {
      const auto raw = static_cast<double>(pick(65536));
      return speed ? raw / 10 : raw;
    }
    static constexpr double kAwkward[] = {-3.0,
                                          0.25,
                                          2.5,
                                          1e6,
                                          12.34,
                                          std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::infinity()};
    return kAwkward[pick(std::size(kAwkward))];
  }

  std::mt19937_64 random_;
  bool exact_;
};

}  // namespace korvante::testing
