/*
 * Reads bytes either from memory, as a borrowed span or a vector the source owns, or from a file
 * descriptor through a buffer allocated when the file is opened. read_exact gives both sources the
 * same rule: the whole request is delivered or an error is returned. It counts consumed bytes in
 * consumed_, so an error can carry the offset of the request that failed. take_view hands out the
 * next n bytes of memory_ as a span without copying them.
 */
#include "byte_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace korvante {

Result<ByteSource> ByteSource::open_file(const std::string& path) {
  // Refused up front, since c_str() would cut the path at the first NUL.
  if (path.find('\0') != std::string::npos) return NetworkError::nul_in_path();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return NetworkError::from_errno(errno);
  ByteSource source;
  source.fd_ = fd;
  struct stat st {};
  // Only a regular file records its size; for anything else file_size_ stays empty and file_holds
  // answers false.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    source.file_size_ = static_cast<std::uint64_t>(st.st_size);
  }
  source.buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kIoBufferSize);
  return source;
}

ByteSource ByteSource::from_bytes(std::vector<std::uint8_t> bytes) {
  ByteSource source;
  source.owned_ = std::move(bytes);
  // memory_ views the owned vector, which the move assignment re-points when the source is moved.
  source.memory_ = source.owned_;
  return source;
}

ByteSource ByteSource::from_view(std::span<const std::uint8_t> bytes) {
  ByteSource source;
  source.memory_ = bytes;
  return source;
}

ByteSource::ByteSource(ByteSource&& other) noexcept {
  *this = std::move(other);
}

ByteSource& ByteSource::operator=(ByteSource&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) ::close(fd_);
  // Worked out before owned_ is moved, while both pointers can still be compared.
  const bool views_own_copy = other.memory_.data() == other.owned_.data();
  fd_ = std::exchange(other.fd_, -1);
  owned_ = std::move(other.owned_);
  // A moved vector keeps its heap storage, but an empty one may not: re-point to be safe.
  memory_ = views_own_copy ? std::span<const std::uint8_t>(owned_) : other.memory_;
  memory_pos_ = other.memory_pos_;
  buffer_ = std::move(other.buffer_);
  buffer_pos_ = other.buffer_pos_;
  buffer_end_ = other.buffer_end_;
  consumed_ = other.consumed_;
  file_size_ = other.file_size_;
  return *this;
}

ByteSource::~ByteSource() {
  if (fd_ >= 0) ::close(fd_);
}

bool ByteSource::file_holds(std::uint64_t n) const {
  // The first test makes an unknown size answer false; the second keeps the subtraction from
  // wrapping. With size 100 and 40 consumed, file_holds(60) is true and file_holds(61) is false.
  return file_size_ && *file_size_ >= consumed_ && *file_size_ - consumed_ >= n;
}

Result<std::size_t> ByteSource::read_some(std::uint8_t* dest, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, dest, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return NetworkError::from_errno(errno);
  }
}

Status ByteSource::read_exact(std::uint8_t* dest, std::size_t n) {
  if (is_memory()) {
    if (memory_.size() - memory_pos_ < n) return NetworkError::unexpected_eof().at(consumed_);
    if (n > 0) std::memcpy(dest, memory_.data() + memory_pos_, n);
    memory_pos_ += n;
    consumed_ += n;
    return {};
  }
  std::size_t done = 0;
  while (done < n) {
    if (buffer_pos_ < buffer_end_) {
      const std::size_t take = std::min(n - done, buffer_end_ - buffer_pos_);
      std::memcpy(dest + done, buffer_.get() + buffer_pos_, take);
      buffer_pos_ += take;
      done += take;
      continue;
    }
    // Large requests bypass the buffer; small ones refill it.
    const bool direct = n - done >= kIoBufferSize;
    auto got = direct ? read_some(dest + done, n - done) : read_some(buffer_.get(), kIoBufferSize);
    if (!got.ok()) return std::move(got.error()).at(consumed_);
    // read returning 0 means end of file, so the request cannot be completed.
    if (*got == 0) return NetworkError::unexpected_eof().at(consumed_);
    if (direct) {
      done += *got;
    } else {
      buffer_pos_ = 0;
      buffer_end_ = *got;
    }
  }
  // Advanced only when the whole request is met, so a failure reports the offset where the request
  // began.
  consumed_ += n;
  return {};
}

Result<std::span<const std::uint8_t>> ByteSource::take_view(std::size_t n) {
  if (memory_.size() - memory_pos_ < n) return NetworkError::unexpected_eof().at(consumed_);
  const auto view = memory_.subspan(memory_pos_, n);
  memory_pos_ += n;
  consumed_ += n;
  return view;
}

}  // namespace korvante
