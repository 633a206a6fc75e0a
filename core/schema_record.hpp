// The NVR and LVR records: the declared fields of the node and link tables.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "field.hpp"
#include "result.hpp"

namespace korvante {

// The whole payload, tag included. Names are written unchanged. Never fails.
std::vector<std::uint8_t> encode_schema_record(TableKind kind, const TableSchema& schema);
// payload includes its (already checked) tag; record_name is "NVR" or "LVR" for messages.
Result<TableSchema> decode_schema_record(std::span<const std::uint8_t> payload,
                                         std::string_view record_name, TableKind kind);

}  // namespace korvante
