// Building a network from parts a caller supplies, with every check in its order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "field.hpp"
#include "network.hpp"
#include "result.hpp"

namespace korvante {

// An argument error of assembly: the caller passed a value of the wrong kind (type) or a value
// of the right kind that breaks a rule (value). Not a NetworkError: no kind, no offset.
struct PartsError {
  enum class Category : std::uint8_t { type, value };
  Category category;
  std::string message;
};

// "node column \"speed\"": the side, the word column and the field name in quoted form.
std::string column_label(TableKind side, std::string_view name);

// Converts the caller's column values at the moment assembly reaches them, so that a column of
// the wrong kind is reported in check order. Implemented by the caller layer.
class ColumnConverter {
 public:
  virtual ~ColumnConverter() = default;
  // Column value j of the side as float64 values; label names the column in messages.
  virtual std::variant<NumericColumn, PartsError> numeric(TableKind side, std::size_t j,
                                                         const std::string& label) = 0;
  // Column value j of the side as UTF-8 texts.
  virtual std::variant<StringColumn, PartsError> strings(TableKind side, std::size_t j,
                                                         const std::string& label) = 0;
};

// A two-dimensional float64 array as the caller holds it: any shape, any strides (in bytes).
struct MatrixView {
  const std::byte* data = nullptr;
  std::array<std::size_t, 2> shape{};
  std::array<std::ptrdiff_t, 2> strides{};
};

struct SideParts {
  std::vector<FieldDef> fields;
  std::size_t column_count = 0;  // number of caller column values collected
};

struct NetworkParts {
  ColumnValues<std::int32_t> node_ids;
  SideParts node;
  ColumnValues<std::int32_t> link_a;
  ColumnValues<std::int32_t> link_b;
  SideParts link;
  MatrixView speed_table;
  MatrixView capacity_table;
  std::optional<std::string> banner;
  std::optional<std::string> run_id;
  std::optional<std::uint32_t> zones;
  bool left_drive = false;
};

using AssemblyError = std::variant<PartsError, NetworkError>;

class AssemblyResult {
 public:
  AssemblyResult(Network network) : outcome_(std::move(network)) {}
  AssemblyResult(PartsError error) : outcome_(std::move(error)) {}
  AssemblyResult(NetworkError error) : outcome_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<Network>(outcome_); }
  Network& network() { return std::get<Network>(outcome_); }
  const PartsError* parts_error() const { return std::get_if<PartsError>(&outcome_); }
  const NetworkError* network_error() const { return std::get_if<NetworkError>(&outcome_); }

 private:
  std::variant<Network, PartsError, NetworkError> outcome_;
};

// Checks the parts (lookup tables, node side, link side, header settings, in that order) and
// moves them into a Network. The first failure is returned; nothing built before it survives.
AssemblyResult assemble_network(NetworkParts parts, ColumnConverter& columns);

struct PreparedTable {
  Table table;
  std::vector<ColumnValues<std::int32_t>> ids;  // {N} or {A, B}
};
using PrepareResult = std::variant<PreparedTable, PartsError, NetworkError>;

// One side: fields against columns, identifier checks, then the table's own checks.
PrepareResult prepare_table(TableKind side, std::vector<ColumnValues<std::int32_t>> ids,
                            std::vector<FieldDef> fields, std::size_t column_count,
                            ColumnConverter& columns);

}  // namespace korvante
