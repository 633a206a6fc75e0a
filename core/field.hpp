// Field definitions and table schemas: the declared fields of the node and link tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.hpp"

namespace korvante {

enum class FieldType : std::uint8_t { numeric, string };

// "numeric" or "string": the only text forms of a type.
std::string_view field_type_name(FieldType type);

enum class TableKind : std::uint8_t { node, link };

// The structural names of a kind, in order: {"N"} for nodes, {"A", "B"} for links.
std::span<const std::string_view> structural_names(TableKind kind);

struct FieldDef {
  std::string name;
  FieldType type = FieldType::numeric;
  // Absent for numeric fields; 1..255 for a stored string field; may be absent in a string
  // field a caller supplies (resolved from the data when a network is built).
  std::optional<std::uint16_t> max_size;

  bool operator==(const FieldDef&) const = default;
};

// Validates one caller field: the type text, then max_size against the type, then the name.
// Returns the definition or one of the four plain messages (raised as ValueError in Python).
std::variant<FieldDef, std::string_view> make_field_def(std::string name,
                                                        std::string_view type_text,
                                                        std::optional<std::uint16_t> max_size);

// The declared fields of one table in order; an entry's position is its index.
class TableSchema {
 public:
  TableSchema() = default;
  // Takes the fields as given, unchecked: used for schemas decoded from a file and selections.
  explicit TableSchema(std::vector<FieldDef> fields) : fields_(std::move(fields)) {}

  std::size_t field_count() const { return fields_.size(); }
  const FieldDef& entry(std::size_t position) const { return fields_[position]; }
  const std::vector<FieldDef>& fields() const { return fields_; }
  // Position of the first entry named exactly name, if any.
  std::optional<std::size_t> position_of(std::string_view name) const;
  const FieldDef* find(std::string_view name) const;
  std::vector<std::string> field_names() const;

  bool operator==(const TableSchema&) const = default;

 private:
  std::vector<FieldDef> fields_;
};

// Builds a schema from resolved fields: no repeated name, every string max_size in 1..255.
Result<TableSchema> build_table_schema(std::vector<FieldDef> fields);

}  // namespace korvante
