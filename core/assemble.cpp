/*
 * Turns caller-supplied parts into a Network, stopping at the first failed check. The lookup
 * tables are copied first, then each side goes through prepare_table, which matches field
 * definitions to columns, pulls each column through the ColumnConverter only when its turn comes,
 * gives an unsized string field the width of its widest value, and checks the identifier columns
 * before handing all of it to build_table. assemble_network then moves the prepared tables and
 * identifiers into the Network. It builds the header last, because the header's node value and its
 * two counts come from what was just built.
 */
#include "assemble.hpp"

#include <algorithm>
#include <cstring>

#include "header.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace korvante {
namespace {

std::string_view side_name(TableKind side) { return side == TableKind::node ? "node" : "link"; }

PartsError value_error(std::string message) {
  return {PartsError::Category::value, std::move(message)};
}

// A dimension list as "[9, 98]".
std::string shape_text(std::initializer_list<std::size_t> dims) {
  std::string text = "[";
  for (const std::size_t d : dims) {
    if (text.size() > 1) text += ", ";
    text += std::to_string(d);
  }
  return text + "]";
}

// The (9, 99) shape check, then a row-major copy whatever the caller's memory layout.
std::optional<PartsError> copy_lookup_table(const MatrixView& view, std::string_view name,
                                            LookupTable& table) {
  if (view.shape[0] != kLookupRows || view.shape[1] != kLookupColumns) {
    return value_error(std::string(name) + " must have shape (9, 99) (got " +
                       shape_text({view.shape[0], view.shape[1]}) + ")");
  }
  for (std::size_t r = 0; r < kLookupRows; ++r) {
    for (std::size_t c = 0; c < kLookupColumns; ++c) {
      const std::byte* cell = view.data + static_cast<std::ptrdiff_t>(r) * view.strides[0] +
                              static_cast<std::ptrdiff_t>(c) * view.strides[1];
      std::memcpy(&table.cells[r * kLookupColumns + c], cell, sizeof(double));
    }
  }
  return std::nullopt;
}

// Highest identifier among all given columns, as the PAR record's Nodes value; 0 when empty.
std::uint32_t highest_id(std::initializer_list<const ColumnValues<std::int32_t>*> columns) {
  std::int32_t highest = 0;
  for (const auto* column : columns) {
    for (const std::int32_t id : *column) highest = std::max(highest, id);
  }
  return static_cast<std::uint32_t>(highest);
}

// A name with "=" or NUL would be written into the schema record unchanged and could not be
// read back, so it is refused before anything is written.
bool unwritable_name(std::string_view name) {
  return name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos;
}

}  // namespace

std::string column_label(TableKind side, std::string_view name) {
  return std::string(side_name(side)) + " column " + quoted_name(name);
}

PrepareResult prepare_table(TableKind side, std::vector<ColumnValues<std::int32_t>> ids,
                            std::vector<FieldDef> fields, std::size_t column_count,
                            ColumnConverter& converter) {
  // The first identifier column (N or A) sets n, the row count that every column, and B on the
  // link side, must match.
  const std::string side_text(side_name(side));
  const std::size_t n = ids[0].size();
  // The field count is checked before any column is converted, so a count mismatch never reaches
  // the converter.
  if (fields.size() != column_count) {
    return value_error(side_text + " field count " + std::to_string(fields.size()) +
                       " does not match " + side_text + " column count " +
                       std::to_string(column_count));
  }

  std::vector<Column> columns;
  columns.reserve(fields.size());
  for (std::size_t j = 0; j < fields.size(); ++j) {
    FieldDef& field = fields[j];
    const std::string label = column_label(side, field.name);
    // Checked before conversion, so a bad name is reported ahead of a bad column value for the
    // same field.
    if (unwritable_name(field.name)) {
      return value_error(label + ": field names must not contain \"=\" or NUL");
    }
    if (field.type == FieldType::numeric) {
      // Columns are converted one at a time, in field order, and the first failure returns,
      // leaving later columns unconverted.
      auto converted = converter.numeric(side, j, label);
      if (auto* error = std::get_if<PartsError>(&converted)) return std::move(*error);
      auto& column = std::get<NumericColumn>(converted);
      // The message gives the shape form: n = 3 with 2 values reads "must have shape (3,) (got
      // [2])".
      if (column.size() != n) {
        return value_error(label + " must have shape (" + std::to_string(n) + ",) (got " +
                           shape_text({column.size()}) + ")");
      }
      columns.emplace_back(std::move(column));
      continue;
    }
    auto converted = converter.strings(side, j, label);
    if (auto* error = std::get_if<PartsError>(&converted)) return std::move(*error);
    auto& column = std::get<StringColumn>(converted);
    if (column.size() != n) {
      return value_error(label + " must contain " + std::to_string(n) + " values (got " +
                         std::to_string(column.size()) + ")");
    }
    // A widest value of 256 or more is refused. A field that has no max_size gets the widest
    // length, at least 1: a column of empty strings gives 1, one whose longest value is 12 bytes
    // gives 12.
    const std::size_t widest = column.max_length();
    if (widest >= 256) return value_error(label + " contains values wider than 255 encoded bytes");
    if (!field.max_size) field.max_size = static_cast<std::uint16_t>(std::max<std::size_t>(widest, 1));
    columns.emplace_back(std::move(column));
  }

  // The schema is built only after every column has been converted, so column errors come before
  // schema errors.
  auto schema = build_table_schema(std::move(fields));
  if (!schema.ok()) return std::move(schema.error());

  const auto names = structural_names(side);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    for (const std::int32_t id : ids[k]) {
      // Identifiers are checked after the schema; the first zero or negative one is reported under
      // its column's name.
      if (id <= 0) {
        return NetworkError::invalid_structural_id(
            names[k], "value " + std::to_string(id) + " must be greater than 0");
      }
    }
  }
  // Only B needs this: A, being ids[0], set n itself.
  if (side == TableKind::link && ids[1].size() != n) {
    return NetworkError::column_length_mismatch("B", n, ids[1].size());
  }

  auto table = build_table(std::move(schema).value(), std::move(columns), n, names);
  if (!table.ok()) return std::move(table.error());
  return PreparedTable{std::move(table).value(), std::move(ids)};
}

AssemblyResult assemble_network(NetworkParts parts, ColumnConverter& converter) {
  Network network;
  // Lookup tables come first, so a bad table is reported before any column is converted.
  if (auto error = copy_lookup_table(parts.speed_table, "speed_table", network.speed_table)) {
    return std::move(*error);
  }
  if (auto error =
          copy_lookup_table(parts.capacity_table, "capacity_table", network.capacity_table)) {
    return std::move(*error);
  }

  std::vector<ColumnValues<std::int32_t>> node_ids;
  node_ids.push_back(std::move(parts.node_ids));
  auto nodes = prepare_table(TableKind::node, std::move(node_ids), std::move(parts.node.fields),
                             parts.node.column_count, converter);
  if (auto* error = std::get_if<PartsError>(&nodes)) return std::move(*error);
  if (auto* error = std::get_if<NetworkError>(&nodes)) return std::move(*error);

  std::vector<ColumnValues<std::int32_t>> link_ids;
  link_ids.push_back(std::move(parts.link_a));
  link_ids.push_back(std::move(parts.link_b));
  auto links = prepare_table(TableKind::link, std::move(link_ids), std::move(parts.link.fields),
                             parts.link.column_count, converter);
  if (auto* error = std::get_if<PartsError>(&links)) return std::move(*error);
  if (auto* error = std::get_if<NetworkError>(&links)) return std::move(*error);

  // Header settings are checked only after both sides have passed; a missing zone count becomes 0.
  auto settings = prepare_header(parts.banner, parts.run_id, parts.zones.value_or(0),
                                 parts.left_drive);
  if (!settings.ok()) return std::move(settings.error());

  // Both error alternatives have already returned, so these gets always find a PreparedTable.
  auto& node_side = std::get<PreparedTable>(nodes);
  auto& link_side = std::get<PreparedTable>(links);
  network.node_ids = std::move(node_side.ids[0]);
  network.node_table = std::move(node_side.table);
  network.link_a = std::move(link_side.ids[0]);
  network.link_b = std::move(link_side.ids[1]);
  network.link_table = std::move(link_side.table);

  // Built after the move because it needs the final columns: node ids {1, 5}, A {1}, B {7} give a
  // highest id of 7.
  auto header = make_header(
      settings->banner, settings->run_id, settings->zones,
      highest_id({&network.node_ids, &network.link_a, &network.link_b}),
      static_cast<std::uint32_t>(network.link_table.row_count()),
      static_cast<std::uint32_t>(network.node_table.row_count()), settings->left_drive);
  if (!header.ok()) return std::move(header.error());
  network.header = std::move(header).value();
  return network;
}

}  // namespace korvante
