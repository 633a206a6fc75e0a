/*
 * Encodes and decodes the NVR and LVR schema records. After the 4-byte tag comes a decimal count,
 * then NUL-terminated entries: the table kind's structural names first, then each declared field
 * as a bare name (numeric) or "name=size" (string). Decoding splits the text with NulPieces, drops
 * empty pieces, and checks the count against the entries found and against the structural minimum.
 * It then turns only the entries after the structural ones into FieldDefs.
 */
#include "schema_record.hpp"

#include <limits>
#include <optional>
#include <string>

#include "record.hpp"
#include "text.hpp"

namespace korvante {
namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The pieces of text between NUL bytes; a trailing NUL yields a final empty piece.
class NulPieces {
 public:
  explicit NulPieces(std::string_view text) : rest_(text) {}

  bool done() const { return done_; }
  // Returns the text up to the next NUL and drops both from rest_: "a\0b\0" yields "a", then "b",
  // then "" with done set.
  std::string_view next() {
    const std::size_t nul = rest_.find('\0');
    if (nul == std::string_view::npos) {
      done_ = true;
      return rest_;
    }
    const std::string_view piece = rest_.substr(0, nul);
    rest_.remove_prefix(nul + 1);
    return piece;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// One declared entry: a bare name is numeric, "name=size" a string field.
Result<FieldDef> decode_field_entry(std::string_view entry, std::string_view record_name) {
  const std::size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return FieldDef{std::string(entry), FieldType::numeric, {}};
  const std::string_view name = entry.substr(0, equals);
  const std::string_view size_text = entry.substr(equals + 1);
  // The parse is capped at the uint16 maximum; the check below narrows an accepted size to 1..255,
  // so "CODE=40" is a string field of size 40, while "CODE=0" or "CODE=300" fails.
  const auto size = parse_unsigned(size_text, std::numeric_limits<std::uint16_t>::max());
  if (!size) {
    return NetworkError::invalid_schema(
        record_name,
        "invalid string size for field " + in_quotes(name) + ": " + in_quotes(size_text));
  }
  // Checked after the size, so "=abc" reports the bad size rather than the empty name.
  if (name.empty()) return NetworkError::invalid_schema(record_name, "string field name is empty");
  if (*size == 0 || *size > 255) {
    return NetworkError::invalid_schema(
        record_name,
        "invalid string size for field " + in_quotes(name) + ": " + std::to_string(*size));
  }
  return FieldDef{std::string(name), FieldType::string, static_cast<std::uint16_t>(*size)};
}

}  // namespace

std::vector<std::uint8_t> encode_schema_record(TableKind kind, const TableSchema& schema) {
  const RecordTag& tag = kind == TableKind::node ? kNvrTag : kLvrTag;
  const auto structural = structural_names(kind);
  // The count covers the structural names as well as the declared fields, as decode_schema_record
  // expects.
  const std::string count = std::to_string(structural.size() + schema.field_count());

  // Reserve estimate: tag, count and NUL, each structural name with its NUL, and each field name
  // plus 5 (room for "=255" and a NUL); numeric fields overestimate by 4.
  std::size_t size = tag.bytes.size() + count.size() + 1;
  for (const std::string_view name : structural) size += name.size() + 1;
  for (const FieldDef& field : schema.fields()) size += field.name.size() + 5;  // "=255" + NUL

  std::vector<std::uint8_t> payload;
  payload.reserve(size);
  const auto append = [&payload](std::string_view text) {
    payload.insert(payload.end(), text.begin(), text.end());
  };
  payload.insert(payload.end(), tag.bytes.begin(), tag.bytes.end());
  append(count);
  payload.push_back(0);
  for (const std::string_view name : structural) {
    append(name);
    payload.push_back(0);
  }
  for (const FieldDef& field : schema.fields()) {
    append(field.name);
    if (field.type == FieldType::string) {
      payload.push_back('=');
      append(std::to_string(field.max_size.value_or(0)));
    }
    payload.push_back(0);
  }
  return payload;
}

Result<TableSchema> decode_schema_record(std::span<const std::uint8_t> payload,
                                         std::string_view record_name, TableKind kind) {
  const auto fail = [record_name](std::string detail) {
    return NetworkError::invalid_schema(record_name, std::move(detail));
  };
  // A payload must be at least 4 bytes. The tag bytes are skipped here without being compared, and
  // a payload of exactly 4 bytes gives an empty count, handed to parse_unsigned.
  if (payload.size() <= 3) return fail("payload too short");

  NulPieces pieces(as_text(payload.subspan(4)));
  const std::string_view count_text = pieces.next();
  if (!is_valid_utf8(count_text)) return fail("invalid field count encoding");
  const auto count =
      parse_unsigned(trim_white_space(count_text), std::numeric_limits<std::uint64_t>::max());
  if (!count) return fail("invalid field count: " + in_quotes(count_text));

  // Entries are views into the payload; their number is bounded by its size, not by the count.
  std::vector<std::string_view> entries;
  while (!pieces.done()) {
    const std::string_view piece = pieces.next();
    // Empty pieces, from the trailing NUL or from consecutive NULs, are dropped and not counted as
    // entries.
    if (piece.empty()) continue;
    if (!is_valid_utf8(piece)) return fail("invalid field name encoding");
    entries.push_back(piece);
  }
  // With a declared count of 5, exactly 5 non-empty entries must follow.
  if (*count != entries.size()) {
    return fail("declared " + std::to_string(*count) + " fields but found " +
                std::to_string(entries.size()));
  }
  const std::size_t structural_count = structural_names(kind).size();
  // Since the count equals entries.size() here, this check keeps the subtraction in the reserve
  // below from wrapping.
  if (*count < structural_count) {
    return fail("declared " + std::to_string(*count) + " fields but expected at least " +
                std::to_string(structural_count) + " structural fields");
  }

  // The structural entries lead the list; they are skipped without being compared.
  std::vector<FieldDef> fields;
  fields.reserve(entries.size() - structural_count);
  for (std::size_t i = structural_count; i < entries.size(); ++i) {
    // The first malformed entry aborts the whole decode with its own error.
    KORV_ASSIGN_OR_RETURN(FieldDef field, decode_field_entry(entries[i], record_name));
    fields.push_back(std::move(field));
  }
  return TableSchema(std::move(fields));
}

}  // namespace korvante
