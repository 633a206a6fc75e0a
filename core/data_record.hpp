// The NOD and LNK records: one length-prefixed sub-record of tagged values per row.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "field.hpp"
#include "record.hpp"
#include "result.hpp"
#include "table.hpp"

namespace korvante {

// One flag per schema field: set fields are decoded and stored, the others stepped over.
using FieldSelection = std::vector<bool>;

struct DataRecordContext {
  std::string_view record_name;                         // "NOD" or "LNK"
  std::span<const std::string_view> structural_names;   // {"N"} or {"A", "B"}
  const TableSchema* schema;                            // as read from NVR or LVR
  std::uint64_t expected_rows;                          // NodeRecs or Links
  const FieldSelection* selection;                      // null: every field
  std::uint64_t record_offset;                          // input position just past the record
};

struct DecodedRecord {
  std::vector<std::vector<std::int32_t>> ids;  // one column per structural name, in order
  Table table;
};

// body is the payload after its 4-byte tag.
Result<DecodedRecord> decode_data_record(std::span<const std::uint8_t> body,
                                         const DataRecordContext& context);

struct DecodedId {
  std::int32_t id;
  std::size_t next;
};
Result<DecodedId> decode_structural_id(std::span<const std::uint8_t> body, std::size_t p,
                                       std::string_view name);

// Appends one complete framed record (length field, tag, body) to out. Fails, before anything
// of the record is emitted, on a string over 255 bytes or a row too long for its prefix.
Status encode_data_record(const RecordTag& tag,
                          std::span<const std::span<const std::int32_t>> ids,
                          const std::vector<Column>& columns, RecordWriter& out);

}  // namespace korvante
