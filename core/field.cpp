/*
 * Validates the fields a caller declares and builds table schemas, whose lookups by name walk the
 * fields in their stored order. make_field_def checks one field on its own; build_table_schema
 * then checks the whole list, refusing repeated names and requiring every string field to carry a
 * size. A string field accepted by make_field_def without max_size must therefore be given a size
 * before build_table_schema takes it.
 */
#include "field.hpp"

#include <array>
#include <unordered_set>

#include "text.hpp"

namespace korvante {

std::string_view field_type_name(FieldType type) {
  return type == FieldType::numeric ? "numeric" : "string";
}

// The arrays are static, so the returned span stays valid after the call.
std::span<const std::string_view> structural_names(TableKind kind) {
  static constexpr std::array<std::string_view, 1> kNode{"N"};
  static constexpr std::array<std::string_view, 2> kLink{"A", "B"};
  if (kind == TableKind::node) return kNode;
  return kLink;
}

std::variant<FieldDef, std::string_view> make_field_def(std::string name,
                                                        std::string_view type_text,
                                                        std::optional<std::uint16_t> max_size) {
  // The checks run in a fixed order and the first failure decides the message: type "text" with
  // max_size 0 reports the type message, not the size one.
  FieldType type;
  if (type_text == "string") {
    type = FieldType::string;
  } else if (type_text == "numeric") {
    type = FieldType::numeric;
  } else {
    return std::string_view("field_type must be 'numeric' or 'string'");
  }
  if (type == FieldType::numeric && max_size) {
    return std::string_view("numeric fields must not declare max_size");
  }
  // An absent max_size passes here for a string field.
  if (type == FieldType::string && max_size && (*max_size == 0 || *max_size > 255)) {
    return std::string_view("string field max_size must be within 1..=255");
  }
  if (name.empty()) return std::string_view("field name must not be empty");
  return FieldDef{std::move(name), type, max_size};
}

// A linear walk that returns the first match, so a schema built unchecked with a repeated name
// only ever finds the earlier entry.
std::optional<std::size_t> TableSchema::position_of(std::string_view name) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].name == name) return i;
  }
  return std::nullopt;
}

const FieldDef* TableSchema::find(std::string_view name) const {
  const auto position = position_of(name);
  // The pointer points into fields_ and stays valid only while this schema lives and keeps its
  // fields.
  return position ? &fields_[*position] : nullptr;
}

std::vector<std::string> TableSchema::field_names() const {
  std::vector<std::string> names;
  names.reserve(fields_.size());
  for (const FieldDef& field : fields_) names.push_back(field.name);
  return names;
}

Result<TableSchema> build_table_schema(std::vector<FieldDef> fields) {
  // A set keeps the duplicate check linear: a caller may hand over a very long field list.
  std::unordered_set<std::string_view> seen;
  seen.reserve(fields.size());
  for (const FieldDef& field : fields) {
    // The set holds views into the names in fields, which is left untouched until it is moved out
    // at the end. A repeated name fails before its own size check is reached.
    if (!seen.insert(field.name).second) return NetworkError::duplicate_field_name(field.name);
    if (field.type == FieldType::string) {
      // An absent size counts as 0 and fails, so a string field with no max_size reports "declares
      // max_size 0".
      const unsigned size = field.max_size.value_or(0);
      if (size == 0 || size > 255) {
        return NetworkError::value_out_of_range("string field " + quoted_name(field.name) +
                                                " declares max_size " + std::to_string(size) +
                                                ", but valid values are 1..=255");
      }
    }
  }
  return TableSchema(std::move(fields));
}

}  // namespace korvante
