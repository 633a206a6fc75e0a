#include "parallel_record.hpp"

#include <algorithm>
#include <utility>

#include "huge_pages.hpp"

namespace korvante {

ParallelRecordDecoder::ParallelRecordDecoder(const DataRecordContext& context,
                                             std::size_t body_size,
                                             const Parallelism& parallelism,
                                             std::size_t window_size)
    : context_(context),
      parallelism_(parallelism),
      window_size_(window_size),
      scanner_(context.record_offset) {
  if (parallelism_.chunk_rows == 0) parallelism_.chunk_rows = kDefaultChunkRows;
  const TableSchema& schema = *context.schema;
  for (std::size_t i = 0; i < schema.field_count(); ++i) {
    if (!context.selection || (*context.selection)[i]) fields_.push_back(schema.entry(i));
  }
  // Reserved within the bounds DataRecordDecoder keeps to (a body of L bytes holds at most L
  // rows and at most L stored values); the columns are then sized for the rows each window is
  // found to hold.
  const auto reserved_rows =
      static_cast<std::size_t>(std::min<std::uint64_t>(context.expected_rows, body_size));
  const std::size_t reserved_values =
      fields_.empty() ? 0 : std::min(reserved_rows, body_size / fields_.size());
  ids_.resize(context.structural_names.size());
  for (auto& ids : ids_) reserve_fresh(ids, reserved_rows);
  for (const FieldDef& field : fields_) {
    columns_.push_back(reserved_column(field, reserved_values));
  }
}

Result<std::size_t> ParallelRecordDecoder::decode(std::span<const std::uint8_t> window,
                                                  bool at_end) {
  std::size_t pos = 0;
  for (;;) {
    const bool last = window.size() - pos <= window_size_;
    const auto part = window.subspan(pos, last ? window.size() - pos : window_size_);
    KORV_ASSIGN_OR_RETURN(const std::size_t taken, decode_part(part, at_end && last));
    pos += taken;
    if (last) return pos;
  }
}

// One part: every row before it has decoded, so a failure here is the body's first.
Result<std::size_t> ParallelRecordDecoder::decode_part(std::span<const std::uint8_t> window,
                                                       bool at_end) {
  const std::uint64_t before = scanner_.rows();
  slice_starts_.clear();
  auto scanned = scanner_.scan(window, at_end, [&](std::size_t pos, std::uint64_t row) {
    if ((row - before) % parallelism_.chunk_rows == 0) slice_starts_.push_back(pos);
  });
  if (!scanned.ok()) return decode_again(window, at_end, std::move(scanned).status());
  const auto rows = static_cast<std::size_t>(scanner_.rows() - before);
  size_columns(rows_ + rows);
  Status decoded = decode_slices(window, rows);
  if (!decoded.ok()) return decode_again(window, at_end, std::move(decoded));
  rows_ += rows;
  return scanned;
}

// The identifier and numeric columns resized to rows, a column per task: resizing fills the new
// values, which is where their pages are first touched.
void ParallelRecordDecoder::size_columns(std::size_t rows) {
  std::vector<NumericColumn*> numbers;
  for (Column& column : columns_) {
    if (auto* values = std::get_if<NumericColumn>(&column)) numbers.push_back(values);
  }
  parallelism_.runner->run(ids_.size() + numbers.size(), parallelism_.threads,
                           [&](std::size_t i) {
                             if (i < ids_.size()) {
                               ids_[i].resize(rows);
                             } else {
                               numbers[i - ids_.size()]->values.resize(rows);
                             }
                           });
}

// The window's rows (rows of them, from its start) decoded a slice per task, then each string
// column's pieces appended in order, a column per task.
Status ParallelRecordDecoder::decode_slices(std::span<const std::uint8_t> window,
                                            std::size_t rows) {
  const std::size_t slices = slice_starts_.size();
  const std::size_t chunk = parallelism_.chunk_rows;
  std::vector<Status> results(slices);
  std::vector<std::vector<StringColumn>> strings(slices);
  parallelism_.runner->run(slices, parallelism_.threads, [&](std::size_t s) {
    const std::size_t first = rows_ + s * chunk;
    std::vector<std::int32_t*> ids;
    for (auto& column : ids_) ids.push_back(column.data() + first);
    std::vector<double*> numbers;
    for (Column& column : columns_) {
      if (auto* values = std::get_if<NumericColumn>(&column)) {
        numbers.push_back(values->values.data() + first);
      }
    }
    DataRecordDecoder slice(context_, ids, numbers, std::min(chunk, rows - s * chunk));
    results[s] = slice.decode_slice(window.subspan(slice_starts_[s]));
    if (results[s].ok()) strings[s] = slice.take_string_columns();
  });
  for (Status& result : results) KORV_TRY(result);

  std::vector<StringColumn*> targets;
  for (Column& column : columns_) {
    if (auto* values = std::get_if<StringColumn>(&column)) targets.push_back(values);
  }
  parallelism_.runner->run(targets.size(), parallelism_.threads, [&](std::size_t j) {
    for (std::vector<StringColumn>& pieces : strings) {
      targets[j]->append(pieces[j]);
      pieces[j] = StringColumn();  // freed as soon as it is copied
    }
  });
  return {};
}

// The window decoded by one thread, whose error is the one to report. A failed scan or slice
// always fails there too; failure is returned only if it did not.
Result<std::size_t> ParallelRecordDecoder::decode_again(std::span<const std::uint8_t> window,
                                                        bool at_end, Status failure) const {
  DataRecordDecoder decoder(context_, window.size());
  auto again = decoder.decode(window, at_end);
  if (!again.ok()) return again;
  return Result<std::size_t>(std::move(failure));
}

Result<DecodedRecord> ParallelRecordDecoder::finish() {
  if (rows_ != context_.expected_rows) {
    return NetworkError::row_count_mismatch(context_.record_name, context_.expected_rows, rows_);
  }
  return DecodedRecord{
      .ids = std::move(ids_),
      .table = Table::from_decoded(TableSchema(std::move(fields_)), std::move(columns_), rows_),
  };
}

RecordFrameChecker::RecordFrameChecker(const DataRecordContext& context, std::size_t)
    : context_(context), scanner_(context.record_offset) {}

Result<DecodedRecord> RecordFrameChecker::finish() {
  if (scanner_.rows() != context_.expected_rows) {
    return NetworkError::row_count_mismatch(context_.record_name, context_.expected_rows,
                                            scanner_.rows());
  }
  DecodedRecord decoded;
  decoded.ids.resize(context_.structural_names.size());
  return decoded;
}

}  // namespace korvante
