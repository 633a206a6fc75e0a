// Two more ways to read a NOD or LNK body, beside DataRecordDecoder and with its interface
// (decode a whole body or a run of windows, then finish): decoded on several threads at once,
// or only its framing checked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "data_record.hpp"
#include "result.hpp"
#include "table.hpp"
#include "task_runner.hpp"

namespace korvante {

// Finds the rows of each window from their length prefixes (RowScanner), sizes the columns for
// them, and decodes slices of parallelism.chunk_rows rows at once, each straight into its rows
// of the identifier and numeric columns and into string columns of its own, which are then
// appended in order. Results and errors are those of DataRecordDecoder: when the scan or any
// slice fails, DataRecordDecoder decodes the window again and its error is returned (the rows
// before the window have all decoded, so it is the first error of the body, as one thread finds
// it).
class ParallelRecordDecoder {
 public:
  // Windows larger than window_size (at least 2 * DataRecordDecoder::kMaxRowSpan; a body in
  // memory comes whole) are decoded a part of that size at a time, so that the string pieces
  // held at once stay within one part.
  ParallelRecordDecoder(const DataRecordContext& context, std::size_t body_size,
                        const Parallelism& parallelism, std::size_t window_size);
  ParallelRecordDecoder(const ParallelRecordDecoder&) = delete;
  ParallelRecordDecoder& operator=(const ParallelRecordDecoder&) = delete;

  Result<std::size_t> decode(std::span<const std::uint8_t> window, bool at_end);
  Result<DecodedRecord> finish();

 private:
  Result<std::size_t> decode_part(std::span<const std::uint8_t> part, bool at_end);
  void size_columns(std::size_t rows);
  Status decode_slices(std::span<const std::uint8_t> window, std::size_t rows);
  Result<std::size_t> decode_again(std::span<const std::uint8_t> window, bool at_end,
                                   Status failure) const;

  const DataRecordContext& context_;
  Parallelism parallelism_;
  std::size_t window_size_;
  RowScanner scanner_;
  std::vector<std::vector<std::int32_t>> ids_;
  std::vector<FieldDef> fields_;  // the selected fields, in schema order
  std::vector<Column> columns_;
  std::vector<std::size_t> slice_starts_;  // where each slice of the window in hand starts
  std::size_t rows_ = 0;
};

// Checks a body's framing only, for a read that leaves its whole table out: every row's length
// prefix within the body and the row count against the header's. No value is looked at, so a
// damaged value is not reported; what the framing reports is DataRecordDecoder's error. finish
// hands over no identifiers and a table of no fields and no rows.
class RecordFrameChecker {
 public:
  RecordFrameChecker(const DataRecordContext& context, std::size_t body_size);

  Result<std::size_t> decode(std::span<const std::uint8_t> window, bool at_end) {
    return scanner_.scan(window, at_end, [](std::size_t, std::uint64_t) {});
  }
  Result<DecodedRecord> finish();

 private:
  const DataRecordContext& context_;
  RowScanner scanner_;
};

}  // namespace korvante
