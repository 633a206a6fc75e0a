#include "data_record.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "huge_pages.hpp"
#include "numeric.hpp"
#include "value.hpp"

namespace korvante {
namespace {

constexpr double kMaxId = 2147483647.0;
// The longest sub-record the two-byte length prefix can frame.
constexpr std::size_t kMaxSubRecordSize = 0x7FFF;

// The numeric and identifier columns grow by this many rows at a time while a body is decoded,
// and are written through plain pointers in between.
constexpr std::size_t kGrowthRows = 4096;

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
// identifier below 2 to the 27th is written, taken without going through float64 from a value
// with kMaxNumberSize readable bytes. Returns 0 for anything else, which the full decoder then
// reads.
[[gnu::always_inline]] inline std::int32_t small_id_at(const std::uint8_t* v, std::size_t& size) {
  const std::uint64_t word = detail::load_le64(v);
  const auto tag = static_cast<unsigned>(word & 0xFF);
  if (tag < 0x48) {
    size = 1;
    return static_cast<std::int32_t>(tag);
  }
  if (tag >= 0x60) return 0;
  size = 1 + ((tag >> 3) & 3);
  return static_cast<std::int32_t>(detail::integer_magnitude(word));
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

Column reserved_column(const FieldDef& field, std::size_t values) {
  if (field.type == FieldType::numeric) {
    NumericColumn numbers;
    numbers.values.reserve(values);
    return numbers;
  }
  StringColumn strings;
  strings.reserve(values, 0);
  return strings;
}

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
  DataRecordDecoder decoder(context, body.size());
  KORV_TRY(decoder.decode(body, true));
  return decoder.finish();
}

DataRecordDecoder::DataRecordDecoder(const DataRecordContext& context, std::size_t body_size)
    : context_(context) {
  const TableSchema& schema = *context.schema;
  assert(!context.structural_names.empty());
  assert(!context.selection || context.selection->size() == schema.field_count());

  // The row count in the header is untrusted, and so is the schema's field count. Every row
  // takes at least its one-byte prefix and every value present at least its tag byte, each at
  // its own position, so a body of L bytes holds at most L rows and at most L stored values.
  // Reserving within those bounds keeps storage in proportion to the bytes really there; rows
  // that leave many fields at their defaults outgrow the reservation and their columns grow.
  const auto reserved_rows =
      static_cast<std::size_t>(std::min<std::uint64_t>(context.expected_rows, body_size));
  const auto stored_fields = static_cast<std::size_t>(
      context.selection ? std::count(context.selection->begin(), context.selection->end(), true)
                        : schema.field_count());
  reserved_values_ = stored_fields == 0 ? 0 : std::min(reserved_rows, body_size / stored_fields);

  decoded_.ids.resize(context.structural_names.size());
  // A large reservation takes whole huge pages (column_values.hpp).
  for (auto& ids : decoded_.ids) ids.reserve(reserved_rows);
  id_out_.resize(decoded_.ids.size());
  add_sinks(reserved_values_);
}

DataRecordDecoder::DataRecordDecoder(const DataRecordContext& context,
                                     std::span<std::int32_t* const> ids,
                                     std::span<double* const> numbers, std::size_t rows)
    : context_(context), id_out_(ids.begin(), ids.end()), room_(rows) {
  assert(ids.size() == context.structural_names.size());
  add_sinks(0);
  std::size_t j = 0;
  for (FieldSink& sink : sinks_) {
    if (sink.kind == SinkKind::numbers) sink.out = numbers[j++];
  }
  assert(j == numbers.size());
}

// The selected fields' columns, each reserving room for reserved_values values, and one sink
// per schema field.
void DataRecordDecoder::add_sinks(std::size_t reserved_values) {
  const TableSchema& schema = *context_.schema;
  const auto selected = [&](std::size_t i) {
    return !context_.selection || (*context_.selection)[i];
  };
  for (std::size_t i = 0; i < schema.field_count(); ++i) {
    if (!selected(i)) continue;
    const FieldDef& field = schema.entry(i);
    fields_.push_back(field);
    columns_.push_back(reserved_column(field, reserved_values));
  }
  // columns_ is complete, so pointers into it stay valid.
  sinks_.reserve(schema.field_count());
  for (std::size_t i = 0, j = 0; i < schema.field_count(); ++i) {
    FieldSink sink{&schema.entry(i)};
    if (selected(i)) {
      sink.numbers = std::get_if<NumericColumn>(&columns_[j]);
      sink.strings = std::get_if<StringColumn>(&columns_[j]);
      sink.kind = sink.numbers ? SinkKind::numbers : SinkKind::strings;
      ++j;
    }
    sinks_.push_back(sink);
  }
}

// The identifier and numeric columns are sized ahead of the rows decoded, a block of rows at a
// time, and each value is stored at its row; finish cuts them to the rows decoded.
void DataRecordDecoder::grow() {
  // Within the reservation first, so that the columns move only when rows outgrow it.
  room_ = room_ < reserved_values_ && room_ + kGrowthRows > reserved_values_ ? reserved_values_
                                                                             : room_ + kGrowthRows;
  for (std::size_t k = 0; k < decoded_.ids.size(); ++k) {
    decoded_.ids[k].resize(room_);
    id_out_[k] = decoded_.ids[k].data();
  }
  for (FieldSink& sink : sinks_) {
    if (sink.kind != SinkKind::numbers) continue;
    sink.numbers->values.resize(room_);
    sink.out = sink.numbers->values.data();
  }
}

// Takes the value at c (c < size) for one field when it is in a common form and sound: a number
// (in a roomy row only), a value stepped over whose size its tag gives, or a string that
// decodes. Returns false, with nothing stored and c unchanged, for anything else.
[[gnu::always_inline]] inline bool DataRecordDecoder::take_value(const FieldSink& sink,
                                                                 const std::uint8_t* bytes,
                                                                 std::size_t size, std::size_t& c,
                                                                 bool roomy, std::size_t row) {
  const std::uint8_t tag = bytes[c];
  const TagInfo info = kTagTable[tag];
  if (sink.kind == SinkKind::numbers) {
    if (info.kind != TagKind::number || !roomy) return false;
    sink.out[row] = number_at_padded(bytes + c);
    c += info.size;
  } else if (sink.kind == SinkKind::skip) {
    if (info.kind == TagKind::invalid || tag == 0xFF || info.size > size - c) return false;
    c += info.size;
  } else if (tag == 0xC0) {  // the empty string: nothing to trim, repair or check
    sink.strings->push_back({});
    ++c;
  } else {
    auto next = decode_field_value(*sink.field, {bytes, size}, c, *sink.strings);
    if (!next.ok()) return false;
    c = *next;
  }
  return true;
}

// The value at c for one field through the full decoders, which report what is wrong with it.
Status DataRecordDecoder::take_value_slowly(const FieldSink& sink,
                                            std::span<const std::uint8_t> body, std::size_t& c,
                                            std::size_t row) {
  switch (sink.kind) {
    case SinkKind::numbers: {
      auto number = decode_numeric(body, c);
      if (!number.ok()) return Status(numeric_field_error(*sink.field, number.take_error()));
      sink.out[row] = number->value;
      c = number->next;
      return {};
    }
    case SinkKind::skip: {
      KORV_ASSIGN_OR_RETURN(c, skip_value(body, c));
      return {};
    }
    case SinkKind::strings: {
      KORV_ASSIGN_OR_RETURN(c, decode_field_value(*sink.field, body, c, *sink.strings));
      return {};
    }
  }
  return {};
}

// A field absent from its row: 0.0 or the empty string when it is selected.
[[gnu::always_inline]] inline void DataRecordDecoder::take_default(const FieldSink& sink,
                                                                   std::size_t row) {
  if (sink.kind == SinkKind::numbers) sink.out[row] = 0.0;
  if (sink.kind == SinkKind::strings) sink.strings->push_back({});
}

// Where the row whose length prefix is at pos (pos < size) starts and ends, or nothing when
// its prefix or its declared end runs past size.
[[gnu::always_inline]] inline std::optional<DataRecordDecoder::RowSpan> DataRecordDecoder::row_at(
    const std::uint8_t* bytes, std::size_t size, std::size_t pos) {
  std::size_t length = bytes[pos];
  std::size_t start = pos + 1;
  if (length >= 0x80) {
    if (size - pos < 2) return std::nullopt;
    length = ((length & 0x7F) << 8) | bytes[pos + 1];
    start = pos + 2;
  }
  if (length > size - start) return std::nullopt;
  return RowSpan{start, start + length};
}

// Values are bounded by the end of the body only; a row's declared end decides where the next
// row starts and which fields are present.
//
// Each value's size is in its tag, so the values of a row can only be found one after the
// other, each waiting for the tag before it. The rows themselves are found from their length
// prefixes alone, so the values of neighbouring rows are walked side by side, a field of each
// row in turn, and the processor follows the rows' chains of tags at once. Only rows whose
// every value is in a common form are taken this way; any other row is decoded on its own,
// in order, so that results and errors stay those of decoding one row after the other.
Result<std::size_t> DataRecordDecoder::decode(std::span<const std::uint8_t> window, bool at_end) {
  const std::size_t size = window.size();
  const std::uint8_t* const bytes = window.data();
  std::size_t pos = 0;
  while (pos < size && (at_end || size - pos >= kMaxRowSpan)) {
    const std::optional<RowSpan> row = row_at(bytes, size, pos);
    if (!row) {
      if (bytes[pos] >= 0x80 && size - pos < 2) return NetworkError::unexpected_eof();
      return NetworkError::unexpected_eof().at(context_.record_offset);
    }
    if (rows_ == room_) grow();
    KORV_TRY(decode_group_or_row(bytes, size, at_end, *row, pos));
  }
  return pos;
}

Status DataRecordDecoder::decode_slice(std::span<const std::uint8_t> window) {
  std::size_t pos = 0;
  while (rows_ < room_) {
    const std::optional<RowSpan> row = row_at(window.data(), window.size(), pos);
    assert(row);
    KORV_TRY(decode_group_or_row(window.data(), window.size(), true, *row, pos));
  }
  return {};
}

std::vector<StringColumn> DataRecordDecoder::take_string_columns() {
  std::vector<StringColumn> strings;
  for (Column& column : columns_) {
    if (auto* values = std::get_if<StringColumn>(&column)) strings.push_back(std::move(*values));
  }
  return strings;
}

// The rows from row on: a group side by side when it can be, else the one row alone. pos moves
// past what was decoded.
[[gnu::always_inline]] inline Status DataRecordDecoder::decode_group_or_row(
    const std::uint8_t* bytes, std::size_t size, bool at_end, RowSpan row, std::size_t& pos) {
  RowGroup group;
  if (gather_rows(bytes, size, at_end, row, group) && decode_rows_together(bytes, size, group)) {
    rows_ += group.size();
    pos = group.back().end;
    return {};
  }
  KORV_TRY(decode_row(bytes, size, row));
  ++rows_;
  pos = row.end;
  return {};
}

// The group of rows starting with first, when every one of them is whole in the window, ends
// far enough before its end for the wide loads of numbers, and has room in the columns.
[[gnu::always_inline]] inline bool DataRecordDecoder::gather_rows(const std::uint8_t* bytes,
                                                                  std::size_t size, bool at_end,
                                                                  RowSpan first,
                                                                  RowGroup& group) const {
  if (room_ - rows_ < group.size()) return false;
  group[0] = first;
  for (std::size_t i = 0;; ++i) {
    if (size - group[i].end < kMaxNumberSize) return false;
    if (i + 1 == group.size()) return true;
    const std::size_t next = group[i].end;
    if (!at_end && size - next < kMaxRowSpan) return false;
    const std::optional<RowSpan> row = row_at(bytes, size, next);
    if (!row) return false;
    group[i + 1] = *row;
  }
}

// Decodes the group's rows side by side if every value is in a common form; otherwise stores
// nothing that decoding them one by one would not overwrite, and returns false.
bool DataRecordDecoder::decode_rows_together(const std::uint8_t* bytes, std::size_t size,
                                             const RowGroup& group) {
  const std::size_t first = rows_;
  std::array<std::size_t, kRowsTogether> c;
  for (std::size_t i = 0; i < group.size(); ++i) c[i] = group[i].start;
  for (std::size_t k = 0; k < id_out_.size(); ++k) {
#pragma GCC unroll 4
    for (std::size_t i = 0; i < group.size(); ++i) {
      std::size_t id_size;
      const std::int32_t id = c[i] < group[i].end ? small_id_at(bytes + c[i], id_size) : 0;
      if (id <= 0) return false;
      id_out_[k][first + i] = id;
      c[i] += id_size;
    }
  }
  for (const FieldSink& sink : sinks_) {
#pragma GCC unroll 4
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (c[i] >= group[i].end) {
        take_default(sink, first + i);
      } else if (!take_value(sink, bytes, size, c[i], true, first + i)) {
        for (const FieldSink& strings : sinks_) {
          if (strings.kind == SinkKind::strings) strings.strings->truncate(first);
        }
        return false;
      }
    }
  }
  return true;
}

// One row, its values bounded by size (the body's end, or a window's end that no value of the
// row can reach). The common forms are taken inline; any other value, and every failure, goes
// through the full decoders.
Status DataRecordDecoder::decode_row(const std::uint8_t* bytes, std::size_t size, RowSpan row) {
  const std::span<const std::uint8_t> body(bytes, size);
  // In a row that ends at least kMaxNumberSize bytes before the body does, every number that
  // starts within the row is whole and can be read with one wide load.
  const bool roomy = size - row.end >= kMaxNumberSize;

  std::size_t c = row.start;
  for (std::size_t k = 0; k < id_out_.size(); ++k) {
    std::size_t id_size;
    std::int32_t id = roomy && c < row.end ? small_id_at(bytes + c, id_size) : 0;
    if (id > 0) [[likely]] {
      c += id_size;
    } else {
      KORV_ASSIGN_OR_RETURN(const DecodedId decoded_id,
                            decode_structural_id(body, c, context_.structural_names[k]));
      id = decoded_id.id;
      c = decoded_id.next;
    }
    id_out_[k][rows_] = id;
  }
  // Once c reaches the row's end, every later field is absent from the row.
  const FieldSink* sink = sinks_.data();
  const FieldSink* const sinks_end = sink + sinks_.size();
  for (; sink != sinks_end && c < row.end; ++sink) {
    if (!take_value(*sink, bytes, size, c, roomy, rows_)) {
      KORV_TRY(take_value_slowly(*sink, body, c, rows_));
    }
  }
  for (; sink != sinks_end; ++sink) take_default(*sink, rows_);
  return {};
}

Result<DecodedRecord> DataRecordDecoder::finish() {
  if (rows_ != context_.expected_rows) {
    return NetworkError::row_count_mismatch(context_.record_name, context_.expected_rows, rows_);
  }
  for (auto& ids : decoded_.ids) ids.resize(rows_);
  for (FieldSink& sink : sinks_) {
    if (sink.kind == SinkKind::numbers) sink.numbers->values.resize(rows_);
  }
  decoded_.table = Table::from_decoded(TableSchema(std::move(fields_)), std::move(columns_), rows_);
  return std::move(decoded_);
}

namespace {

// Encodes rows [first, last) after the content of body.
Status encode_rows(std::string_view record_name,
                   std::span<const std::span<const std::int32_t>> ids,
                   const std::vector<Column>& columns, std::size_t first, std::size_t last,
                   ByteBlocks& body) {
  // Each column as a plain pointer, so that the row loop need not look into the variant. A
  // numeric column whose every value in the rows is proven to take an integer form is written
  // without trying the other forms.
  struct ColumnSource {
    const double* numbers;
    const StringColumn* strings;
    bool whole;
  };
  std::vector<ColumnSource> sources;
  sources.reserve(columns.size());
  for (const Column& column : columns) {
    const auto* numbers = std::get_if<NumericColumn>(&column);
    const double* values = numbers ? numbers->values.data() : nullptr;
    sources.push_back({values, std::get_if<StringColumn>(&column),
                       values != nullptr && all_in_integer_forms(values + first, last - first)});
  }

  // Each row is encoded in place, one byte after its start, on the guess that its length fits
  // the one-byte prefix; a longer row is moved up by one byte to make room for two.
  const std::size_t room = longest_row(ids.size(), columns);
  for (std::size_t r = first; r < last; ++r) {
    std::uint8_t* const prefix = body.room(room);
    std::uint8_t* const row = prefix + 1;
    std::uint8_t* p = row;
    for (const auto& column : ids) p += encode_identifier(column[r], p);
    // Every field is written; the row then ends after its last non-default value (a numeric
    // value not equal to 0, NaN included, or a non-empty string).
    std::uint8_t* row_end = p;
    for (const ColumnSource& column : sources) {
      if (column.numbers) {
        const double value = column.numbers[r];
        p += column.whole ? encode_whole_to(value, p) : encode_numeric_to(value, p);
        if (value != 0.0) row_end = p;
      } else {
        const std::string_view value = column.strings->at(r);
        KORV_ASSIGN_OR_RETURN(p, encode_string_to(value, p));
        if (!value.empty()) row_end = p;
      }
    }
    const auto size = static_cast<std::size_t>(row_end - row);
    if (size > kMaxSubRecordSize) {
      return NetworkError::value_out_of_range(
          std::string(record_name) + " row " + std::to_string(r) + " encodes to " +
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
  return {};
}

// Rows per slice of a parallel write: given, or a share of the rows per thread (two slices per
// thread), at least kDefaultChunkRows. Slices are written into blocks of their own, which are
// fresh memory, so fewer and larger slices fault fewer pages in (large blocks are in huge pages).
std::size_t write_chunk_rows(std::size_t rows, const Parallelism& parallelism) {
  if (parallelism.chunk_rows > 0) return parallelism.chunk_rows;
  const std::size_t slices = std::max<std::size_t>(2 * parallelism.threads, 1);
  return std::max(kDefaultChunkRows, (rows + slices - 1) / slices);
}

// Rows [first, last) encoded after the content of body: a slice of chunk rows per task, each
// into blocks of its own, the first as large as a quarter of the slice's longest encoding (rows
// are seldom longer), spliced in order. The first slice that fails holds the first failing row.
// beside, when given, is one more task of the same call (on one thread, it runs first).
Status encode_slices(std::string_view record_name,
                     std::span<const std::span<const std::int32_t>> ids,
                     const std::vector<Column>& columns, std::size_t first, std::size_t last,
                     std::size_t chunk, const Parallelism& parallelism, ByteBlocks& body,
                     const std::function<void()>& beside = {}) {
  if (!parallelism.parallel() || (last - first <= chunk && !beside)) {
    if (beside) beside();
    return encode_rows(record_name, ids, columns, first, last, body);
  }
  const std::size_t slices = (last - first + chunk - 1) / chunk;
  std::vector<ByteBlocks> pieces;
  pieces.reserve(slices);
  for (std::size_t i = 0; i < slices; ++i) {
    pieces.emplace_back(chunk / 4 * longest_row(ids.size(), columns));
  }
  std::vector<Status> results(slices);
  const std::size_t extra = beside ? 1 : 0;
  parallelism.runner->run(extra + slices, parallelism.threads, [&](std::size_t task) {
    if (task < extra) {
      beside();
      return;
    }
    const std::size_t i = task - extra;
    const std::size_t begin = first + i * chunk;
    results[i] = encode_rows(record_name, ids, columns, begin, std::min(last, begin + chunk),
                             pieces[i]);
  });
  for (std::size_t i = 0; i < slices; ++i) {
    KORV_TRY(results[i]);
    body.splice(std::move(pieces[i]));
  }
  return {};
}

// Output per slice of a streamed record (by the rows' longest encoding, about a quarter of that
// in practice): a wave of slices, two per thread, goes out while the next is encoded, so the
// operating system writes the file behind the encoding instead of after it.
constexpr std::size_t kStreamSliceBytes = std::size_t{8} << 20;

// The record streamed out a wave of rows at a time, each wave written (on a thread of its own
// when there are several) while the next is encoded. After a failed write the remaining rows
// are still encoded, unwritten: an error of the rows themselves, or a payload too large, is
// reported first, as when the record is written whole.
Status stream_data_record(const RecordTag& tag, std::span<const std::span<const std::int32_t>> ids,
                          const std::vector<Column>& columns, std::size_t rows, OutputBuffer& out,
                          const Parallelism& parallelism) {
  const std::size_t chunk =
      parallelism.chunk_rows > 0
          ? parallelism.chunk_rows
          : std::min(write_chunk_rows(rows, parallelism),
                     std::max(kDefaultChunkRows,
                              kStreamSliceBytes / longest_row(ids.size(), columns)));
  const std::size_t wave = chunk * 2 * std::max<std::size_t>(parallelism.threads, 1);
  StreamedRecord record(out);
  KORV_TRY(record.begin());
  Status written = record.write(tag.bytes);
  ByteBlocks encoded;  // the wave before, not yet written
  const auto write_encoded = [&] {
    if (encoded.size() == 0) return;
    if (written.ok()) {
      written = record.write_blocks(std::move(encoded));
    } else {
      record.skip(encoded.size());
    }
    encoded = ByteBlocks();
  };
  for (std::size_t first = 0; first < rows; first += wave) {
    ByteBlocks body;
    KORV_TRY(encode_slices(tag.name, ids, columns, first, std::min(rows, first + wave), chunk,
                           parallelism, body, write_encoded));
    encoded = std::move(body);
  }
  write_encoded();
  return record.finish(tag.name, std::move(written));
}

}  // namespace

Status encode_data_record(const RecordTag& tag, std::span<const std::span<const std::int32_t>> ids,
                          const std::vector<Column>& columns, RecordWriter& out,
                          const Parallelism& parallelism) {
  assert(!ids.empty());
  const std::size_t rows = ids[0].size();
  for ([[maybe_unused]] const auto& column : ids) assert(column.size() == rows);
  for ([[maybe_unused]] const auto& column : columns) assert(column_size(column) == rows);

  if (out.output().can_write_at()) {
    return stream_data_record(tag, ids, columns, rows, out.output(), parallelism);
  }
  ByteBlocks body;
  body.append(tag.bytes);
  KORV_TRY(encode_slices(tag.name, ids, columns, 0, rows, write_chunk_rows(rows, parallelism),
                         parallelism, body));
  // Only a complete record is emitted.
  return out.write_record(std::move(body), tag.name);
}

}  // namespace korvante
