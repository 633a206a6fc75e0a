/*
 * Tests ByteSource, the reader over files and memory: read_exact delivering exact slices while
 * consumed() counts them, end of input failing at the offset where the failing read began without
 * consuming anything, moved sources keeping their position, take_view on memory sources, and file
 * errors. The parameterised suite runs each case over every SourceKind, with TestSource building
 * the source of that kind over the given bytes. The file tests cover opening failures, a
 * directory, and reads interrupted by signals.
 */
#include "byte_source.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace korvante {
namespace {

using testing::expect_error;
using testing::pattern_bytes;
using testing::SourceKind;
using testing::TestSource;

// Parameterised by source kind so each TEST_P runs once per kind listed in kAllSourceKinds.
class ByteSourceTest : public ::testing::TestWithParam<SourceKind> {};

// Each plan sums to the whole input. The second plan: 0 + 4 + 8188 = 8192 fills the buffer
// exactly, then 1 needs a refill, 8192 more brings it to 16385, and 13615 ends at 30000.
TEST_P(ByteSourceTest, DeliversEachSliceInOrderAndCountsIt) {
  // Request sizes around the 8192-byte buffer: served from the buffer, refilling it, and
  // reading large requests past it.
  const std::vector<std::vector<std::size_t>> plans = {
      {30000},
      {0, 4, 8188, 1, 8192, 13615},
      {8191, 8193, 13616},
      {4, 20000, 9996},
  };
  const std::vector<std::uint8_t> input = pattern_bytes(30000);
  for (const auto& plan : plans) {
    // Guards the plans themselves, so the closing one-byte read is sure to start at the end.
    ASSERT_EQ(std::accumulate(plan.begin(), plan.end(), std::size_t{0}), input.size());
    TestSource source(GetParam(), input);
    std::size_t at = 0;
    for (const std::size_t n : plan) {
      SCOPED_TRACE("read of " + std::to_string(n) + " at " + std::to_string(at));
      std::vector<std::uint8_t> got(n);
      ASSERT_TRUE(source->read_exact(got.data(), n).ok());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), input.begin() + at));
      at += n;
      EXPECT_EQ(source->consumed(), at);
    }
    std::uint8_t extra;
    // After 30000 bytes one more byte fails, reporting the offset where that read began.
    expect_error(source->read_exact(&extra, 1), ErrorKind::unexpected_eof, at,
                 "unexpected end of file");
  }
}

// A failed read consumes nothing even when part of the request was available: with 10 bytes and 4
// read, a 7-byte request finds 6 and still leaves consumed at 4.
TEST_P(ByteSourceTest, EndOfInputFailsAtTheOffsetWhereTheReadBegan) {
  struct Case {
    std::size_t input_size;
    std::size_t first_read;
    std::size_t failing_read;
  };
  const Case cases[] = {
      {0, 0, 1},            // empty input
      {10, 4, 7},           // part of the request is there
      {8192, 8000, 193},    // the rest of the buffer, then a refill that finds nothing
      {10000, 100, 20000},  // a large request cut short
      {20000, 0, 20001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input " + std::to_string(c.input_size) + ", reads " +
                 std::to_string(c.first_read) + " and " + std::to_string(c.failing_read));
    TestSource source(GetParam(), pattern_bytes(c.input_size));
    // Sized for both reads; the failing read reuses the start of the buffer.
    std::vector<std::uint8_t> buffer(c.first_read + c.failing_read);
    ASSERT_TRUE(source->read_exact(buffer.data(), c.first_read).ok());
    expect_error(source->read_exact(buffer.data(), c.failing_read), ErrorKind::unexpected_eof,
                 c.first_read, "unexpected end of file");
    EXPECT_EQ(source->consumed(), c.first_read);
  }
}

TEST_P(ByteSourceTest, MovedSourceContinuesWhereItStood) {
  const std::vector<std::uint8_t> input = pattern_bytes(20);
  TestSource first(GetParam(), input);
  std::uint8_t head[3];
  ASSERT_TRUE(first->read_exact(head, 3).ok());

  // Move-assign over a live source of the same kind, whose own input is released.
  TestSource other(GetParam(), pattern_bytes(5));
  // Move assignment carries the position across: 3 bytes consumed before, 3 after.
  other.get() = std::move(first.get());
  EXPECT_EQ(other->consumed(), 3u);
  // Move construction out of the TestSource, which continues with the remaining 17 bytes.
  ByteSource moved(std::move(other.get()));
  std::vector<std::uint8_t> rest(17);
  ASSERT_TRUE(moved.read_exact(rest.data(), rest.size()).ok());
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), input.begin() + 3));
  EXPECT_EQ(moved.consumed(), 20u);
}

INSTANTIATE_TEST_SUITE_P(AllSources, ByteSourceTest, testing::kAllSourceKinds,
                         testing::source_kind_name);

// from_bytes and from_view both give memory sources; a take_view of 41 with 40 left fails at
// offset 60 and consumes nothing.
TEST(MemorySourceTest, TakeViewHandsOutTheNextBytes) {
  const std::vector<std::uint8_t> input = pattern_bytes(100);
  std::vector<ByteSource> sources;
  sources.push_back(ByteSource::from_bytes(input));
  sources.push_back(ByteSource::from_view(input));
  for (ByteSource& source : sources) {
    ASSERT_TRUE(source.is_memory());
    auto empty = source.take_view(0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    auto first = source.take_view(60);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(std::equal(first->begin(), first->end(), input.begin()));
    EXPECT_EQ(source.consumed(), 60u);
    EXPECT_EQ(source.memory_remaining(), 40u);
    expect_error(source.take_view(41), ErrorKind::unexpected_eof, 60u, "unexpected end of file");
    EXPECT_EQ(source.consumed(), 60u);
  }
}

// A failed open has no offset; the text carries the system's message and error number.
TEST(FileSourceTest, MissingFileFailsToOpenWithoutOffset) {
  auto source = ByteSource::open_file(::testing::TempDir() + "korvante_no_such_dir/net.bin");
  expect_error(source, ErrorKind::io, std::nullopt,
               "I/O error: No such file or directory (os error 2)");
}

// Cutting the path at the NUL would open the existing file, so success here would mean the path
// was truncated.
TEST(FileSourceTest, PathWithNulIsRefusedNotCutShort) {
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  testing::TempFile file(bytes);
  auto source = ByteSource::open_file(file.path() + std::string(1, '\0') + "ignored");
  expect_error(source, ErrorKind::io, std::nullopt,
               "I/O error: file name contained an unexpected NUL byte");
}

// Opening a directory succeeds; the first read fails at offset 0 for a small buffered request and
// for one larger than the buffer.
TEST(FileSourceTest, DirectoryOpensButItsFirstReadFails) {
  for (const std::size_t n : {std::size_t{4}, std::size_t{20000}}) {
    auto source = ByteSource::open_file(::testing::TempDir());
    ASSERT_TRUE(source.ok()) << source.error().display_text();
    std::vector<std::uint8_t> buffer(n);
    expect_error(source->read_exact(buffer.data(), n), ErrorKind::io, 0u,
                 "I/O error: Is a directory (os error 21)");
    EXPECT_EQ(source->consumed(), 0u);
  }
}

// Does nothing; the signal is sent only to interrupt a blocking call.
void ignore_signal(int) {}

TEST(FileSourceTest, ReadsInterruptedBySignalsAreRetried) {
  // A FIFO lets the reader block while another thread interrupts it with signals whose handler
  // does not ask for automatic restarts, so the open and the read see EINTR.
  const std::string path = ::testing::TempDir() + "korvante_fifo_" + std::to_string(::getpid());
  ::unlink(path.c_str());
  // A FIFO's read-side open blocks until a writer opens it, and a read blocks until data arrives,
  // so signals land during both.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  // The signals must reach the thread that opens and reads, not the writer thread.
  const pthread_t reader = ::pthread_self();
  std::thread writer([&] {
    // Opening the write end blocks until the reader opens, so the five signals, 20 ms apart,
    // arrive while the reader is in open or read, before any data is written.
    const int fd = ::open(path.c_str(), O_WRONLY);
    for (int i = 0; i < 5; ++i) {
      ::pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::uint8_t data[] = {1, 2, 3, 4};
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, data, sizeof data), 4);
      ::close(fd);
    }
  });
  auto source = ByteSource::open_file(path);
  std::uint8_t got[4] = {};
  // An open failure is carried into read so the assertion below reports it.
  Status read = source.ok() ? source->read_exact(got, 4) : Status(source.error());
  // Joined before restoring the previous action, since SIGUSR1's default action ends the process.
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::unlink(path.c_str());

  ASSERT_TRUE(read.ok()) << read.error().display_text();
  EXPECT_EQ(std::vector<std::uint8_t>(got, got + 4), (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(source->consumed(), 4u);
}

}  // namespace
}  // namespace korvante
