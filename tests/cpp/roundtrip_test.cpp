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
#include "network_generator.hpp"
#include "writer.hpp"

namespace korvante {
namespace {

using testing::Bytes;
using testing::NetworkGenerator;
using testing::SourceKind;

// On failure this records the error and returns empty bytes, so the test goes on and the
// comparisons that follow fail visibly.
Bytes image_of(const Network& network) {
  auto image = write_network_bytes(network);
  EXPECT_TRUE(image.ok()) << image.error().display_text();
  return image.ok() ? std::move(image).value() : Bytes();
}

// Like image_of, this returns a default Network on failure after recording the error.
Network read_back(SourceKind source, const Bytes& image) {
  auto network = testing::read_image(source, image);
  EXPECT_TRUE(network.ok()) << network.error().display_text();
  return network.ok() ? std::move(network).value() : Network();
}

// For each seed, the file written must equal the in-memory image, the network read back must equal
// the original, and re-encoding it must give the identical image. The generator's second argument
// is true here and false in the next test, which the test names tie to exact values.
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

// The first image may differ from the second, but values decoded once must encode stably, so the
// third image must equal the second. The reads alternate between byte and file sources.
TEST(RoundTripTest, AnyValuesSettleAfterTheFirstRound) {
  for (std::uint64_t seed = 100; seed < 160; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Bytes first = image_of(NetworkGenerator(seed, false).network());
    const Bytes second = image_of(read_back(SourceKind::kBytes, first));
    const Bytes third = image_of(read_back(SourceKind::kFile, second));
    EXPECT_EQ(third, second);
  }
}

// The link table is replaced by one numeric column holding one row of 7715.999999999999. It reads
// back as exactly 7716.0, so the second image differs from the first, and from then on it stays
// stable.
TEST(RoundTripTest, ScaledToleranceMovesAValueOnce) {
  Network network = testing::sample_network();
  std::vector<Column> columns;
  columns.emplace_back(NumericColumn{{7715.999999999999}});
  network.link_table = Table::from_decoded(network.link_table.schema(), std::move(columns), 1);
  const Bytes first = image_of(network);
  const Network read = read_back(SourceKind::kBytes, first);  // stored as 77160 / 10
  EXPECT_EQ(std::get<NumericColumn>(read.link_table.columns()[0]).values,
            ColumnValues<double>{7716.0});
  const Bytes second = image_of(read);
  EXPECT_NE(second, first);
  EXPECT_EQ(image_of(read_back(SourceKind::kBytes, second)), second);
}

// The full read's table with only the named fields, in schema order; a name is looked up
// by its first field.
Table restricted(const Table& table, const std::vector<std::string>& names) {
  // The set drops repeated names and orders indices by schema position, so the name list's order
  // and duplicates have no effect. Every name comes from the table's own schema, so the lookup
  // finds it.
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
  // The row count is kept even when no fields are chosen.
  return Table::from_decoded(TableSchema(std::move(fields)), std::move(columns), table.row_count());
}

TEST(RoundTripTest, SelectiveReadsEqualTheFullReadRestricted) {
  // A fixed seed keeps the chosen name lists the same on every run.
  std::mt19937_64 random(7);
  // Some names of the schema, in any order, some twice; or no list at all (every field).
  auto some_names = [&](const TableSchema& schema) -> std::optional<std::vector<std::string>> {
    // One time in five there is no list, and the read must return every field.
    if (random() % 5 == 0) return std::nullopt;
    std::vector<std::string> names;
    for (const FieldDef& field : schema.fields()) {
      // Each field has an even chance of being named, and an independent one-in-four chance of an
      // extra copy, so a list may name a field twice or hold no names at all.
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
      // A null pointer asks for every field of that table.
      auto selected = testing::read_image(source, image, node_names ? &*node_names : nullptr,
                                          link_names ? &*link_names : nullptr);
      ASSERT_TRUE(selected.ok()) << selected.error().display_text();
      EXPECT_EQ(*selected, expected);
    }
  }
}

}  // namespace
}  // namespace korvante
