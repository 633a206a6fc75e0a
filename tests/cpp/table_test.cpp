/*
 * Tests the column table. StringColumn packs strings back to back with an offsets list.
 * build_table validates fields, columns and a row count against a list of reserved structural
 * names and reports only the first failure. find_column looks up a column by exact name, and
 * numeric_values and string_values give typed access or a type-mismatch error. The helpers build
 * field definitions and columns so that each case is a single table row.
 */
#include "table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvante {
namespace {

// build_table is given one of these lists as its reserved names. A name is reserved only if it
// appears in the list passed in.
constexpr std::array<std::string_view, 1> kNodeNames{"N"};
constexpr std::array<std::string_view, 2> kLinkNames{"A", "B"};

FieldDef numeric(std::string name) {
  return {std::move(name), FieldType::numeric, {}};
}
FieldDef string(std::string name, std::optional<std::uint16_t> max_size) {
  return {std::move(name), FieldType::string, max_size};
}

// A NumericColumn copied from the doubles, and a StringColumn filled through push_back in order.
Column numbers(const std::vector<double>& values) {
  return NumericColumn{{values.begin(), values.end()}};
}
Column strings(std::vector<std::string> values) {
  StringColumn column;
  for (const std::string& value : values) column.push_back(value);
  return column;
}

TEST(StringColumnTest, HoldsValuesBackToBack) {
  StringColumn column;
  EXPECT_EQ(column.size(), 0u);
  EXPECT_EQ(column.max_length(), 0u);
  column.push_back("abc");
  column.push_back("");
  column.push_back(std::string_view("\0x\0", 3));
  ASSERT_EQ(column.size(), 3u);
  EXPECT_EQ(column.at(0), "abc");
  EXPECT_EQ(column.at(1), "");
  EXPECT_EQ(column.at(2), std::string_view("\0x\0", 3));
  EXPECT_EQ(column.max_length(), 3u);
  // Values are stored with no separator and keep embedded NULs. The offsets list has one entry
  // more than the values: it starts at 0, and each later entry is where a value ends, so the empty
  // value repeats 3.
  EXPECT_EQ(std::string(column.bytes().begin(), column.bytes().end()), std::string("abc\0x\0", 6));
  EXPECT_EQ(column.offsets(), (std::vector<std::uint64_t>{0, 3, 3, 6}));
}

TEST(BuildTableTest, AcceptsValidTables) {
  // The table can have a row count with no fields at all, a one-byte string limit, or a 255-byte
  // value under limit 255. "N" is accepted with the link names and "A" and "B" with the node
  // names, and the match is case-sensitive, so "n" passes. NaN, infinity and -0.0 are accepted as
  // numeric values.
  const struct {
    std::vector<FieldDef> fields;
    std::vector<Column> columns;
    std::uint64_t rows;
    std::span<const std::string_view> reserved;
  } cases[] = {
      {{}, {}, 7, kNodeNames},
      {{string("s", 1)}, {strings({})}, 0, kNodeNames},
      {{string("s", 1)}, {strings({"", ""})}, 2, kNodeNames},
      {{string("s", 255)}, {strings({"", std::string(255, 'x')})}, 2, kNodeNames},
      {{numeric("N"), numeric("n")}, {numbers({1}), numbers({NAN})}, 1, kLinkNames},
      {{numeric("A"), numeric("B")}, {numbers({INFINITY}), numbers({-0.0})}, 1, kNodeNames},
  };
  for (const auto& c : cases) {
    auto table = build_table(TableSchema(c.fields), c.columns, c.rows, c.reserved);
    ASSERT_TRUE(table.ok()) << table.error().message();
    EXPECT_EQ(table->row_count(), c.rows);
    EXPECT_EQ(table->schema().fields(), c.fields);
    EXPECT_EQ(table->columns().size(), c.columns.size());
  }
}

TEST(BuildTableTest, ReportsTheFirstViolationInOrder) {
  // The checks run in this order: the column count against the field count, reported under the
  // name "schema"; then reserved names in field order, so "B" comes before "A"; then each field in
  // turn for its length, its type and its string limits. A declared max_size must lie in 1..255
  // even when no values exist. A value over 255 bytes reports the absolute maximum instead of
  // max_size.
  const struct {
    std::vector<FieldDef> fields;
    std::vector<Column> columns;
    std::uint64_t rows;
    std::span<const std::string_view> reserved;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {{numeric("a"), numeric("b"), numeric("c")},
       {numbers({}), numbers({})},
       0,
       kNodeNames,
       ErrorKind::column_length_mismatch,
       "column \"schema\" length mismatch: expected 3 rows, got 2"},
      {{numeric("a"), numeric("b")},
       {numbers({})},
       0,
       kNodeNames,
       ErrorKind::column_length_mismatch,
       "column \"schema\" length mismatch: expected 2 rows, got 1"},
      // Reserved names are checked before any column, even a short one.
      {{numeric("a"), numeric("b"), numeric("N")},
       {numbers({}), numbers({1}), numbers({1})},
       1,
       kNodeNames,
       ErrorKind::reserved_field_name,
       "\"N\" is a reserved structural field name"},
      {{numeric("x"), numeric("B"), numeric("A")},
       {numbers({1}), numbers({1}), numbers({1})},
       1,
       kLinkNames,
       ErrorKind::reserved_field_name,
       "\"B\" is a reserved structural field name"},
      {{numeric("x")},
       {numbers({1, 2, 3})},
       2,
       kNodeNames,
       ErrorKind::column_length_mismatch,
       "column \"x\" length mismatch: expected 2 rows, got 3"},
      {{numeric("x")},
       {strings({"a"})},
       1,
       kNodeNames,
       ErrorKind::field_type_mismatch,
       "field \"x\" type mismatch: expected numeric, got string"},
      {{string("s", 5)},
       {numbers({1})},
       1,
       kNodeNames,
       ErrorKind::field_type_mismatch,
       "field \"s\" type mismatch: expected string, got numeric"},
      // The absolute limit wins over the declared size.
      {{string("s", 255)},
       {strings({"a", std::string(300, 'x')})},
       2,
       kNodeNames,
       ErrorKind::value_out_of_range,
       "value out of range: string column \"s\" contains 300 bytes, which exceeds the maximum "
       "of 255"},
      {{string("s", 0)},
       {strings({})},
       0,
       kNodeNames,
       ErrorKind::value_out_of_range,
       "value out of range: string column \"s\" declares max_size 0, but valid values are "
       "1..=255"},
      {{string("s", 256)},
       {strings({"a"})},
       1,
       kNodeNames,
       ErrorKind::value_out_of_range,
       "value out of range: string column \"s\" declares max_size 256, but valid values are "
       "1..=255"},
      {{string("name", 10)},
       {strings({"twelve bytes", "short"})},
       2,
       kNodeNames,
       ErrorKind::value_out_of_range,
       "value out of range: string column \"name\" contains 12 bytes, which exceeds max_size 10"},
      // Fields are checked one after another: the first field's width before the second's length.
      {{string("s", 1), numeric("x")},
       {strings({"ab"}), numbers({})},
       1,
       kNodeNames,
       ErrorKind::value_out_of_range,
       "value out of range: string column \"s\" contains 2 bytes, which exceeds max_size 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Only the first failure is reported, and display_text gives the full message with its kind
    // prefix where it has one.
    const auto table = build_table(TableSchema(c.fields), c.columns, c.rows, c.reserved);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().kind(), c.kind);
    EXPECT_EQ(table.error().display_text(), c.message);
  }
}

// A valid two-row table with columns x, name and y. It is moved out of the Result, so the returned
// Table keeps those columns.
Table sample_table() {
  auto table =
      build_table(TableSchema({numeric("x"), string("name", 8), numeric("y")}),
                  {numbers({1.5, 2}), strings({"a", "bc"}), numbers({3, 4})}, 2, kNodeNames);
  EXPECT_TRUE(table.ok());
  return std::move(table).value();
}

TEST(FindColumnTest, FindsByExactName) {
  const Table table = sample_table();
  const auto y = find_column(table, "y");
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(y.value(), &table.columns()[2]);
  // The lookup uses exact bytes: there is no case folding or trimming, and the reserved "N" is not
  // a field, so it is not found either.
  for (const std::string_view missing : {"Y", "N", "", "name "}) {
    const auto result = find_column(table, missing);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), ErrorKind::field_not_found);
    EXPECT_EQ(result.error().display_text(),
              "field \"" + std::string(missing) + "\" not found in schema");
  }
}

TEST(FindColumnTest, ARepeatedNameFindsTheFirstField) {
  // from_decoded accepts a repeated name, and the lookup returns a pointer to the first matching
  // column.
  const Table table = Table::from_decoded(TableSchema({numeric("d"), numeric("d")}),
                                          {numbers({1}), numbers({2})}, 1);
  EXPECT_EQ(find_column(table, "d").value(), &table.columns()[0]);
}

TEST(TypedViewTest, ViewsTheValuesOrNamesTheMismatch) {
  const Table table = sample_table();
  // numeric_values gives a range over the doubles, while string_values gives a pointer to the
  // StringColumn. The name argument is used only to label a mismatch error.
  const auto x = numeric_values(table.columns()[0], "x");
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(std::vector<double>(x->begin(), x->end()), (std::vector<double>{1.5, 2}));
  const auto name = string_values(table.columns()[1], "name");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name.value()->at(1), "bc");

  // Asking for the wrong type fails with field_type_mismatch and names the expected type and the
  // actual one.
  const auto not_numeric = numeric_values(table.columns()[1], "name");
  ASSERT_FALSE(not_numeric.ok());
  EXPECT_EQ(not_numeric.error().display_text(),
            "field \"name\" type mismatch: expected numeric, got string");
  const auto not_string = string_values(table.columns()[0], "x");
  ASSERT_FALSE(not_string.ok());
  EXPECT_EQ(not_string.error().kind(), ErrorKind::field_type_mismatch);
  EXPECT_EQ(not_string.error().display_text(),
            "field \"x\" type mismatch: expected string, got numeric");
}

}  // namespace
}  // namespace korvante
