// Two more ways to read a NOD or LNK body, beside DataRecordDecoder: decoded on several threads
// at once, or only its framing checked.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "data_record.hpp"
#include "result.hpp"
#include "table.hpp"
#include "task_runner.hpp"

namespace korvante {

// Delivers exactly the next n bytes of a body being read into dest, or fails.
using BodyRead = std::function<Status(std::uint8_t* dest, std::size_t n)>;

// Decodes a body a part at a time, each part's rows decoded in slices of
// parallelism.chunk_rows rows at once, each slice straight into its rows of the identifier and
// numeric columns and into string columns of its own. The parts overlap: while one part's
// slices decode, the next part is read (from a file), its rows are found from their length
// prefixes (RowScanner) and the columns are sized for them, and the string columns of the part
// before are appended in order, all as tasks of one call on the runner, so that no thread waits
// for another between the parts.
//
// Results and errors are those of DataRecordDecoder: when the scan or any slice of a part fails,
// DataRecordDecoder decodes the part again and its error is returned (every row before the part
// has decoded, so it is the first error of the body, as one thread finds it).
class ParallelRecordDecoder {
 public:
  // part_size is at least 2 * DataRecordDecoder::kMaxRowSpan; it bounds the bytes read ahead and
  // the string pieces held at once.
  ParallelRecordDecoder(const DataRecordContext& context, std::size_t body_size,
                        const Parallelism& parallelism, std::size_t part_size);
  ParallelRecordDecoder(const ParallelRecordDecoder&) = delete;
  ParallelRecordDecoder& operator=(const ParallelRecordDecoder&) = delete;

  // A body in memory, whole.
  Status decode(std::span<const std::uint8_t> body);
  // A body of body_size bytes, read with read into two buffers of part_size bytes as it is
  // decoded. Stops at the first failure, of a read or of the rows, and reads no further: the
  // caller reads the rest of a record whose rows fail when a read failure is to come first.
  Status decode(const BodyRead& read);
  Result<DecodedRecord> finish();

 private:
  struct Part;
  // Puts the part after previous (the first part when null) into next; fails only on a read.
  using Fetch = std::function<Status(const Part* previous, Part& next)>;

  Status decode_parts(const Fetch& fetch);
  void scan(Part& part);
  bool columns_have_room(std::size_t rows) const;
  void size_columns(std::size_t rows);
  Status decode_again(const Part& part, Status failure) const;

  const DataRecordContext& context_;
  Parallelism parallelism_;
  std::size_t body_size_;
  std::size_t part_size_;
  RowScanner scanner_;
  std::vector<ColumnValues<std::int32_t>> ids_;
  std::vector<FieldDef> fields_;  // the selected fields, in schema order
  std::vector<Column> columns_;
  std::size_t rows_ = 0;  // rows decoded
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
