// The NOD and LNK records: one length-prefixed sub-record of tagged values per row.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "field.hpp"
#include "record.hpp"
#include "result.hpp"
#include "table.hpp"
#include "task_runner.hpp"

namespace korvante {

// One flag per schema field: set fields are decoded and stored, the others stepped over.
using FieldSelection = std::vector<bool>;

struct DataRecordContext {
  std::string_view record_name;                        // "NOD" or "LNK"
  std::span<const std::string_view> structural_names;  // {"N"} or {"A", "B"}
  const TableSchema* schema;                           // as read from NVR or LVR
  std::uint64_t expected_rows;                         // NodeRecs or Links
  const FieldSelection* selection;                     // null: every field
  std::uint64_t record_offset;                         // input position just past the record
};

struct DecodedRecord {
  std::vector<ColumnValues<std::int32_t>> ids;  // one column per structural name, in order
  Table table;
};

// body is the payload after its 4-byte tag.
Result<DecodedRecord> decode_data_record(std::span<const std::uint8_t> body,
                                         const DataRecordContext& context);

// Decodes one body handed over whole or as a run of windows, so that a large record can be
// read from a file through a small buffer. A window ends on the body's end or holds at least
// kMaxRowSpan bytes from the start of the row it is to decode: every byte that decoding a row
// may look at lies that close to its start (the length prefix, the longest row, and a value
// of up to 257 bytes starting at the row's last byte). Results and errors are those of
// decode_data_record on the whole body.
class DataRecordDecoder {
 public:
  static constexpr std::size_t kMaxRowSpan = 2 + 0x7FFF + 256;

  // body_size is the size of the whole body; it bounds what the columns reserve.
  DataRecordDecoder(const DataRecordContext& context, std::size_t body_size);
  // A decoder of one slice of a body's rows, for a read that decodes slices at once: identifiers
  // and numbers are stored into columns the caller has sized for every row (ids[k] and numbers[j]
  // point at the slice's first row; one pointer per selected numeric field, in schema order),
  // strings into columns of the decoder's own (string_columns).
  DataRecordDecoder(const DataRecordContext& context, std::span<std::int32_t* const> ids,
                    std::span<double* const> numbers, std::size_t rows);
  DataRecordDecoder(const DataRecordDecoder&) = delete;
  DataRecordDecoder& operator=(const DataRecordDecoder&) = delete;

  // Decodes the rows that start in window (the body's bytes from where the last call stopped)
  // and returns how many bytes of it they took; the caller hands the rest again, with more
  // bytes after it. With at_end, the window reaches the end of the body and is taken whole.
  Result<std::size_t> decode(std::span<const std::uint8_t> window, bool at_end);
  // Checks the row count and hands over the columns, once the whole body has been decoded.
  Result<DecodedRecord> finish();
  // Decodes a slice's rows, the first at the window's start. The caller has found every row of
  // the slice whole in the window, and the window reaches as far as decode would look for them:
  // to the body's end, or kMaxRowSpan beyond the slice's last row start.
  Status decode_slice(std::span<const std::uint8_t> window);
  // A slice decoder's string columns, one per selected string field in schema order.
  std::vector<StringColumn> take_string_columns();

 private:
  enum class SinkKind : std::uint8_t { skip, numbers, strings };
  // Where one schema field's values go: a numeric or a string column when the field is
  // selected, neither when it is stepped over.
  struct FieldSink {
    const FieldDef* field;
    SinkKind kind = SinkKind::skip;
    NumericColumn* numbers = nullptr;
    StringColumn* strings = nullptr;
    double* out = nullptr;  // numbers->values.data() while the column holds the rows in hand
  };

  // Where a row's values start and where it ends, as positions in the window.
  struct RowSpan {
    std::size_t start;
    std::size_t end;
  };
  // Rows whose values are walked side by side (see decode).
  static constexpr std::size_t kRowsTogether = 2;
  using RowGroup = std::array<RowSpan, kRowsTogether>;

  static std::optional<RowSpan> row_at(const std::uint8_t* bytes, std::size_t size,
                                       std::size_t pos);
  void add_sinks(std::size_t reserved_values);
  Status decode_group_or_row(const std::uint8_t* bytes, std::size_t size, bool at_end,
                             RowSpan row, std::size_t& pos);
  bool gather_rows(const std::uint8_t* bytes, std::size_t size, bool at_end, RowSpan first,
                   RowGroup& group) const;
  bool decode_rows_together(const std::uint8_t* bytes, std::size_t size, const RowGroup& group);
  Status decode_row(const std::uint8_t* bytes, std::size_t size, RowSpan row);
  bool take_value(const FieldSink& sink, const std::uint8_t* bytes, std::size_t size,
                  std::size_t& c, bool roomy, std::size_t row);
  Status take_value_slowly(const FieldSink& sink, std::span<const std::uint8_t> body,
                           std::size_t& c, std::size_t row);
  static void take_default(const FieldSink& sink, std::size_t row);
  void grow();

  const DataRecordContext& context_;
  DecodedRecord decoded_;
  std::vector<FieldDef> fields_;
  std::vector<Column> columns_;
  std::vector<FieldSink> sinks_;
  std::vector<std::int32_t*> id_out_;
  std::size_t reserved_values_ = 0;
  std::size_t rows_ = 0;  // rows decoded
  std::size_t room_ = 0;  // rows the identifier and numeric columns hold
};

struct DecodedId {
  std::int32_t id;
  std::size_t next;
};
Result<DecodedId> decode_structural_id(std::span<const std::uint8_t> body, std::size_t p,
                                       std::string_view name);

// An empty column of the field's type with room for `values` values, in fresh memory.
Column reserved_column(const FieldDef& field, std::size_t values);

// Where the rows of a body start, found from their length prefixes alone. Rows are found while
// pos < size and (at_end, or at least kMaxRowSpan bytes are left from pos); each found row start
// is passed to on_row(pos, row_index). Returns where it stopped, or the error decode reports for
// a prefix that runs past the body's end.
class RowScanner {
 public:
  explicit RowScanner(std::uint64_t record_offset) : record_offset_(record_offset) {}
  template <typename OnRow>
  Result<std::size_t> scan(std::span<const std::uint8_t> window, bool at_end, OnRow&& on_row);
  std::uint64_t rows() const { return rows_; }

 private:
  std::uint64_t record_offset_;
  std::uint64_t rows_ = 0;
};

template <typename OnRow>
Result<std::size_t> RowScanner::scan(std::span<const std::uint8_t> window, bool at_end,
                                     OnRow&& on_row) {
  const std::uint8_t* const bytes = window.data();
  const std::size_t size = window.size();
  const std::size_t stop =
      at_end ? size : size - std::min(size, DataRecordDecoder::kMaxRowSpan - 1);
  std::size_t pos = 0;
  while (pos < stop) {
    std::size_t length = bytes[pos];
    std::size_t start = pos + 1;
    if (length >= 0x80) {
      if (size - pos < 2) return NetworkError::unexpected_eof();
      length = ((length & 0x7F) << 8) | bytes[pos + 1];
      start = pos + 2;
    }
    if (length > size - start) return NetworkError::unexpected_eof().at(record_offset_);
    on_row(pos, rows_++);
    pos = start + length;
  }
  return pos;
}

// Appends one complete framed record (length field, tag, body) to out. Fails on a string over
// 255 bytes or a row too long for its prefix: before anything of the record is emitted, unless
// the output can write at an earlier offset (a file being replaced, dropped on failure), where
// the record goes out as it is encoded. With parallelism, slices of rows are encoded at once
// into blocks of their own, emitted in order: the same bytes, and the same error (that of the
// first row that fails).
Status encode_data_record(const RecordTag& tag, std::span<const std::span<const std::int32_t>> ids,
                          const std::vector<Column>& columns, RecordWriter& out,
                          const Parallelism& parallelism = {});

}  // namespace korvante
