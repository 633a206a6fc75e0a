// Helpers shared by the core's test suites: error checks, temporary files, and byte sources of
// every kind over the same bytes, so that one case table can be run against each of them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "byte_source.hpp"
#include "error.hpp"

namespace korvante::testing {

// Checks that a Status or Result failed with exactly this kind, offset and message.
template <typename R>
void expect_error(const R& result, ErrorKind kind, std::optional<std::uint64_t> offset,
                  std::string_view message) {
  ASSERT_FALSE(result.ok()) << "expected a failure of kind " << kind_name(kind);
  EXPECT_EQ(result.error().kind_name(), kind_name(kind));
  EXPECT_EQ(result.error().offset(), offset);
  EXPECT_EQ(result.error().message(), message);
}

inline std::vector<std::uint8_t> to_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// n bytes whose values do not repeat every 256 bytes, so a slice taken at the wrong place shows.
inline std::vector<std::uint8_t> pattern_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
  return bytes;
}

// A file in the test's temporary directory holding the given bytes, removed on destruction.
class TempFile {
 public:
  explicit TempFile(std::span<const std::uint8_t> bytes) {
    std::string name = ::testing::TempDir() + "korvante_XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
      ADD_FAILURE() << "mkstemp failed for " << name;
      return;
    }
    path_ = name;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (wrote <= 0) {
        ADD_FAILURE() << "writing " << path_ << " failed";
        break;
      }
      done += static_cast<std::size_t>(wrote);
    }
    ::close(fd);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// File: a temporary file opened by path. Bytes: an owned copy. View: borrowed caller memory.
enum class SourceKind { kFile, kBytes, kView };

inline std::string source_kind_name(const ::testing::TestParamInfo<SourceKind>& info) {
  switch (info.param) {
    case SourceKind::kFile:
      return "File";
    case SourceKind::kBytes:
      return "Bytes";
    case SourceKind::kView:
      return "View";
  }
  return "Unknown";
}

inline void PrintTo(SourceKind kind, std::ostream* os) {
  *os << source_kind_name({kind, 0});
}

inline const auto kAllSourceKinds =
    ::testing::Values(SourceKind::kFile, SourceKind::kBytes, SourceKind::kView);

// A byte source of one kind over the given bytes, together with whatever must outlive it.
class TestSource {
 public:
  TestSource(SourceKind kind, std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {
    switch (kind) {
      case SourceKind::kFile: {
        file_.emplace(bytes_);
        auto opened = ByteSource::open_file(file_->path());
        if (!opened.ok()) {
          ADD_FAILURE() << opened.error().display_text();
          source_.emplace(ByteSource::from_bytes({}));
        } else {
          source_.emplace(std::move(opened).value());
        }
        break;
      }
      case SourceKind::kBytes:
        source_.emplace(ByteSource::from_bytes(bytes_));
        break;
      case SourceKind::kView:
        source_.emplace(ByteSource::from_view(bytes_));
        break;
    }
  }

  ByteSource& get() { return *source_; }
  ByteSource* operator->() { return &*source_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::optional<TempFile> file_;
  std::optional<ByteSource> source_;
};

}  // namespace korvante::testing
