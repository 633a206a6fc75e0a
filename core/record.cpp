/*
 * Implements record framing in both directions: a 4-byte little-endian length that counts itself,
 * then the payload. Reading yields a view into a memory source or an owned buffer filled from a
 * file, and rewrites errors to point at the offset where the record or payload began. Writing goes
 * through OutputBuffer, which gathers small writes in front of a ByteSink. StreamedRecord writes a
 * zero placeholder length first and patches it with write_at once the payload's size is known.
 */
#include "record.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "text.hpp"

namespace korvante {
namespace {

// A file payload buffer starts at most this large and doubles as bytes arrive, so a huge
// declared length in a short file costs no more memory than the bytes that really exist.
constexpr std::size_t kInitialPayloadChunk = std::size_t{1} << 20;

// Reads size payload bytes from a file source. When the file is known to hold them, the
// buffer is allocated once; otherwise it grows only as data arrives.
Result<Payload> read_file_payload(ByteSource& source, std::size_t size) {
  // A file that may be shorter than declared starts at min(size, 1 MiB): a declared 100 MiB in a
  // 10-byte file allocates 1 MiB, and the first read_exact fails.
  std::size_t capacity = source.file_holds(size) ? size : std::min(size, kInitialPayloadChunk);
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::size_t got = 0;
  while (got < size) {
    // Growth doubles, capped at size, and copies only the bytes already read: for size 3 MiB the
    // capacity goes 1, 2, then 3 MiB.
    if (got == capacity) {
      const std::size_t grown = std::min(size, capacity * 2);
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
      std::memcpy(bigger.get(), buffer.get(), got);
      buffer = std::move(bigger);
      capacity = grown;
    }
    // Each pass reads exactly up to the current capacity, so after a successful read got equals
    // capacity and the next pass grows the buffer.
    const std::size_t chunk = capacity - got;
    KORV_TRY(source.read_exact(buffer.get() + got, chunk));
    got += chunk;
  }
  return Payload(std::move(buffer), size);
}

// kMaxPayloadSize keeps payload size + 4 within 32 bits, so the uint32 casts in the writers cannot
// wrap.
Status check_payload_size(std::uint64_t size, std::string_view record_name) {
  if (size <= kMaxPayloadSize) return {};
  return NetworkError::value_out_of_range(std::string(record_name) + " record payload of " +
                                          std::to_string(size) + " bytes exceeds the maximum of " +
                                          std::to_string(kMaxPayloadSize) + " bytes");
}

}  // namespace

// Least significant byte first, the order read_payload_size uses to reassemble a length.
std::array<std::uint8_t, 4> le32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

Result<Payload> RecordReader::read_record(std::string_view record_name) {
  KORV_ASSIGN_OR_RETURN(const std::size_t size, read_payload_size(record_name));
  return read_payload(size);
}

Result<std::size_t> RecordReader::read_payload_size(std::string_view record_name) {
  // Taken before the length bytes are read, so an invalid length points at the record's first
  // byte.
  const std::uint64_t start = source_.consumed();
  std::uint8_t length_bytes[4];
  KORV_TRY(source_.read_exact(length_bytes, 4));
  const std::uint32_t length =
      std::uint32_t{length_bytes[0]} | (std::uint32_t{length_bytes[1]} << 8) |
      (std::uint32_t{length_bytes[2]} << 16) | (std::uint32_t{length_bytes[3]} << 24);
  // The length counts its own 4 bytes, so anything below 4 is invalid; exactly 4 gives an empty
  // payload.
  if (length < 4) return NetworkError::invalid_record_length(record_name, length).at(start);
  return std::size_t{length - 4};
}

Result<Payload> RecordReader::read_payload(std::size_t size) {
  const std::uint64_t start = source_.consumed();
  // A memory source yields a view with no copy, and a file source an owned buffer; either way a
  // failure is re-pointed at the payload's start.
  if (source_.is_memory()) {
    auto view = source_.take_view(size);
    if (!view.ok()) return std::move(view.error()).at(start);
    return Payload(*view);
  }
  auto payload = read_file_payload(source_, size);
  if (!payload.ok()) return std::move(payload.error()).at(start);
  return payload;
}

bool RecordReader::file_holds(std::size_t size) const {
  return source_.file_holds(size);
}

Status RecordReader::read_payload_piece(std::uint8_t* dest, std::size_t n,
                                        std::uint64_t payload_start) {
  // The offset is set to payload_start rather than the piece's own position, so a failing piece
  // reports where its payload began.
  Status status = source_.read_exact(dest, n);
  if (!status.ok()) status.error().set_offset(payload_start);
  return status;
}

Status expect_tag(std::span<const std::uint8_t> payload, const RecordTag& tag,
                  std::uint64_t offset) {
  if (payload.size() >= 4 && std::equal(tag.bytes.begin(), tag.bytes.end(), payload.begin())) {
    return {};
  }
  std::array<std::uint8_t, 4> found{};
  // For a payload shorter than 4 bytes, the missing bytes of found stay zero in the error.
  std::copy_n(payload.begin(), std::min<std::size_t>(4, payload.size()), found.begin());
  return NetworkError::unexpected_record_tag(tag.name, found).at(offset);
}

Result<std::string_view> text_payload(std::span<const std::uint8_t> payload,
                                      std::string_view record_name) {
  // With no NUL the whole payload is the text; bytes after the first NUL are neither returned nor
  // checked.
  const auto nul = std::find(payload.begin(), payload.end(), std::uint8_t{0});
  const std::string_view text(reinterpret_cast<const char*>(payload.data()),
                              static_cast<std::size_t>(nul - payload.begin()));
  if (!is_valid_utf8(text)) {
    return NetworkError::invalid_text_record(record_name, "payload is not valid UTF-8");
  }
  return text;
}

OutputBuffer::OutputBuffer(ByteSink& sink)
    : sink_(sink), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kIoBufferSize)) {}

Status OutputBuffer::write(std::span<const std::uint8_t> bytes) {
  // Counted on entry, before any flush or sink write that might fail.
  position_ += bytes.size();
  if (bytes.size() <= kIoBufferSize - used_) {
    // The memcpy is skipped for an empty span, whose data pointer may be null.
    if (!bytes.empty()) std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  KORV_TRY(flush());
  // After the flush the buffer is empty, so a write smaller than the buffer starts it afresh, and
  // a larger one goes straight to the sink without reordering bytes.
  if (bytes.size() < kIoBufferSize) {
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return {};
  }
  return sink_.write(bytes);
}

Status ByteSink::write_blocks(ByteBlocks blocks) {
  Status status;
  blocks.drain([&](std::span<const std::uint8_t> bytes) {
    // After the first failure the remaining blocks are still drained but not written, and that
    // first error is returned.
    if (status.ok()) status = write(bytes);
  });
  return status;
}

Status ByteSink::write_at(std::uint64_t, std::span<const std::uint8_t>) {
  return NetworkError::from_errno(ESPIPE);  // only called where can_write_at() holds
}

Status OutputBuffer::write_blocks(ByteBlocks blocks) {
  // Flushing first makes the buffered bytes reach the sink ahead of the blocks.
  KORV_TRY(flush());
  position_ += blocks.size();
  return sink_.write_blocks(std::move(blocks));
}

Status OutputBuffer::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Flushing ensures the bytes at offset have reached the sink before they are overwritten.
  KORV_TRY(flush());
  return sink_.write_at(offset, bytes);
}

Status OutputBuffer::flush() {
  if (used_ == 0) return {};
  // used_ is cleared before the write, so a failed sink write drops the buffered bytes instead of
  // sending them again later.
  const std::size_t used = std::exchange(used_, 0);
  return sink_.write({buffer_.get(), used});
}

Status RecordWriter::write_record(std::span<const std::uint8_t> payload,
                                  std::string_view record_name) {
  // Checked before anything is written, so an oversized payload leaves the output untouched.
  KORV_TRY(check_payload_size(payload.size(), record_name));
  const auto length = le32(static_cast<std::uint32_t>(payload.size() + 4));
  KORV_TRY(out_.write(length));
  return out_.write(payload);
}

Status RecordWriter::write_record(ByteBlocks payload, std::string_view record_name) {
  KORV_TRY(check_payload_size(payload.size(), record_name));
  const auto length = le32(static_cast<std::uint32_t>(payload.size() + 4));
  KORV_TRY(out_.write(length));
  return out_.write_blocks(std::move(payload));
}

Status StreamedRecord::finish(std::string_view record_name, Status written) {
  // Order: the size check, then the status of the payload writes, then the real length over the
  // placeholder at start_, the position at construction where begin wrote four zero bytes.
  KORV_TRY(check_payload_size(payload_size_, record_name));
  KORV_TRY(written);
  return out_.write_at(start_, le32(static_cast<std::uint32_t>(payload_size_ + 4)));
}

}  // namespace korvante
