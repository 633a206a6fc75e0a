#include "data_record.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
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
enum class SinkKind : std::uint8_t { skip, numbers, strings };
struct FieldSink {
  const FieldDef* field;
  SinkKind kind = SinkKind::skip;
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

// An identifier in one of the positive integer forms (tags 0x01 to 0x5F), which is how every
// identifier below 2 to the 27th is written: taken without going through float64. Returns
// false, with p unchanged, for anything else; the full decoder then reads the value.
[[gnu::always_inline]] inline bool take_small_id(std::span<const std::uint8_t> body, std::size_t& p,
                                                 std::int32_t& id) {
  if (p >= body.size()) return false;
  const std::uint8_t tag = body[p];
  if (tag >= 0x48 && tag < 0x60) {
    const unsigned width = (tag >> 3) & 3;
    if (width >= body.size() - p) return false;
    const std::uint32_t magnitude =
        (std::uint32_t{tag & 7u} << (8 * width)) | detail::load_le(body.data() + p + 1, width);
    if (magnitude == 0) return false;
    id = static_cast<std::int32_t>(magnitude);
    p += 1 + width;
    return true;
  }
  if (tag == 0 || tag >= 0x48) return false;
  id = tag;
  p += 1;
  return true;
}

// An identifier as encode_numeric_to writes it, taking the integer form directly for the
// identifiers that have one (every valid identifier below 2 to the 27th).
inline std::size_t encode_identifier(std::int32_t id, std::uint8_t* out) {
  if (id > 0 && id < (1 << 27)) {
    return detail::encode_integer(static_cast<std::uint32_t>(id), false, out);
  }
  return encode_numeric_to(id, out);
}

// The longest encoding of one row: its length prefix, the identifiers and every field value,
// each as long as its type allows (a string: its tag, its length byte and 255 bytes).
std::size_t longest_row(std::size_t id_columns, const std::vector<Column>& columns) {
  std::size_t size = 2 + kMaxNumberSize * id_columns;
  for (const Column& column : columns) {
    size += std::holds_alternative<NumericColumn>(column) ? kMaxNumberSize : kMaxStringValueSize;
  }
  return size;
}

}  // namespace

Result<DecodedId> decode_structural_id(std::span<const std::uint8_t> body, std::size_t p,
                                       std::string_view name) {
  const auto number = decode_numeric(body, p);
  // NaN fails every comparison and so takes the error path too; in range, the conversion
  // truncates, so the value is whole exactly when the conversion gives it back.
  if (number.ok() && number->value > 0 && number->value <= kMaxId) {
    const auto id = static_cast<std::int32_t>(number->value);
    if (static_cast<double>(id) == number->value) return DecodedId{id, number->next};
  }
  return Result<DecodedId>(structural_id_error(number, name));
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
      sink.kind = sink.numbers ? SinkKind::numbers : SinkKind::strings;
      ++j;
    }
    sinks.push_back(sink);
  }
  const FieldSink* const sinks_end = sinks.data() + sinks.size();

  // Values are bounded by the end of the body only; a row's declared end decides where the
  // next row starts and which fields are present. The common forms are taken inline; any
  // other value, and every failure, goes through the full decoders.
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
      std::int32_t id;
      if (!take_small_id(body, c, id)) {
        KORV_ASSIGN_OR_RETURN(const DecodedId decoded_id, decode_structural_id(body, c, names[k]));
        id = decoded_id.id;
        c = decoded_id.next;
      }
      decoded.ids[k].push_back(id);
    }
    // Once c reaches the row's end, every later field is absent from the row.
    const FieldSink* sink = sinks.data();
    for (; sink != sinks_end && c < end; ++sink) {
      // c < end <= size: the tag is there. Sound numbers, and values stepped over whose size
      // the tag gives, are taken here; everything else goes through the full decoders.
      const std::uint8_t tag = body[c];
      const TagInfo info = kTagTable[tag];
      const bool fits = info.size <= size - c;
      if (sink->kind == SinkKind::numbers) {
        if (info.kind == TagKind::number && fits) [[likely]] {
          sink->numbers->values.push_back(number_at(body.data() + c));
          c += info.size;
        } else {
          KORV_ASSIGN_OR_RETURN(c, decode_field_value(*sink->field, body, c, *sink->numbers));
        }
      } else if (sink->kind == SinkKind::skip) {
        if (info.kind != TagKind::invalid && tag != 0xFF && fits) [[likely]] {
          c += info.size;
        } else {
          KORV_ASSIGN_OR_RETURN(c, skip_value(body, c));
        }
      } else if (tag == 0xC0) {  // the empty string: nothing to trim, repair or check
        sink->strings->push_back({});
        ++c;
      } else {
        KORV_ASSIGN_OR_RETURN(c, decode_field_value(*sink->field, body, c, *sink->strings));
      }
    }
    for (; sink != sinks_end; ++sink) {
      if (sink->kind == SinkKind::numbers) sink->numbers->values.push_back(0.0);
      if (sink->kind == SinkKind::strings) sink->strings->push_back({});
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
  for ([[maybe_unused]] const auto& column : ids) assert(column.size() == rows);
  for ([[maybe_unused]] const auto& column : columns) assert(column_size(column) == rows);

  // Each row is encoded in place, one byte after its start, on the guess that its length fits
  // the one-byte prefix; a longer row is moved up by one byte to make room for two.
  ByteBlocks body;
  body.append(tag.bytes);
  const std::size_t room = longest_row(ids.size(), columns);
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint8_t* const prefix = body.room(room);
    std::uint8_t* const row = prefix + 1;
    std::uint8_t* p = row;
    for (const auto& column : ids) p += encode_identifier(column[r], p);
    // Every field is written; the row then ends after its last non-default value (a numeric
    // value not equal to 0, NaN included, or a non-empty string).
    std::uint8_t* row_end = p;
    for (const Column& column : columns) {
      if (const auto* numbers = std::get_if<NumericColumn>(&column)) {
        const double value = numbers->values[r];
        p += encode_numeric_to(value, p);
        if (value != 0.0) row_end = p;
      } else {
        const std::string_view value = std::get_if<StringColumn>(&column)->at(r);
        KORV_ASSIGN_OR_RETURN(p, encode_string_to(value, p));
        if (!value.empty()) row_end = p;
      }
    }
    const auto size = static_cast<std::size_t>(row_end - row);
    if (size > kMaxSubRecordSize) {
      return NetworkError::value_out_of_range(
          std::string(tag.name) + " row " + std::to_string(r) + " encodes to " +
          std::to_string(size) + " bytes, which exceeds the maximum row length of 32767 bytes");
    }
    if (size < 0x80) {
      *prefix = static_cast<std::uint8_t>(size);
      body.commit(1 + size);
    } else {
      std::memmove(row + 1, row, size);
      prefix[0] = static_cast<std::uint8_t>(0x80 | (size >> 8));
      prefix[1] = static_cast<std::uint8_t>(size & 0xFF);
      body.commit(2 + size);
    }
  }
  // Only a complete record is emitted.
  return out.write_record(std::move(body), tag.name);
}

}  // namespace korvante
