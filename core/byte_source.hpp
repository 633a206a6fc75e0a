// Forward-only input over a file or over bytes in memory, counting delivered bytes so that
// every failure can say where it happened.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.hpp"

namespace korvante {

inline constexpr std::size_t kIoBufferSize = 8192;

class ByteSource {
 public:
  // Opens the file read-only; a failure to open is an io error without offset.
  static Result<ByteSource> open_file(const std::string& path);
  // Reads from an owned copy of the caller's bytes.
  static ByteSource from_bytes(std::vector<std::uint8_t> bytes);
  // Reads from memory the caller keeps alive and unchanged for the source's whole life.
  static ByteSource from_view(std::span<const std::uint8_t> bytes);

  ByteSource(ByteSource&&) noexcept;
  ByteSource& operator=(ByteSource&&) noexcept;
  ~ByteSource();

  // Delivers exactly n bytes into dest or fails; on failure consumed() is unchanged and the
  // error carries the offset where the read began (end of input: unexpected_eof, else io).
  Status read_exact(std::uint8_t* dest, std::size_t n);
  // Only for memory-backed sources: the next n bytes as a view (valid while the source lives),
  // with the end-of-input failure of read_exact and no copy.
  bool is_memory() const { return fd_ < 0; }
  Result<std::span<const std::uint8_t>> take_view(std::size_t n);
  // Bytes left in memory; meaningful for memory-backed sources only.
  std::uint64_t memory_remaining() const { return memory_.size() - memory_pos_; }
  // Whether the input is a regular file that holds n more bytes by the size it had when opened.
  bool file_holds(std::uint64_t n) const;

  std::uint64_t consumed() const { return consumed_; }

 private:
  ByteSource() = default;
  // One read of the underlying input, EINTR retried: bytes delivered, 0 at end, or an error.
  Result<std::size_t> read_some(std::uint8_t* dest, std::size_t n);

  int fd_ = -1;
  std::vector<std::uint8_t> owned_;       // the owned copy of a bytes source
  std::span<const std::uint8_t> memory_;  // what a memory source reads
  std::size_t memory_pos_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;  // the 8192-byte read buffer of a file source
  std::size_t buffer_pos_ = 0;
  std::size_t buffer_end_ = 0;
  std::uint64_t consumed_ = 0;
  std::optional<std::uint64_t> file_size_;  // regular files only
};

}  // namespace korvante
