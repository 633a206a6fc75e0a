#include "writer.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "data_record.hpp"
#include "header.hpp"
#include "schema_record.hpp"
#include "spdcap.hpp"

namespace korvante {
namespace {

constexpr std::array<std::uint8_t, 8> kEndRecord{8, 0, 0, 0, 'E', 'N', 'D', 0};
constexpr std::uint64_t kMaxRowCount = 0xFFFFFFFFull;  // what a PAR count can state

// A table the PAR counts cannot describe is refused before anything is written.
Status check_row_counts(const Network& network) {
  const std::pair<const char*, std::uint64_t> tables[] = {{"node", network.node_table.row_count()},
                                                          {"link", network.link_table.row_count()}};
  for (const auto& [name, rows] : tables) {
    if (rows > kMaxRowCount) {
      return NetworkError::value_out_of_range(
          std::string(name) + " table has " + std::to_string(rows) + " rows, more than the " +
          std::to_string(kMaxRowCount) + " a network file can hold");
    }
  }
  return {};
}

// PAR Nodes: the highest id among node ids and both link ends, compared as signed 32-bit
// integers; 0 when there is none.
std::uint32_t highest_node_id(const Network& network) {
  std::optional<std::int32_t> highest;
  for (const std::span<const std::int32_t> ids :
       {std::span(network.node_ids), std::span(network.link_a), std::span(network.link_b)}) {
    if (ids.empty()) continue;
    const std::int32_t top = *std::ranges::max_element(ids);
    if (!highest || top > *highest) highest = top;
  }
  return static_cast<std::uint32_t>(highest.value_or(0));
}

// The in-memory sink: the image as blocks. NOD and LNK arrive already in blocks and are kept
// as they are, without a copy.
class BlockSink final : public ByteSink {
 public:
  Status write(std::span<const std::uint8_t> bytes) override {
    blocks_.append(bytes);
    return {};
  }
  Status write_blocks(ByteBlocks blocks) override {
    blocks_.splice(std::move(blocks));
    return {};
  }
  ByteBlocks take() && { return std::move(blocks_); }

 private:
  ByteBlocks blocks_;
};

// Writes all of bytes to the file: at offset when one is given, else where the file stands.
Status write_fully(int fd, std::span<const std::uint8_t> bytes,
                   std::optional<std::uint64_t> offset = std::nullopt) {
  while (!bytes.empty()) {
    const ssize_t written =
        offset ? ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(*offset))
               : ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return NetworkError::from_errno(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    if (offset) *offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

// Writes to a file descriptor. A file being replaced (a new regular file, dropped on failure)
// can also be written at an earlier offset, and the writing back of each block of bytes to the
// disk starts as soon as it is written, so that little is left for the commit's fsync.
class FileSink final : public ByteSink {
 public:
  enum class Kind { written_through, replacement };
  FileSink(int fd, Kind kind) : fd_(fd), kind_(kind) {}

  Status write(std::span<const std::uint8_t> bytes) override {
    KORV_TRY(write_fully(fd_, bytes));
    position_ += bytes.size();
    return {};
  }

  Status write_blocks(ByteBlocks blocks) override {
    const std::uint64_t start = position_;
    KORV_TRY(ByteSink::write_blocks(std::move(blocks)));
    // Advice only: the fsync waits for whatever is left and reports any failure.
    if (kind_ == Kind::replacement) {
      ::sync_file_range(fd_, static_cast<off_t>(start), static_cast<off_t>(position_ - start),
                        SYNC_FILE_RANGE_WRITE);
    }
    return {};
  }

  bool can_write_at() const override { return kind_ == Kind::replacement; }

  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    return write_fully(fd_, bytes, offset);
  }

 private:
  int fd_;
  Kind kind_;
  std::uint64_t position_ = 0;
};

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The everything-before-the-last-slash part of a path, slash included ("" for a bare name).
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

Result<std::string> read_link(const std::string& path) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t size = ::readlink(path.c_str(), text.data(), text.size());
    if (size < 0) return NetworkError::from_errno(errno);
    if (static_cast<std::size_t>(size) < text.size()) {
      text.resize(static_cast<std::size_t>(size));
      return text;
    }
    text.resize(text.size() * 2);  // possibly cut off: try again with more room
  }
}

// Links in /proc (/proc/self/fd/1, reached from /dev/stdout) name open files, not places
// in a directory: they are written through, never replaced.
bool is_in_proc(const std::string& path) {
  const std::string directory = directory_of(path);
  struct statfs fs {};
  return ::statfs(directory.empty() ? "." : directory.c_str(), &fs) == 0 &&
         fs.f_type == PROC_SUPER_MAGIC;
}

struct WriteTarget {
  std::string path;                // symbolic links followed
  bool replace = false;            // a regular file or nothing: replaced through a new file
  std::optional<mode_t> old_mode;  // the mode of the file being replaced, when there is one
};

constexpr int kMaxSymlinks = 40;  // as the kernel allows in one path walk

// Follows symbolic links at the path itself (not in its directories, which rename does not
// care about) to the file that a write would reach.
Result<WriteTarget> resolve_target(std::string path) {
  for (int followed = 0;; ++followed) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return WriteTarget{std::move(path), true, std::nullopt};
      return NetworkError::from_errno(errno);
    }
    if (S_ISREG(st.st_mode)) return WriteTarget{std::move(path), true, st.st_mode};
    if (!S_ISLNK(st.st_mode) || is_in_proc(path)) return WriteTarget{std::move(path), false, {}};
    if (followed == kMaxSymlinks) return NetworkError::from_errno(ELOOP);
    auto link = read_link(path);
    if (!link.ok()) return std::move(link).status();
    const bool absolute = link->starts_with('/');
    path = absolute ? std::move(*link) : directory_of(path) + *link;
  }
}

// A uniquely named file beside the target that disappears unless it is committed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !committed_) ::unlink(path_.c_str());
  }

  // Mode 0666 passed to open lets the kernel apply the umask (or the directory's default ACL)
  // exactly as for any newly created file, without reading the process-wide umask.
  Status create_in(const std::string& directory) {
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      std::string path = directory + ".korvante-" + unique_suffix(attempt) + ".tmp";
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        path_ = std::move(path);
        return {};
      }
      if (errno != EEXIST && errno != EINTR) return NetworkError::from_errno(errno);
    }
    return NetworkError::from_errno(EEXIST);
  }

  int fd() const { return fd_; }

  // Makes the content durable, then puts it in place of the target in one step.
  Status commit_as(const std::string& target) {
    if (::fsync(fd_) != 0) return NetworkError::from_errno(errno);
    const int closed = ::close(std::exchange(fd_, -1));
    if (closed != 0 && errno != EINTR) return NetworkError::from_errno(errno);
    if (::rename(path_.c_str(), target.c_str()) != 0) return NetworkError::from_errno(errno);
    committed_ = true;
    return {};
  }

 private:
  // O_EXCL makes the name safe; this only makes a clash with a concurrent writer unlikely.
  static std::string unique_suffix(int attempt) {
    std::uint64_t x =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::gettid()) << 40) ^
        (static_cast<std::uint64_t>(attempt) * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;  // splitmix64 finaliser
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (char& c : text) {
      c = kDigits[x & 0xF];
      x >>= 4;
    }
    return text;
  }

  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

// The old content stays whole until the complete new image is on disk beside it.
Status replace_file(const Network& network, const WriteTarget& target,
                    const Parallelism& parallelism) {
  // Replacing must not get round the file's own protection: a file this process may not
  // write stays as it is, as it would with a write in place.
  if (target.old_mode && ::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
    return NetworkError::from_errno(errno);
  }
  TempFile temp;
  KORV_TRY(temp.create_in(directory_of(target.path)));
  if (target.old_mode && ::fchmod(temp.fd(), *target.old_mode & 07777) != 0) {
    return NetworkError::from_errno(errno);
  }
  FileSink sink(temp.fd(), FileSink::Kind::replacement);
  KORV_TRY(write_network(network, sink, parallelism));
  return temp.commit_as(target.path);
}

// Pipes and devices cannot be replaced: they are opened and written as they are.
Status write_through(const Network& network, const std::string& path,
                     const Parallelism& parallelism) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return NetworkError::from_errno(errno);
  const UniqueFd file(fd);
  FileSink sink(file.get(), FileSink::Kind::written_through);
  return write_network(network, sink, parallelism);
}

}  // namespace

Status write_network(const Network& network, ByteSink& sink, const Parallelism& parallelism) {
  KORV_TRY(check_row_counts(network));
  OutputBuffer out(sink);
  RecordWriter writer(out);
  // PAR counts are recomputed from the data; the header's stored counts are not used.
  const HeaderPayloads text =
      format_header_records(network.header, highest_node_id(network),
                            static_cast<std::uint32_t>(network.link_table.row_count()),
                            static_cast<std::uint32_t>(network.node_table.row_count()));
  KORV_TRY(writer.write_record(text.net, "NET"));
  KORV_TRY(writer.write_record(text.id, "ID"));
  KORV_TRY(writer.write_record(text.par, "PAR"));
  KORV_TRY(writer.write_record(encode_lookup_table(network.speed_table, true), kSpdTag.name));
  KORV_TRY(writer.write_record(encode_lookup_table(network.capacity_table, false), kCapTag.name));
  KORV_TRY(writer.write_record(encode_schema_record(TableKind::node, network.node_table.schema()),
                               kNvrTag.name));
  KORV_TRY(writer.write_record(encode_schema_record(TableKind::link, network.link_table.schema()),
                               kLvrTag.name));
  const std::span<const std::int32_t> node_ids[] = {network.node_ids};
  KORV_TRY(
      encode_data_record(kNodTag, node_ids, network.node_table.columns(), writer, parallelism));
  const std::span<const std::int32_t> link_ends[] = {network.link_a, network.link_b};
  KORV_TRY(
      encode_data_record(kLnkTag, link_ends, network.link_table.columns(), writer, parallelism));
  KORV_TRY(writer.write_raw(kEndRecord));
  return out.flush();
}

Status write_network_file(const Network& network, const std::string& path,
                          const Parallelism& parallelism) {
  if (path.find('\0') != std::string::npos) {
    return NetworkError::nul_in_path();
  }
  KORV_ASSIGN_OR_RETURN(const WriteTarget target, resolve_target(path));
  if (!target.replace) return write_through(network, target.path, parallelism);
  return replace_file(network, target, parallelism);
}

Result<ByteBlocks> write_network_blocks(const Network& network, const Parallelism& parallelism) {
  BlockSink sink;
  KORV_TRY(write_network(network, sink, parallelism));
  return std::move(sink).take();
}

Result<std::vector<std::uint8_t>> write_network_bytes(const Network& network) {
  KORV_ASSIGN_OR_RETURN(ByteBlocks blocks, write_network_blocks(network));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(blocks.size());
  blocks.drain([&](std::span<const std::uint8_t> block) {
    bytes.insert(bytes.end(), block.begin(), block.end());
  });
  return bytes;
}

}  // namespace korvante
