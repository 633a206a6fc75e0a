// Randomised write -> read -> write round trips of whole networks, and selective reads
// compared with the full read.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "network_files.hpp"
#include "writer.hpp"

namespace korvante {
namespace {

using testing::Bytes;
using testing::SourceKind;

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

  std::vector<std::int32_t> ids(std::size_t rows) {
    std::vector<std::int32_t> out(rows);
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

Bytes image_of(const Network& network) {
  auto image = write_network_bytes(network);
  EXPECT_TRUE(image.ok()) << image.error().display_text();
  return image.ok() ? std::move(image).value() : Bytes();
}

Network read_back(SourceKind source, const Bytes& image) {
  auto network = testing::read_image(source, image);
  EXPECT_TRUE(network.ok()) << network.error().display_text();
  return network.ok() ? std::move(network).value() : Network();
}

TEST(RoundTripTest, ExactValuesGiveIdenticalImages) {
  testing::TempDir dir;
  const std::string path = dir.file("round.net");
  for (std::uint64_t seed = 0; seed < 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Network network = NetworkGenerator(seed, true).network();
    const Bytes image = image_of(network);
    ASSERT_TRUE(write_network_file(network, path).ok());
    EXPECT_EQ(testing::read_file(path), image);
    for (const SourceKind source : {SourceKind::kFile, SourceKind::kBytes}) {
      const Network read = read_back(source, image);
      EXPECT_EQ(read, network);
      EXPECT_EQ(image_of(read), image);
    }
  }
}

TEST(RoundTripTest, AnyValuesSettleAfterTheFirstRound) {
  for (std::uint64_t seed = 100; seed < 160; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Bytes first = image_of(NetworkGenerator(seed, false).network());
    const Bytes second = image_of(read_back(SourceKind::kBytes, first));
    const Bytes third = image_of(read_back(SourceKind::kFile, second));
    EXPECT_EQ(third, second);
  }
}

TEST(RoundTripTest, ScaledToleranceMovesAValueOnce) {
  Network network = testing::sample_network();
  std::vector<Column> columns;
  columns.emplace_back(NumericColumn{{7715.999999999999}});
  network.link_table = Table::from_decoded(network.link_table.schema(), std::move(columns), 1);
  const Bytes first = image_of(network);
  const Network read = read_back(SourceKind::kBytes, first);  // stored as 77160 / 10
  EXPECT_EQ(std::get<NumericColumn>(read.link_table.columns()[0]).values,
            std::vector<double>{7716.0});
  const Bytes second = image_of(read);
  EXPECT_NE(second, first);
  EXPECT_EQ(image_of(read_back(SourceKind::kBytes, second)), second);
}

// The full read's table with only the named fields, in schema order; a name is looked up
// by its first field.
Table restricted(const Table& table, const std::vector<std::string>& names) {
  std::set<std::size_t> chosen;
  for (const std::string& name : names) {
    const auto& fields = table.schema().fields();
    const auto found = std::find_if(fields.begin(), fields.end(),
                                    [&](const FieldDef& f) { return f.name == name; });
    chosen.insert(static_cast<std::size_t>(found - fields.begin()));
  }
  std::vector<FieldDef> fields;
  std::vector<Column> columns;
  for (const std::size_t i : chosen) {
    fields.push_back(table.schema().entry(i));
    columns.push_back(table.columns()[i]);
  }
  return Table::from_decoded(TableSchema(std::move(fields)), std::move(columns), table.row_count());
}

TEST(RoundTripTest, SelectiveReadsEqualTheFullReadRestricted) {
  std::mt19937_64 random(7);
  // Some names of the schema, in any order, some twice; or no list at all (every field).
  auto some_names = [&](const TableSchema& schema) -> std::optional<std::vector<std::string>> {
    if (random() % 5 == 0) return std::nullopt;
    std::vector<std::string> names;
    for (const FieldDef& field : schema.fields()) {
      if (random() % 2) names.push_back(field.name);
      if (random() % 4 == 0) names.push_back(field.name);
    }
    std::shuffle(names.begin(), names.end(), random);
    return names;
  };
  for (std::uint64_t seed = 200; seed < 260; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Network full = NetworkGenerator(seed, true).network();
    const Bytes image = image_of(full);
    const auto node_names = some_names(full.node_table.schema());
    const auto link_names = some_names(full.link_table.schema());
    Network expected = full;
    if (node_names) expected.node_table = restricted(full.node_table, *node_names);
    if (link_names) expected.link_table = restricted(full.link_table, *link_names);
    for (const SourceKind source : {SourceKind::kFile, SourceKind::kBytes}) {
      auto selected = testing::read_image(source, image, node_names ? &*node_names : nullptr,
                                          link_names ? &*link_names : nullptr);
      ASSERT_TRUE(selected.ok()) << selected.error().display_text();
      EXPECT_EQ(*selected, expected);
    }
  }
}

}  // namespace
}  // namespace korvante
