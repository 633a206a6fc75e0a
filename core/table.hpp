// The column store of one table: schema, one column per field, row count.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "column_values.hpp"
#include "field.hpp"
#include "huge_pages.hpp"
#include "result.hpp"

namespace korvante {

// float64 values in one contiguous vector, so the storage can be handed to NumPy as it is.
struct NumericColumn {
  ColumnValues<double> values;

  std::size_t size() const { return values.size(); }
  bool operator==(const NumericColumn&) const = default;
};

// The longest value of a string column in a valid table, in bytes.
inline constexpr std::size_t kMaxStringBytes = 255;

// Byte strings (at most 255 bytes each in a valid table) packed into one buffer: value i is
// bytes[offsets[i], offsets[i + 1]). No heap allocation per value.
class StringColumn {
 public:
  StringColumn() : offsets_{0} {}

  std::size_t size() const { return offsets_.size() - 1; }
  std::string_view at(std::size_t i) const {
    return {bytes_.data() + offsets_[i], static_cast<std::size_t>(offsets_[i + 1] - offsets_[i])};
  }
  void push_back(std::string_view value) {
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    offsets_.push_back(bytes_.size());
  }
  // Appends every value of other after this column's.
  void append(const StringColumn& other) {
    const std::uint64_t base = bytes_.size();
    bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
    const std::size_t first = offsets_.size();
    offsets_.insert(offsets_.end(), other.offsets_.begin() + 1, other.offsets_.end());
    for (std::size_t i = first; i < offsets_.size(); ++i) offsets_[i] += base;
  }
  void truncate(std::size_t rows) {
    offsets_.resize(rows + 1);
    bytes_.resize(offsets_.back());
  }
  // A large reservation is advised to be backed by huge pages (huge_pages.hpp).
  void reserve(std::size_t rows, std::size_t bytes) {
    reserve_fresh(offsets_, rows + 1);
    reserve_fresh(bytes_, bytes);
  }
  // Length in bytes of the longest value (0 for no values).
  std::size_t max_length() const;
  // The values packed as Arrow packs large strings: value i is
  // bytes[offsets[i] - offsets[0], offsets[i + 1] - offsets[0]). The caller has checked that
  // the offsets run in order from bytes' first byte to its end.
  static StringColumn from_packed(std::string_view bytes, std::span<const std::int64_t> offsets);

  const std::vector<char>& bytes() const { return bytes_; }
  const std::vector<std::uint64_t>& offsets() const { return offsets_; }

  struct Storage {
    std::vector<char> bytes;
    std::vector<std::uint64_t> offsets;  // rows + 1 entries, the first 0
  };
  // Moves the packed bytes and offsets out, for a caller that hands them on without a copy; the
  // column is left with no values.
  Storage release_storage() {
    Storage storage{std::move(bytes_), std::move(offsets_)};
    bytes_.clear();
    offsets_.assign(1, 0);
    return storage;
  }
  bool operator==(const StringColumn&) const = default;

 private:
  std::vector<char> bytes_;
  std::vector<std::uint64_t> offsets_;
};

using Column = std::variant<NumericColumn, StringColumn>;

std::size_t column_size(const Column& column);
FieldType column_type(const Column& column);

class Table {
 public:
  Table() = default;

  // Direct assembly from decoded parts; the decoder guarantees the invariants itself.
  static Table from_decoded(TableSchema schema, std::vector<Column> columns,
                            std::uint64_t row_count);

  const TableSchema& schema() const { return schema_; }
  const std::vector<Column>& columns() const { return columns_; }
  std::vector<Column>& columns() { return columns_; }
  std::uint64_t row_count() const { return row_count_; }

  bool operator==(const Table&) const = default;

 private:
  friend Result<Table> build_table(TableSchema, std::vector<Column>, std::uint64_t,
                                   std::span<const std::string_view>);
  TableSchema schema_;
  std::vector<Column> columns_;
  std::uint64_t row_count_ = 0;
};

// Checks every invariant in order and reports the first violation.
Result<Table> build_table(TableSchema schema, std::vector<Column> columns, std::uint64_t row_count,
                          std::span<const std::string_view> reserved_names);

Result<const Column*> find_column(const Table& table, std::string_view name);
Result<std::span<const double>> numeric_values(const Column& column, std::string_view name);
Result<const StringColumn*> string_values(const Column& column, std::string_view name);

}  // namespace korvante
