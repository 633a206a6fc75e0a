#include "parallel_record.hpp"

#include <algorithm>
#include <utility>

#include "column_values.hpp"

namespace korvante {

// One part of a body: the bytes its rows start in, with every byte that decoding them may look
// at after them.
struct ParallelRecordDecoder::Part {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;  // where bytes start in the body
  bool at_end = false;     // bytes reach the body's end
  std::size_t first_row = 0;  // rows of the body before the part
  std::size_t rows = 0;       // rows that start in the part
  std::size_t taken = 0;      // the bytes of those rows: where the next part starts
  std::vector<std::size_t> slice_starts;  // where each slice's first row starts
  Status scanned;                         // the scan's failure, when it failed
};

ParallelRecordDecoder::ParallelRecordDecoder(const DataRecordContext& context,
                                             std::size_t body_size,
                                             const Parallelism& parallelism,
                                             std::size_t part_size)
    : context_(context),
      parallelism_(parallelism),
      body_size_(body_size),
      part_size_(part_size),
      scanner_(context.record_offset) {
  if (parallelism_.chunk_rows == 0) parallelism_.chunk_rows = kDefaultChunkRows;
  const TableSchema& schema = *context.schema;
  for (std::size_t i = 0; i < schema.field_count(); ++i) {
    if (!context.selection || (*context.selection)[i]) fields_.push_back(schema.entry(i));
  }
  // Reserved within the bounds DataRecordDecoder keeps to (a body of L bytes holds at most L
  // rows and at most L stored values); the columns are then sized for the rows each part is
  // found to hold.
  const auto reserved_rows =
      static_cast<std::size_t>(std::min<std::uint64_t>(context.expected_rows, body_size));
  const std::size_t reserved_values =
      fields_.empty() ? 0 : std::min(reserved_rows, body_size / fields_.size());
  ids_.resize(context.structural_names.size());
  for (auto& ids : ids_) ids.reserve(reserved_rows);
  for (const FieldDef& field : fields_) {
    columns_.push_back(reserved_column(field, reserved_values));
  }
}

Status ParallelRecordDecoder::decode(std::span<const std::uint8_t> body) {
  return decode_parts([&](const Part* previous, Part& next) -> Status {
    next.offset = previous ? previous->offset + previous->taken : 0;
    const std::size_t left = body.size() - next.offset;
    next.at_end = left <= part_size_;
    next.bytes = body.subspan(next.offset, next.at_end ? left : part_size_);
    return {};
  });
}

Status ParallelRecordDecoder::decode(const BodyRead& read) {
  // A part is read into the buffer that the part before it does not use, after the bytes of
  // that part beyond its last row (the start of the next row). The buffers take whole huge
  // pages (column_values.hpp): they are fresh memory, filled first by the kernel's copy.
  ColumnValues<std::uint8_t> buffers[2];
  return decode_parts([&](const Part* previous, Part& next) -> Status {
    const int b = previous != nullptr && previous->bytes.data() == buffers[0].data() ? 1 : 0;
    if (buffers[b].empty()) buffers[b].resize(part_size_);
    std::uint8_t* const buffer = buffers[b].data();
    std::size_t held = 0;
    next.offset = 0;
    if (previous != nullptr) {
      const std::span<const std::uint8_t> rest = previous->bytes.subspan(previous->taken);
      std::copy(rest.begin(), rest.end(), buffer);
      held = rest.size();
      next.offset = previous->offset + previous->taken;
    }
    const std::size_t n = std::min(part_size_ - held, body_size_ - next.offset - held);
    KORV_TRY(read(buffer + held, n));
    next.bytes = {buffer, held + n};
    next.at_end = next.offset + next.bytes.size() == body_size_;
    return {};
  });
}

// Each part is decoded in one call on the runner, whose first task fetches and scans the next
// part and sizes the columns for it when they have the room, and whose next tasks append the
// string pieces of the part before, a column per task, beside the part's own slices. Every row
// before a part has decoded when the part's failure is found, so it is the body's first.
Status ParallelRecordDecoder::decode_parts(const Fetch& fetch) {
  const std::size_t chunk = parallelism_.chunk_rows;
  std::vector<StringColumn*> string_columns;
  for (Column& column : columns_) {
    if (auto* values = std::get_if<StringColumn>(&column)) string_columns.push_back(values);
  }
  // Each string column's pieces of the part before, per slice, to append in order.
  std::vector<std::vector<StringColumn>> appending;
  const auto append = [&](std::size_t j) {
    for (std::vector<StringColumn>& pieces : appending) {
      string_columns[j]->append(pieces[j]);
      pieces[j] = StringColumn();  // freed as soon as it is copied
    }
  };

  Part parts[2];
  KORV_TRY(fetch(nullptr, parts[0]));
  scan(parts[0]);
  bool sized = false;  // the columns hold the part's rows
  for (std::size_t k = 0;; k ^= 1) {
    Part& part = parts[k];
    Part& next = parts[k ^ 1];
    if (!part.scanned.ok()) return decode_again(part, std::move(part.scanned));
    if (!sized) size_columns(part.first_row + part.rows);

    // Where the slices store: the columns do not move while the call runs (the next part's
    // sizing stays within their room).
    std::vector<std::int32_t*> id_columns;
    for (auto& ids : ids_) id_columns.push_back(ids.data());
    std::vector<double*> number_columns;
    for (Column& column : columns_) {
      if (auto* values = std::get_if<NumericColumn>(&column)) {
        number_columns.push_back(values->values.data());
      }
    }
    const std::size_t appends = appending.empty() ? 0 : string_columns.size();
    const std::size_t slices = part.slice_starts.size();
    std::vector<Status> results(slices);
    std::vector<std::vector<StringColumn>> strings(slices);
    Status fetched;
    sized = false;
    parallelism_.runner->run(1 + appends + slices, parallelism_.threads, [&](std::size_t task) {
      if (task == 0) {
        if (part.at_end) return;
        fetched = fetch(&part, next);
        if (!fetched.ok()) return;
        scan(next);
        const std::size_t rows = next.first_row + next.rows;
        sized = next.scanned.ok() && columns_have_room(rows);
        if (sized) size_columns(rows);
        return;
      }
      if (task <= appends) {
        append(task - 1);
        return;
      }
      const std::size_t s = task - 1 - appends;
      const std::size_t first = part.first_row + s * chunk;
      std::vector<std::int32_t*> ids;
      for (std::int32_t* column : id_columns) ids.push_back(column + first);
      std::vector<double*> numbers;
      for (double* column : number_columns) numbers.push_back(column + first);
      DataRecordDecoder slice(context_, ids, numbers, std::min(chunk, part.rows - s * chunk));
      results[s] = slice.decode_slice(part.bytes.subspan(part.slice_starts[s]));
      if (results[s].ok()) strings[s] = slice.take_string_columns();
    });
    KORV_TRY(fetched);
    for (Status& result : results) {
      if (!result.ok()) return decode_again(part, std::move(result));
    }
    rows_ = part.first_row + part.rows;
    appending = std::move(strings);
    if (part.at_end) break;
  }
  parallelism_.runner->run(appending.empty() ? 0 : string_columns.size(), parallelism_.threads,
                           append);
  return {};
}

void ParallelRecordDecoder::scan(Part& part) {
  const std::size_t chunk = parallelism_.chunk_rows;
  part.first_row = static_cast<std::size_t>(scanner_.rows());
  part.slice_starts.clear();
  auto scanned = scanner_.scan(part.bytes, part.at_end, [&](std::size_t pos, std::uint64_t row) {
    if ((row - part.first_row) % chunk == 0) part.slice_starts.push_back(pos);
  });
  part.rows = static_cast<std::size_t>(scanner_.rows()) - part.first_row;
  if (scanned.ok()) {
    part.taken = *scanned;
  } else {
    part.scanned = std::move(scanned).status();
  }
}

// Whether every identifier and numeric column has room for rows, so that sizing them to it
// moves none (slices of the part before may be storing into them).
bool ParallelRecordDecoder::columns_have_room(std::size_t rows) const {
  for (const auto& ids : ids_) {
    if (ids.capacity() < rows) return false;
  }
  for (const Column& column : columns_) {
    const auto* values = std::get_if<NumericColumn>(&column);
    if (values != nullptr && values->values.capacity() < rows) return false;
  }
  return true;
}

// The identifier and numeric columns sized to rows. The new values are left as they are
// (column_values.hpp) until the slices store them, so that the columns' fresh pages are first
// touched by the slices, on every thread.
void ParallelRecordDecoder::size_columns(std::size_t rows) {
  for (auto& ids : ids_) ids.resize(rows);
  for (Column& column : columns_) {
    if (auto* values = std::get_if<NumericColumn>(&column)) values->values.resize(rows);
  }
}

// The part decoded by one thread, whose error is the one to report. A failed scan or slice
// always fails there too; failure is returned only if it did not.
Status ParallelRecordDecoder::decode_again(const Part& part, Status failure) const {
  DataRecordDecoder decoder(context_, part.bytes.size());
  auto again = decoder.decode(part.bytes, part.at_end);
  if (!again.ok()) return std::move(again).status();
  return failure;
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
