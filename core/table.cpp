/*
 * Checks and assembles column tables. build_table compares the field count with the columns, then
 * every field name with the reserved names, then each column's length, kind and string widths. It
 * reports the first failure and moves the parts into a Table only when all checks pass. Lookups
 * map a name to its schema position and then to its column, and the typed accessors turn the other
 * variant into a type-mismatch error.
 */
#include "table.hpp"

#include <algorithm>
#include <string>

namespace korvante {
namespace {

// The checks of one field against its column, in order: length, kind, then string widths.
Status check_column(const FieldDef& field, const Column& column, std::uint64_t row_count) {
  const std::size_t size = column_size(column);
  // Length is checked first, so a kind mismatch is only reported for a column of the right length.
  if (size != row_count) return NetworkError::column_length_mismatch(field.name, row_count, size);
  const FieldType actual = column_type(column);
  if (actual != field.type) {
    return NetworkError::field_type_mismatch(field.name, field_type_name(field.type),
                                             field_type_name(actual));
  }
  if (field.type == FieldType::numeric) return {};

  const std::size_t width = std::get<StringColumn>(column).max_length();
  const std::string quoted_name = "\"" + field.name + "\"";
  // This is checked before max_size, so an over-long value is reported as such even when max_size
  // is also invalid.
  if (row_count > 0 && width > kMaxStringBytes) {
    return NetworkError::value_out_of_range("string column " + quoted_name + " contains " +
                                            std::to_string(width) +
                                            " bytes, which exceeds the maximum of 255");
  }
  // An absent max_size counts as 0 and fails, so every string field must declare 1..255 even when
  // it has no rows.
  const unsigned max_size = field.max_size.value_or(0);
  if (max_size == 0 || max_size > kMaxStringBytes) {
    return NetworkError::value_out_of_range("string column " + quoted_name + " declares max_size " +
                                            std::to_string(max_size) +
                                            ", but valid values are 1..=255");
  }
  // For example, max_size 8 with a 10-byte value fails here.
  if (width > max_size) {
    return NetworkError::value_out_of_range(
        "string column " + quoted_name + " contains " + std::to_string(width) +
        " bytes, which exceeds max_size " + std::to_string(max_size));
  }
  return {};
}

}  // namespace

StringColumn StringColumn::from_packed(std::string_view bytes,
                                       std::span<const std::int64_t> offsets) {
  StringColumn column;
  column.reserve(offsets.size() - 1, bytes.size());
  column.bytes_.assign(bytes.begin(), bytes.end());
  // The default leading 0 is dropped so that the rebased first offset takes its place.
  column.offsets_.clear();
  // Offsets are rebased on the first one: 100, 103, 107 become 0, 3, 7, which are values of 3 and
  // 4 bytes starting at the first byte of bytes.
  for (const std::int64_t offset : offsets) {
    column.offsets_.push_back(static_cast<std::uint64_t>(offset - offsets.front()));
  }
  return column;
}

std::size_t StringColumn::max_length() const {
  std::uint64_t longest = 0;
  // Each length is the difference of neighbouring offsets, so offsets 0, 3, 7 give 4.
  for (std::size_t i = 1; i < offsets_.size(); ++i) {
    longest = std::max(longest, offsets_[i] - offsets_[i - 1]);
  }
  return static_cast<std::size_t>(longest);
}

std::size_t column_size(const Column& column) {
  return std::visit([](const auto& c) { return c.size(); }, column);
}

FieldType column_type(const Column& column) {
  // Column has two alternatives, so anything that is not numeric is string.
  return std::holds_alternative<NumericColumn>(column) ? FieldType::numeric : FieldType::string;
}

Table Table::from_decoded(TableSchema schema, std::vector<Column> columns,
                          std::uint64_t row_count) {
  // None of the checks of build_table run here.
  Table table;
  table.schema_ = std::move(schema);
  table.columns_ = std::move(columns);
  table.row_count_ = row_count;
  return table;
}

Result<Table> build_table(TableSchema schema, std::vector<Column> columns, std::uint64_t row_count,
                          std::span<const std::string_view> reserved_names) {
  // A count mismatch is reported as a length mismatch under the name schema.
  if (schema.field_count() != columns.size()) {
    return NetworkError::column_length_mismatch("schema", schema.field_count(), columns.size());
  }
  // Every name is checked against the reserved names before any column is looked at.
  for (const FieldDef& field : schema.fields()) {
    for (const std::string_view reserved : reserved_names) {
      if (field.name == reserved) return NetworkError::reserved_field_name(std::string(reserved));
    }
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    KORV_TRY(check_column(schema.entry(i), columns[i], row_count));
  }
  return Table::from_decoded(std::move(schema), std::move(columns), row_count);
}

Result<const Column*> find_column(const Table& table, std::string_view name) {
  const auto position = table.schema().position_of(name);
  if (!position) return NetworkError::field_not_found(std::string(name));
  // The pointer points into the table's column vector and lasts only while the table lives.
  return &table.columns()[*position];
}

Result<std::span<const double>> numeric_values(const Column& column, std::string_view name) {
  if (const auto* numbers = std::get_if<NumericColumn>(&column)) {
    return std::span<const double>(numbers->values);
  }
  return NetworkError::field_type_mismatch(std::string(name), "numeric", "string");
}

Result<const StringColumn*> string_values(const Column& column, std::string_view name) {
  if (const auto* strings = std::get_if<StringColumn>(&column)) return strings;
  return NetworkError::field_type_mismatch(std::string(name), "string", "numeric");
}

}  // namespace korvante
