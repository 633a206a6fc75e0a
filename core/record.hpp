// Record framing: a 4-byte little-endian length that counts itself, then the payload.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "byte_blocks.hpp"
#include "byte_source.hpp"
#include "result.hpp"

namespace korvante {

struct RecordTag {
  std::array<std::uint8_t, 4> bytes;
  std::string_view name;
};

inline constexpr RecordTag kSpdTag{{'S', 'P', 'D', 0}, "SPD"};
inline constexpr RecordTag kCapTag{{'C', 'A', 'P', 0}, "CAP"};
inline constexpr RecordTag kNvrTag{{'N', 'V', 'R', ' '}, "NVR"};
inline constexpr RecordTag kLvrTag{{'L', 'V', 'R', ' '}, "LVR"};
inline constexpr RecordTag kNodTag{{'N', 'O', 'D', 0}, "NOD"};
inline constexpr RecordTag kLnkTag{{'L', 'N', 'K', 0}, "LNK"};
inline constexpr RecordTag kEndTag{{'E', 'N', 'D', 0}, "END"};

// The largest payload a 32-bit length field that counts itself can frame.
inline constexpr std::uint64_t kMaxPayloadSize = 0xFFFFFFFFull - 4;

// One record's payload: owned bytes, or a view into a memory-backed source.
class Payload {
 public:
  Payload() = default;
  Payload(std::unique_ptr<std::uint8_t[]> owned, std::size_t size)
      : owned_(std::move(owned)), view_(owned_.get(), size) {}
  explicit Payload(std::span<const std::uint8_t> view) : view_(view) {}

  std::span<const std::uint8_t> bytes() const { return view_; }
  std::size_t size() const { return view_.size(); }

 private:
  std::unique_ptr<std::uint8_t[]> owned_;
  std::span<const std::uint8_t> view_;
};

class RecordReader {
 public:
  explicit RecordReader(ByteSource& source) : source_(source) {}

  // Reads one record; record_name serves only for messages. A declared length is untrusted:
  // the payload buffer grows only as bytes actually arrive.
  Result<Payload> read_record(std::string_view record_name);
  // The same in two steps: the length field, giving the payload's size, then the payload.
  Result<std::size_t> read_payload_size(std::string_view record_name);
  Result<Payload> read_payload(std::size_t size);
  // A payload that the input file holds (ByteSource::file_holds) can also be read piece by
  // piece: read_payload_piece delivers the next n bytes of a payload that began at
  // payload_start, where its failures then point.
  bool file_holds(std::size_t size) const;
  Status read_payload_piece(std::uint8_t* dest, std::size_t n, std::uint64_t payload_start);
  std::uint64_t consumed() const { return source_.consumed(); }

 private:
  ByteSource& source_;
};

// Checks the first four payload bytes against the tag; offset is where the error points.
Status expect_tag(std::span<const std::uint8_t> payload, const RecordTag& tag,
                  std::uint64_t offset);
// The payload up to its first NUL, which must be valid UTF-8.
Result<std::string_view> text_payload(std::span<const std::uint8_t> payload,
                                      std::string_view record_name);

// Where written bytes finally go: a file or a growable buffer.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Status write(std::span<const std::uint8_t> bytes) = 0;
  // Takes bytes already laid out in blocks. A sink in memory keeps the blocks as they are;
  // by default each block is written in order and released as soon as it has been.
  virtual Status write_blocks(ByteBlocks blocks);
  // Whether write_at may be called: a sink that can write over bytes it has already taken (a
  // file being replaced) lets a long record go out while it is still being encoded, its
  // length field filled in last.
  virtual bool can_write_at() const { return false; }
  // Writes bytes over those taken at offset (counted from the first byte the sink took).
  virtual Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
};

// The 8192-byte buffer in front of a sink: small writes are gathered, large ones pass through.
class OutputBuffer {
 public:
  explicit OutputBuffer(ByteSink& sink);
  Status write(std::span<const std::uint8_t> bytes);
  // Flushes the buffered bytes, then hands the blocks to the sink whole.
  Status write_blocks(ByteBlocks blocks);
  Status flush();
  // Bytes taken so far, those still buffered included.
  std::uint64_t position() const { return position_; }
  bool can_write_at() const { return sink_.can_write_at(); }
  // Flushes, then writes over bytes taken earlier (see ByteSink::write_at).
  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);

 private:
  ByteSink& sink_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t position_ = 0;
};

class RecordWriter {
 public:
  explicit RecordWriter(OutputBuffer& out) : out_(out) {}

  // Emits the length field (payload size + 4, little-endian) and the payload. A payload too
  // large for the 32-bit length field is refused with value_out_of_range before anything is
  // written.
  Status write_record(std::span<const std::uint8_t> payload, std::string_view record_name);
  Status write_record(ByteBlocks payload, std::string_view record_name);
  Status write_raw(std::span<const std::uint8_t> bytes) { return out_.write(bytes); }
  OutputBuffer& output() { return out_; }

 private:
  OutputBuffer& out_;
};

// A record emitted as its payload is made, for an output that can write at an earlier offset:
// a placeholder length field first, the payload in parts, then the real length over the
// placeholder. The payload's size is checked as write_record checks it, before the length is
// written; the output is then refused as a whole by its owner (a file being replaced is
// dropped), since part of the record has already gone out.
class StreamedRecord {
 public:
  explicit StreamedRecord(OutputBuffer& out) : out_(out), start_(out.position()) {}
  Status begin() { return out_.write(std::array<std::uint8_t, 4>{}); }
  Status write(std::span<const std::uint8_t> bytes) {
    payload_size_ += bytes.size();
    return out_.write(bytes);
  }
  Status write_blocks(ByteBlocks blocks) {
    payload_size_ += blocks.size();
    return out_.write_blocks(std::move(blocks));
  }
  // Counts bytes that were made but not written (after a failed write, the rest of the payload
  // is still made, so that an error of its own comes first, as for a record written whole).
  void skip(std::uint64_t size) { payload_size_ += size; }
  Status finish(std::string_view record_name, Status written);

 private:
  OutputBuffer& out_;
  std::uint64_t start_;
  std::uint64_t payload_size_ = 0;
};

std::array<std::uint8_t, 4> le32(std::uint32_t value);

}  // namespace korvante
