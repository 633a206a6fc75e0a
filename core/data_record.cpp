#include "data_record.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <string>

#include "numeric.hpp"
#include "value.hpp"

namespace korvante {
namespace {

constexpr double kMaxId = 2147483647.0;
// The longest sub-record the two-byte length prefix can frame.
constexpr std::size_t kMaxSubRecordSize = 0x7FFF;

// Where one schema field's values go while a body is decoded: a numeric or a string column
// when the field is selected, neither when it is stepped over.
struct FieldSink {
  const FieldDef* field;
  NumericColumn* numbers = nullptr;
  StringColumn* strings = nullptr;
};

// The first failed check of a value that is no identifier (a whole number in 1..2147483647).
[[gnu::cold]] std::unique_ptr<NetworkError> structural_id_error(const Result<NumericValue>& number,
                                                                std::string_view name) {
  const auto fail = [&](std::string detail) {
    return std::make_unique<NetworkError>(
        NetworkError::invalid_structural_id(name, std::move(detail)));
  };
  if (!number.ok()) return fail("value is not numeric");
  const double value = number->value;
  if (!std::isfinite(value)) return fail("value is not finite");
  const std::string text = "value " + shortest_decimal(value);
  if (value != std::trunc(value)) return fail(text + " is not an integer");
  if (value <= 0) return fail(text + " must be greater than 0");
  return fail(text + " exceeds i32::MAX");
}

// The identifier at p: decoded once per row and column, so the checks that pass stay inline.
inline Result<DecodedId> read_structural_id(std::span<const std::uint8_t> body, std::size_t p,
                                            std::string_view name) {
  const auto number = decode_numeric(body, p);
  // NaN fails every comparison and so takes the error path too; in range, the conversion
  // truncates, so the value is whole exactly when the conversion gives it back.
  if (number.ok() && number->value > 0 && number->value <= kMaxId) [[likely]] {
    const auto id = static_cast<std::int32_t>(number->value);
    if (static_cast<double>(id) == number->value) return DecodedId{id, number->next};
  }
  return Result<DecodedId>(structural_id_error(number, name));
}

bool is_default(const Column& column, std::size_t row) {
  if (const auto* numbers = std::get_if<NumericColumn>(&column)) {
    return numbers->values[row] == 0.0;  // both zeros; NaN is a value
  }
  return std::get_if<StringColumn>(&column)->at(row).empty();
}

// The number of fields a row writes: up to its last non-default value.
std::size_t present_fields(const std::vector<Column>& columns, std::size_t row) {
  std::size_t count = columns.size();
  while (count > 0 && is_default(columns[count - 1], row)) --count;
  return count;
}

}  // namespace

Result<DecodedId> decode_structural_id(std::span<const std::uint8_t> body, std::size_t p,
                                       std::string_view name) {
  return read_structural_id(body, p, name);
}

Result<DecodedRecord> decode_data_record(std::span<const std::uint8_t> body,
                                         const DataRecordContext& context) {
  const TableSchema& schema = *context.schema;
  const std::span<const std::string_view> names = context.structural_names;
  assert(!names.empty());
  assert(!context.selection || context.selection->size() == schema.field_count());
  const auto selected = [&](std::size_t i) {
    return !context.selection || (*context.selection)[i];
  };

  // The row count in the header is untrusted, and so is the schema's field count. Every row
  // takes at least its one-byte prefix and every value present at least its tag byte, each at
  // its own position, so a body of L bytes holds at most L rows and at most L stored values.
  // Reserving within those bounds keeps storage in proportion to the bytes really there; rows
  // that leave many fields at their defaults outgrow the reservation and their columns grow.
  const auto reserved_rows =
      static_cast<std::size_t>(std::min<std::uint64_t>(context.expected_rows, body.size()));
  const auto stored_fields = static_cast<std::size_t>(
      context.selection ? std::count(context.selection->begin(), context.selection->end(), true)
                        : schema.field_count());
  const std::size_t reserved_values =
      stored_fields == 0 ? 0 : std::min(reserved_rows, body.size() / stored_fields);

  DecodedRecord decoded;
  decoded.ids.resize(names.size());
  for (auto& ids : decoded.ids) ids.reserve(reserved_rows);

  std::vector<FieldDef> fields;
  std::vector<Column> columns;
  for (std::size_t i = 0; i < schema.field_count(); ++i) {
    if (!selected(i)) continue;
    const FieldDef& field = schema.entry(i);
    fields.push_back(field);
    if (field.type == FieldType::numeric) {
      NumericColumn numbers;
      numbers.values.reserve(reserved_values);
      columns.emplace_back(std::move(numbers));
    } else {
      StringColumn strings;
      strings.reserve(reserved_values, 0);
      columns.emplace_back(std::move(strings));
    }
  }
  // columns is complete, so pointers into it stay valid.
  std::vector<FieldSink> sinks;
  sinks.reserve(schema.field_count());
  for (std::size_t i = 0, j = 0; i < schema.field_count(); ++i) {
    FieldSink sink{&schema.entry(i)};
    if (selected(i)) {
      sink.numbers = std::get_if<NumericColumn>(&columns[j]);
      sink.strings = std::get_if<StringColumn>(&columns[j]);
      ++j;
    }
    sinks.push_back(sink);
  }

  // Values are bounded by the end of the body only; a row's declared end decides where the
  // next row starts and which fields are present.
  const std::size_t size = body.size();
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t length = body[pos];
    std::size_t start = pos + 1;
    if (length >= 0x80) {
      if (size - pos < 2) return NetworkError::unexpected_eof();
      length = ((length & 0x7F) << 8) | body[pos + 1];
      start = pos + 2;
    }
    if (length > size - start) return NetworkError::unexpected_eof().at(context.record_offset);
    const std::size_t end = start + length;

    std::size_t c = start;
    for (std::size_t k = 0; k < names.size(); ++k) {
      KORV_ASSIGN_OR_RETURN(const DecodedId id, read_structural_id(body, c, names[k]));
      decoded.ids[k].push_back(id.id);
      c = id.next;
    }
    for (const FieldSink& sink : sinks) {
      if (c < end) {
        auto next = sink.numbers   ? decode_field_value(*sink.field, body, c, *sink.numbers)
                    : sink.strings ? decode_field_value(*sink.field, body, c, *sink.strings)
                                   : skip_value(body, c);
        if (!next.ok()) return Result<DecodedRecord>(next.take_error());
        c = *next;
      } else if (sink.numbers) {
        sink.numbers->values.push_back(0.0);
      } else if (sink.strings) {
        sink.strings->push_back({});
      }
    }
    pos = end;
  }

  const std::size_t rows = decoded.ids[0].size();
  if (rows != context.expected_rows) {
    return NetworkError::row_count_mismatch(context.record_name, context.expected_rows, rows);
  }
  decoded.table = Table::from_decoded(TableSchema(std::move(fields)), std::move(columns), rows);
  return decoded;
}

Status encode_data_record(const RecordTag& tag, std::span<const std::span<const std::int32_t>> ids,
                          const std::vector<Column>& columns, RecordWriter& out) {
  assert(!ids.empty());
  const std::size_t rows = ids[0].size();
  const std::size_t fields = columns.size();
  for ([[maybe_unused]] const auto& column : ids) assert(column.size() == rows);
  for ([[maybe_unused]] const auto& column : columns) assert(column_size(column) == rows);

  // Typical rows take one to three bytes per value; both buffers grow when that is not enough.
  std::vector<std::uint8_t> body;
  body.reserve(rows * (3 * fields + 4 * ids.size() + 2) + 4);
  body.insert(body.end(), tag.bytes.begin(), tag.bytes.end());
  std::vector<std::uint8_t> row;
  row.reserve(9 * fields + 18);

  for (std::size_t r = 0; r < rows; ++r) {
    row.clear();
    for (const auto& column : ids) encode_numeric(column[r], row);
    const std::size_t present = present_fields(columns, r);
    for (std::size_t i = 0; i < present; ++i) {
      if (const auto* numbers = std::get_if<NumericColumn>(&columns[i])) {
        encode_numeric(numbers->values[r], row);
      } else {
        KORV_TRY(encode_string(std::get_if<StringColumn>(&columns[i])->at(r), row));
      }
    }
    const std::size_t size = row.size();
    if (size > kMaxSubRecordSize) {
      return NetworkError::value_out_of_range(
          std::string(tag.name) + " row " + std::to_string(r) + " encodes to " +
          std::to_string(size) + " bytes, which exceeds the maximum row length of 32767 bytes");
    }
    if (size < 0x80) {
      body.push_back(static_cast<std::uint8_t>(size));
    } else {
      body.push_back(static_cast<std::uint8_t>(0x80 | (size >> 8)));
      body.push_back(static_cast<std::uint8_t>(size & 0xFF));
    }
    body.insert(body.end(), row.begin(), row.end());
  }
  // Only a complete record is emitted.
  return out.write_record(body, tag.name);
}

}  // namespace korvante
