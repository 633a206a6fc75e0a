/*
 * Tests assemble_network, which turns NetworkParts (identifier columns, field definitions, two
 * lookup-table views and header values) plus a ColumnConverter into a Network or an error.
 * FakeConverter stands in for the converter: it serves prepared columns by side and position and
 * records every label it is asked for, so tests can check which columns were converted and in what
 * order. Fixture builds one small valid set of parts, each test breaks or stretches one thing, and
 * run() re-syncs the declared column counts before assembling. The two expect helpers separate a
 * PartsError, an input of the wrong type or shape, from a NetworkError, which breaks a format rule
 * and carries no byte offset.
 */
#include "assemble.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvante {
namespace {

using Item = std::variant<NumericColumn, StringColumn, PartsError>;

// Hands out prepared column values and records which ones assembly asked for, in order.
class FakeConverter : public ColumnConverter {
 public:
  // Prepared items per side, indexed by column position; an item may be a column of either kind or
  // an error, so a test can hand assembly the wrong kind of column.
  std::vector<Item> node, link;
  std::vector<std::string> asked;

  // The label is recorded before anything else, so asked also lists columns that then fail. A
  // stored error is returned as is, a numeric item as a copy, and a string item becomes the type
  // error whose text the tests expect; at() throws if j runs past the prepared items.
  std::variant<NumericColumn, PartsError> numeric(TableKind side, std::size_t j,
                                                 const std::string& label) override {
    asked.push_back(label);
    Item& item = (side == TableKind::node ? node : link).at(j);
    if (auto* error = std::get_if<PartsError>(&item)) return *error;
    if (auto* column = std::get_if<NumericColumn>(&item)) return *column;
    return PartsError{PartsError::Category::type, label + " must be a NumPy float64 array"};
  }
  // Mirrors numeric(): a numeric item given to a string field becomes the "sequence of Python
  // strings" type error.
  std::variant<StringColumn, PartsError> strings(TableKind side, std::size_t j,
                                                 const std::string& label) override {
    asked.push_back(label);
    Item& item = (side == TableKind::node ? node : link).at(j);
    if (auto* error = std::get_if<PartsError>(&item)) return *error;
    if (auto* column = std::get_if<StringColumn>(&item)) return *column;
    return PartsError{PartsError::Category::type, label + " must be a sequence of Python strings"};
  }
};

// Copies the values into the column's own storage.
NumericColumn numbers(const std::vector<double>& values) {
  return NumericColumn{{values.begin(), values.end()}};
}

StringColumn texts(std::initializer_list<std::string_view> values) {
  StringColumn column;
  for (const auto value : values) column.push_back(value);
  return column;
}

// A string field built without a size leaves max_size empty, and assembly then resolves it from
// the widest value, as the valid-parts test checks.
FieldDef numeric_field(std::string name) { return {std::move(name), FieldType::numeric, {}}; }
FieldDef string_field(std::string name, std::optional<std::uint16_t> size = {}) {
  return {std::move(name), FieldType::string, size};
}

// A (9, 99) lookup table in row-major or column-major memory, cell k holding k.
struct Matrix {
  // Owns the storage that view points into, so a Matrix must outlive any parts that hold its view.
  std::vector<double> cells;
  MatrixView view;

  // Each cell holds its row-major index r * shape[1] + c whatever the layout; only where it is
  // stored changes. Column-major (9, 99), cell (1, 1): value 100, stored at 1 * 9 + 1 = 10.
  explicit Matrix(bool column_major = false, std::array<std::size_t, 2> shape = {9, 99})
      : cells(shape[0] * shape[1]) {
    for (std::size_t r = 0; r < shape[0]; ++r) {
      for (std::size_t c = 0; c < shape[1]; ++c) {
        const std::size_t at = column_major ? c * shape[0] + r : r * shape[1] + c;
        cells[at] = static_cast<double>(r * shape[1] + c);
      }
    }
    // Strides are in bytes: row-major (99 * 8, 8), column-major (8, 9 * 8) for the default shape.
    const auto d = static_cast<std::ptrdiff_t>(sizeof(double));
    view.data = reinterpret_cast<const std::byte*>(cells.data());
    view.shape = shape;
    view.strides = column_major ? std::array{d, d * static_cast<std::ptrdiff_t>(shape[0])}
                                : std::array{d * static_cast<std::ptrdiff_t>(shape[1]), d};
  }
};

// Parts of a small valid network; tests break one thing at a time.
struct Fixture {
  // Declared before parts so both tables are built by the time the constructor body copies their
  // views; both are row-major (9, 99).
  Matrix speed, capacity;
  FakeConverter converter;
  NetworkParts parts;

  // Three nodes and two links; link_b ends at 7, which no node row lists. The x column holds a NaN
  // and the name column an empty text and a 5-byte text, so both edge values pass through
  // assembly.
  Fixture() {
    parts.node_ids = {1, 2, 3};
    parts.node.fields = {numeric_field("x"), string_field("name")};
    converter.node = {numbers({0.5, -1, NAN}), texts({"a", "", "\xc3\xa9t\xc3\xa9"})};
    parts.link_a = {1, 2};
    parts.link_b = {2, 7};
    parts.link.fields = {numeric_field("speed")};
    converter.link = {numbers({50, 60})};
    parts.speed_table = speed.view;
    parts.capacity_table = capacity.view;
    sync();
  }
  // column_count must follow the number of prepared items; tests that add or remove items rely on
  // run() calling this first.
  void sync() {
    parts.node.column_count = converter.node.size();
    parts.link.column_count = converter.link.size();
  }
  AssemblyResult run() {
    sync();
    return assemble_network(parts, converter);
  }
};

// ASSERT_FALSE guarantees some error exists, so when parts_error() is null the network error's
// message can be streamed into the failure.
void expect_parts_error(AssemblyResult& result, PartsError::Category category,
                        const std::string& message) {
  ASSERT_FALSE(result.ok());
  const PartsError* error = result.parts_error();
  ASSERT_NE(error, nullptr) << result.network_error()->message();
  EXPECT_EQ(error->category, category);
  EXPECT_EQ(error->message, message);
}

// Assembly errors are not tied to a position in a file, so none may carry an offset.
void expect_network_error(AssemblyResult& result, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(result.ok());
  const NetworkError* error = result.network_error();
  ASSERT_NE(error, nullptr) << result.parts_error()->message;
  EXPECT_EQ(error->kind(), kind);
  EXPECT_EQ(error->message(), message);
  EXPECT_FALSE(error->offset().has_value());
}

TEST(AssembleTest, ValidPartsBecomeANetwork) {
  Fixture f;
  auto result = f.run();
  ASSERT_TRUE(result.ok());
  Network& network = result.network();
  EXPECT_EQ(network.header.banner, "NET PGM=KORVANTE VER=0.2.1");
  EXPECT_EQ(network.header.run_id, "KORVANTE");
  EXPECT_EQ(network.header.zones, 0u);
  EXPECT_EQ(network.header.nodes, 7u);  // the highest id may sit only at a link end
  EXPECT_EQ(network.header.links, 2u);
  EXPECT_EQ(network.header.node_recs, 3u);
  EXPECT_EQ(network.node_ids, (ColumnValues<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(network.link_b, (ColumnValues<std::int32_t>{2, 7}));
  const TableSchema& nodes = network.node_table.schema();
  ASSERT_EQ(nodes.field_count(), 2u);
  EXPECT_EQ(nodes.entry(1).max_size, 5);  // resolved from the widest text, in bytes
  EXPECT_TRUE(std::isnan(std::get<NumericColumn>(network.node_table.columns()[0]).values[2]));
  // Matrix stores k in cell k, so equality cell by cell shows the table was copied in row order.
  for (std::size_t k = 0; k < kLookupCells; ++k) {
    ASSERT_EQ(network.speed_table.cells[k], static_cast<double>(k));
  }
}

// Index 100 is row 1, column 1; reading it from column-major memory is only right if the strides
// were followed, and the copied table then equals the row-major speed table.
TEST(AssembleTest, ColumnMajorLookupTableIsStoredRowByRow) {
  Fixture f;
  Matrix column_major(true);
  f.parts.capacity_table = column_major.view;
  auto result = f.run();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.network().capacity_table.cells[100], 100.0);
  EXPECT_EQ(result.network().capacity_table, result.network().speed_table);
}

// With no node ids and no link ends the highest id is taken as zero, and the tables have no rows.
TEST(AssembleTest, EmptyPartsGiveEmptyTablesAndNodesZero) {
  Fixture f;
  f.parts.node_ids.clear();
  f.parts.node.fields.clear();
  f.converter.node.clear();
  f.parts.link_a.clear();
  f.parts.link_b.clear();
  f.parts.link.fields.clear();
  f.converter.link.clear();
  auto result = f.run();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.network().header.nodes, 0u);
  EXPECT_EQ(result.network().node_table.row_count(), 0u);
}

// Node id 0 alone would raise an invalid-ID error; getting the shape error instead shows the
// lookup tables are checked before everything else. The message lists the shape that was received.
TEST(AssembleTest, LookupShapeIsCheckedFirst) {
  Fixture f;
  Matrix wrong(false, {99, 9});
  f.parts.speed_table = wrong.view;
  f.parts.node_ids = {0};  // a later failure that must not be reported
  auto result = f.run();
  expect_parts_error(result, PartsError::Category::value,
                     "speed_table must have shape (9, 99) (got [99, 9])");
  Fixture g;
  Matrix short_table(false, {9, 98});
  g.parts.capacity_table = short_table.view;
  auto second = g.run();
  expect_parts_error(second, PartsError::Category::value,
                     "capacity_table must have shape (9, 99) (got [9, 98])");
}

// Each case breaks one check on a fresh fixture; the expected message shows which check fires
// first when a column has several faults, and its category tells a type fault from a value fault.
TEST(AssembleTest, ColumnChecksInOrder) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> change;
    PartsError::Category category;
    std::string message;
  };
  const auto value = PartsError::Category::value;
  const auto type = PartsError::Category::type;
  const std::vector<Case> cases = {
      {"count", [](Fixture& f) { f.converter.node.pop_back(); }, value,
       "node field count 2 does not match node column count 1"},
      {"numeric kind", [](Fixture& f) { f.converter.node[0] = texts({"1", "2", "3"}); }, type,
       "node column \"x\" must be a NumPy float64 array"},
      {"numeric length", [](Fixture& f) { f.converter.node[0] = numbers({1, 2}); }, value,
       "node column \"x\" must have shape (3,) (got [2])"},
      {"string kind", [](Fixture& f) { f.converter.node[1] = numbers({1, 2, 3}); }, type,
       "node column \"name\" must be a sequence of Python strings"},
      {"string length", [](Fixture& f) { f.converter.node[1] = texts({"a"}); }, value,
       "node column \"name\" must contain 3 values (got 1)"},
      {"width", [](Fixture& f) {
         // The declared 255 allows the field, but the 256-byte value exceeds the encoding's own
         // limit, which is reported as a parts error rather than the declared-size network error.
         f.parts.node.fields[1].max_size = 255;
         f.converter.node[1] = texts({"", std::string(256, 'w'), ""});
       }, value, "node column \"name\" contains values wider than 255 encoded bytes"},
      {"quoted label", [](Fixture& f) {
         // The quote and tab come out escaped in the label; the short column forces an error so
         // the label appears.
         f.parts.link.fields[0].name = "sp\"d\t";
         f.converter.link[0] = numbers({1});
       }, value, "link column \"sp\\\"d\\t\" must have shape (2,) (got [1])"},
      {"unwritable name", [](Fixture& f) {
         // A string field would refuse a numeric item with a type error, so getting the name error
         // proves the name is checked before conversion.
         f.parts.node.fields[1].name = "a=b";
         f.converter.node[1] = numbers({});  // never converted: the name is refused first
       }, value, "node column \"a=b\": field names must not contain \"=\" or NUL"},
      {"nul in name", [](Fixture& f) { f.parts.link.fields[0].name = std::string("s\0p", 3); },
       value, "link column \"s\\0p\": field names must not contain \"=\" or NUL"},
  };
  // A fresh Fixture per case keeps the changes from accumulating.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    c.change(f);
    auto result = f.run();
    expect_parts_error(result, c.category, c.message);
  }
}

// Several cases carry two faults, and the expected message names the one that must win, fixing the
// order of these checks.
TEST(AssembleTest, NetworkErrorsInOrder) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> change;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"duplicate before ids", [](Fixture& f) {
         // A second numeric "x" duplicates the first; its converter item is replaced so conversion
         // itself succeeds.
         f.parts.node.fields[1] = numeric_field("x");
         f.converter.node[1] = numbers({1, 2, 3});
         f.parts.node_ids[0] = 0;
       }, ErrorKind::duplicate_field_name, "duplicate field name: \"x\""},
      {"id before reserved name", [](Fixture& f) {
         // "N" is reserved on the node side, yet the bad identifier is reported first.
         f.parts.node.fields[0].name = "N";
         f.parts.node_ids[1] = 0;
       }, ErrorKind::invalid_structural_id,
       "invalid structural ID in \"N\": value 0 must be greater than 0"},
      {"link A", [](Fixture& f) { f.parts.link_a[1] = -1; }, ErrorKind::invalid_structural_id,
       "invalid structural ID in \"A\": value -1 must be greater than 0"},
      {"link B after A", [](Fixture& f) { f.parts.link_b[0] = -3; },
       ErrorKind::invalid_structural_id,
       "invalid structural ID in \"B\": value -3 must be greater than 0"},
      {"B length", [](Fixture& f) { f.parts.link_b.pop_back(); },
       ErrorKind::column_length_mismatch, "column \"B\" length mismatch: expected 2 rows, got 1"},
      {"reserved", [](Fixture& f) { f.parts.link.fields[0].name = "B"; },
       ErrorKind::reserved_field_name, "\"B\" is a reserved structural field name"},
      {"declared size", [](Fixture& f) { f.parts.node.fields[1].max_size = 3; },
       ErrorKind::value_out_of_range,
       "value out of range: string column \"name\" contains 5 bytes, which exceeds max_size 3"},
      {"banner", [](Fixture& f) { f.parts.banner = "net"; }, ErrorKind::invalid_banner,
       "invalid or missing banner record"},
  };
  // Each case starts from a fresh fixture so only its own faults are present.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    c.change(f);
    auto result = f.run();
    expect_network_error(result, c.kind, c.message);
  }
}

// Both sides are broken; asked holds only the node label, so the link converter is never called
// once the node side fails.
TEST(AssembleTest, NodeSideIsCheckedBeforeLinkSide) {
  Fixture f;
  f.converter.link[0] = numbers({});
  f.converter.node[0] = numbers({});
  auto result = f.run();
  expect_parts_error(result, PartsError::Category::value,
                     "node column \"x\" must have shape (3,) (got [0])");
  EXPECT_EQ(f.converter.asked, std::vector<std::string>{"node column \"x\""});
}

// "A" on the node side and "N" on the link side are accepted, so each side reserves only its own
// structural names; an all-empty string column still gets size 1.
TEST(AssembleTest, AcceptedEdgeCases) {
  Fixture f;
  f.parts.node_ids = {5, 5, 7};  // repeats are allowed
  f.parts.node.fields[0].name = "A";
  f.parts.link.fields[0].name = "N";
  f.converter.node[1] = texts({"", "", ""});
  f.converter.link[0] = numbers({INFINITY, -INFINITY});
  f.parts.banner = "NET x\n  ";
  // The explicit length keeps the two trailing NULs in the string.
  f.parts.run_id = std::string("ID=ID=7\0\0", 9);
  f.parts.zones = 4294967295u;
  f.parts.left_drive = true;
  auto result = f.run();
  ASSERT_TRUE(result.ok());
  const Network& network = result.network();
  EXPECT_EQ(network.node_table.schema().entry(1).max_size, 1);  // all empty: size 1
  EXPECT_EQ(network.header.banner, "NET x");
  EXPECT_EQ(network.header.run_id, "7");  // each normalisation drops one prefix
  EXPECT_EQ(network.header.zones, 4294967295u);
  EXPECT_TRUE(network.header.left_drive);
}

TEST(AssembleTest, BannerBlankThenNulsKeepsNoTrailingBlank) {
  Fixture f;
  // Length 8 keeps the NULs; both they and the blank before them are dropped.
  f.parts.banner = std::string("NET x \0\0", 8);
  auto result = f.run();
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.network().header.banner, "NET x");
}

TEST(AssembleTest, ColumnLabelUsesTheQuotedForm) {
  EXPECT_EQ(column_label(TableKind::node, "speed"), "node column \"speed\"");
  EXPECT_EQ(column_label(TableKind::link, "a\\b\x01"), "link column \"a\\\\b\\u{1}\"");
}

}  // namespace
}  // namespace korvante
