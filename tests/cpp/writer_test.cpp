/*
 * Tests for the network writer, which turns a Network into one byte image and sends it to a byte
 * vector, to any ByteSink, or to a path. Small helper builders make networks with chosen ids, many
 * links, or one bad last row. The tests check that every route gives the same bytes, and that PAR
 * counts come from the data. They check that a failure stops writing at once and that a path is
 * replaced whole or left as it was. Tests that need a file-size limit or another user run the
 * writer in a forked child, which reports only through its exit code.
 */
#include "writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "network_files.hpp"
#include "thread_pool.hpp"

namespace korvante {
namespace {

using testing::Bytes;
using testing::constant_table;
using testing::FileRecords;
using testing::read_file;
using testing::sample_file;
using testing::sample_network;
using testing::TempDir;
using testing::text_record;
using testing::with_nuls;
using testing::write_file;

// The last eight bytes of every image, as checked after each write in EverySinkGetsTheSameImage.
const Bytes kEndRecord{0x08, 0x00, 0x00, 0x00, 0x45, 0x4E, 0x44, 0x00};

// Tables without fields around the given ids; the header's own counts are deliberately wrong.
Network network_of_ids(ColumnValues<std::int32_t> nodes, ColumnValues<std::int32_t> a,
                       ColumnValues<std::int32_t> b, bool left_drive = false) {
  Network network;
  network.header = make_header("NET ids", "", 5, 99, 99, 99, left_drive).value();
  // Each table gets an empty schema but a row count equal to its id column's length, so the writer
  // has rows to count without any fields to encode.
  network.node_table = Table::from_decoded(TableSchema(), {}, nodes.size());
  network.link_table = Table::from_decoded(TableSchema(), {}, a.size());
  network.node_ids = std::move(nodes);
  network.link_a = std::move(a);
  network.link_b = std::move(b);
  return network;
}

// Enough links for an image several times the 8192-byte output buffer.
Network network_of_links(std::size_t count) {
  // Nodes stay empty while link i joins ids i+1 and i+2; with count 5000 the largest id is 5001.
  Network network = network_of_ids({}, {}, {});
  ColumnValues<double> lengths;
  for (std::size_t i = 0; i < count; ++i) {
    network.link_a.push_back(static_cast<std::int32_t>(i + 1));
    network.link_b.push_back(static_cast<std::int32_t>(i + 2));
    lengths.push_back(static_cast<double>(i) / 3.0);  // full float64 values: 10 bytes each
  }
  std::vector<Column> columns;
  columns.emplace_back(NumericColumn{std::move(lengths)});
  network.link_table =
      Table::from_decoded(TableSchema({testing::numeric_field("len")}), std::move(columns), count);
  return network;
}

// A failed write is reported through EXPECT rather than ASSERT, and the empty Bytes returned then
// makes the caller's comparison fail instead of reading a missing value.
Bytes bytes_image(const Network& network) {
  auto image = write_network_bytes(network);
  EXPECT_TRUE(image.ok()) << image.error().display_text();
  return image.ok() ? std::move(image).value() : Bytes();
}

// Even with zero zones, nodes and links, all ten records are written: SPD and CAP as zero-sized
// constant tables and NOD, LNK and END with no rows.
TEST(WriterTest, EmptyTablesStillGetTheirRecords) {
  Network network = network_of_ids({}, {}, {});
  network.header = make_header("NET empty", "", 0, 0, 0, 0, false).value();
  const Bytes expected = FileRecords{
      {
          text_record("NET empty\n"),
          text_record("ID="),
          text_record("PAR Zones=0 Nodes=0 Links=0 NodeRecs=0"),
          constant_table("SPD", 0, 0),
          constant_table("CAP", 0, 0),
          with_nuls("NVR 1|N|"),
          with_nuls("LVR 2|A|B|"),
          with_nuls("NOD|"),
          with_nuls("LNK|"),
          with_nuls("END|"),
      },
      {}}.image();
  EXPECT_EQ(bytes_image(network), expected);
}

TEST(WriterTest, ParCountsComeFromTheData) {
  // Zones is taken from the header (5), while Nodes, Links and NodeRecs ignore the header's 99s.
  // For {3, 9}, {12}, {2}, Nodes is 12, the largest of the node ids and link ends; for {40}, {1,
  // 2, 3}, {7, 41, 5} it is 41.
  const struct {
    Network network;
    const char* par;
  } cases[] = {
      {network_of_ids({3, 9}, {12}, {2}), "PAR Zones=5 Nodes=12 Links=1 NodeRecs=2"},
      {network_of_ids({3, 9}, {12}, {2}, true),
       "PAR Zones=5 Nodes=12 Links=1 NodeRecs=2 LeftDrive=1"},
      {network_of_ids({40}, {1, 2, 3}, {7, 41, 5}), "PAR Zones=5 Nodes=41 Links=3 NodeRecs=1"},
      {network_of_ids({2147483647, 1}, {}, {}), "PAR Zones=5 Nodes=2147483647 Links=0 NodeRecs=2"},
      {network_of_ids({}, {}, {}), "PAR Zones=5 Nodes=0 Links=0 NodeRecs=0"},
  };
  for (const auto& c : cases) {
    const auto records = testing::split_records(bytes_image(c.network));
    // Every image splits into the ten records of the empty case, with PAR always third, at index
    // 2.
    ASSERT_EQ(records.size(), 10u);
    EXPECT_EQ(records[2], text_record(c.par));
  }
}

// A sink that keeps what it is given.
class KeepingSink final : public ByteSink {
 public:
  // Appends each slice and never fails, so the concatenation is exactly what the writer produced.
  Status write(std::span<const std::uint8_t> bytes) override {
    kept.insert(kept.end(), bytes.begin(), bytes.end());
    return {};
  }
  Bytes kept;
};

// sample_network gives a small image and 5000 links give one that spans many buffers, so both a
// single flush and many partial flushes are compared with the byte-vector image.
TEST(WriterTest, EverySinkGetsTheSameImage) {
  TempDir dir;
  const std::string path = dir.file("out.net");
  for (const Network& network : {sample_network(), network_of_links(5000)}) {
    const Bytes image = bytes_image(network);
    // A second call must give identical bytes, so the image does not depend on any state left by
    // an earlier write.
    EXPECT_EQ(bytes_image(network), image);
    KeepingSink sink;
    ASSERT_TRUE(write_network(network, sink).ok());
    EXPECT_EQ(sink.kept, image);
    for (int i = 0; i < 2; ++i) {  // a new file, then a replaced one
      const Status written = write_network_file(network, path);
      ASSERT_TRUE(written.ok()) << written.error().display_text();
      EXPECT_EQ(read_file(path), image);
    }
    ASSERT_GE(image.size(), 8u);
    EXPECT_EQ(Bytes(image.end() - 8, image.end()), kEndRecord);
  }
  // Read and written again, a file in the writer's own form comes back byte for byte.
  EXPECT_EQ(bytes_image(sample_network()), sample_file().image());
}

// Accepts a budget of bytes, then fails every write.
class FailingSink final : public ByteSink {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {}
  // The first write that exceeds the remaining budget fails with ENOSPC and marks the sink failed
  // without counting itself; every write after that fails too and is counted. With budget 0 the
  // very first write fails; 8192 admits one full buffer; 30000 fails part way through the image.
  Status write(std::span<const std::uint8_t> bytes) override {
    if (failed_ || bytes.size() > budget_) {
      writes_after_failure += failed_ ? 1 : 0;
      failed_ = true;
      return NetworkError::from_errno(ENOSPC);
    }
    budget_ -= bytes.size();
    return {};
  }
  int writes_after_failure = 0;

 private:
  std::size_t budget_;
  bool failed_ = false;
};

TEST(WriterTest, StopsAtTheFirstSinkFailure) {
  const Network network = network_of_links(5000);
  for (const std::size_t budget : {0u, 8192u, 30000u}) {
    FailingSink sink(budget);
    const Status status = write_network(network, sink);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display_text(), "I/O error: No space left on device (os error 28)");
    // A zero count means the writer returned on the first failure instead of going on to call
    // write again.
    EXPECT_EQ(sink.writes_after_failure, 0);
  }
}

TEST(WriterTest, RowCountsBeyondThirtyTwoBitsAreRefusedBeforeWriting) {
  Network network = sample_network();
  // 1 << 32 is 4294967296 rows, exactly one more than the 32-bit maximum of 4294967295.
  network.link_table = Table::from_decoded(TableSchema(), {}, std::uint64_t{1} << 32);
  const char* message =
      "value out of range: link table has 4294967296 rows, more than the 4294967295 a network "
      "file can hold";
  KeepingSink sink;
  const Status to_sink = write_network(network, sink);
  ASSERT_FALSE(to_sink.ok());
  EXPECT_EQ(to_sink.error().display_text(), message);
  // The empty sink shows the row count is checked before any byte is handed over.
  EXPECT_TRUE(sink.kept.empty());
  auto to_bytes = write_network_bytes(network);
  ASSERT_FALSE(to_bytes.ok());
  EXPECT_EQ(to_bytes.error().display_text(), message);
}

// --- Writing to a path ---

class FileWriteTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, so the listings checked through dir.names() hold only what
  // that test made.
  TempDir dir;
  const std::string path = dir.file("net.net");
  // Known earlier content, so a test can tell whether a failed write left the old file untouched.
  const Bytes old_content = testing::to_bytes("the previous network file");
};

// lstat does not follow a symbolic link, so a dangling link can be checked as a link.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_F(FileWriteTest, ReplacesTheFileAndKeepsItsMode) {
  write_file(path, old_content);
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  const ino_t old_inode = stat_of(path).st_ino;
  ASSERT_TRUE(write_network_file(sample_network(), path).ok());
  EXPECT_EQ(read_file(path), sample_file().image());
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0604u);
  // A different inode shows the content went into a new file renamed over the name, and the single
  // listed name shows no leftover temporary file.
  EXPECT_NE(stat_of(path).st_ino, old_inode);  // a new file took the name
  EXPECT_EQ(dir.names(), std::vector<std::string>{"net.net"});
}

TEST_F(FileWriteTest, NewFileGetsTheModeTheUmaskAllows) {
  for (const auto& [mask, mode] : {std::pair{022u, 0644u}, std::pair{077u, 0600u}}) {
    // Both expected modes equal 0666 with the mask's bits removed: 0666 & ~022 is 0644 and 0666 &
    // ~077 is 0600.
    const mode_t saved = ::umask(mask);
    // The mask is put back before any ASSERT, so a failure cannot leave the process with a changed
    // umask.
    const Status status = write_network_file(sample_network(), path);
    ::umask(saved);
    ASSERT_TRUE(status.ok()) << status.error().display_text();
    EXPECT_EQ(stat_of(path).st_mode & 07777, mode);
    // Removing the file makes the next pass create it new rather than replace it.
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

TEST_F(FileWriteTest, FailureHalfWayLeavesTheOldFileWhole) {
  // A string too long for the format fails the NOD record after the header is written.
  Network network = sample_network();
  std::vector<Column> columns;
  columns.emplace_back(NumericColumn{{1.0, 2.0}});
  columns.emplace_back(testing::string_column({"ok", std::string(300, 'x')}));
  // The node table keeps its schema but gets two rows, the second holding 300 characters.
  network.node_table = Table::from_decoded(network.node_table.schema(), std::move(columns), 2);

  write_file(path, old_content);
  const Status status = write_network_file(network, path);
  ASSERT_FALSE(status.ok());
  // The error is about the value, not I/O, and the old file still holds its earlier bytes.
  EXPECT_EQ(status.error().kind(), ErrorKind::value_out_of_range);
  EXPECT_EQ(read_file(path), old_content);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"net.net"});

  // With no old file to keep, a failure must still leave no partial or temporary file behind.
  const Status fresh = write_network_file(network, dir.file("new.net"));
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(dir.names(), std::vector<std::string>{"net.net"});  // nothing created
}

// A network whose last link holds a string too long for the format.
Network network_with_bad_last_link(std::size_t count) {
  Network network = network_of_links(count);
  StringColumn names;
  for (std::size_t i = 0; i + 1 < count; ++i) names.push_back("ok");
  names.push_back(std::string(300, 'x'));
  std::vector<FieldDef> fields = network.link_table.schema().fields();
  fields.push_back(testing::string_field("name", 255));
  std::vector<Column> columns = network.link_table.columns();
  columns.emplace_back(std::move(names));
  network.link_table = Table::from_decoded(TableSchema(std::move(fields)), std::move(columns), count);
  return network;
}

TEST_F(FileWriteTest, FullDiskLeavesTheOldFileWhole) {
  // Links are written as they are encoded, so the disk fills before the bad last link is
  // reached; its error still comes first, as when the record is written whole.
  const Result<Bytes> bad_row = write_network_bytes(network_with_bad_last_link(20000));
  ASSERT_FALSE(bad_row.ok());
  const std::pair<Network, std::string> cases[] = {
      {network_of_links(20000), "I/O error: File too large (os error 27)"},  // about 300 kB
      {network_with_bad_last_link(20000), bad_row.error().display_text()},
  };
  // On one thread, and on three, where each wave of rows is written while the next is encoded.
  for (const std::size_t threads : {1, 3}) {
    for (const auto& [network, message] : cases) {
      write_file(path, old_content);
      // The file-size limit and the ignored SIGXFSZ are set only in the child, so the test process
      // keeps writing normally.
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The file-size limit stands in for a full disk: writes past it fail with EFBIG.
        ::signal(SIGXFSZ, SIG_IGN);
        // 16384 bytes is two of the 8192-byte buffers, far below the roughly 300 kB image, so the
        // limit is hit early.
        const rlimit limit{16384, 16384};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        bool as_expected = false;
        {  // the pool's threads end before the child does, leaving nothing for a leak check
          ThreadPool pool;
          // The pool is given threads - 1 workers; with chunk_rows 1000, the 20000 links form 20
          // chunks.
          pool.ensure_workers(threads - 1);
          const Status status = write_network_file(
              network, path, {.runner = &pool, .threads = threads, .chunk_rows = 1000});
          as_expected = !status.ok() && status.error().display_text() == message;
        }
        ::_exit(as_expected ? 0 : 1);
      }
      int wait_status = 0;
      ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
      EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << message;
      EXPECT_EQ(read_file(path), old_content);
      EXPECT_EQ(dir.names(), std::vector<std::string>{"net.net"});
    }
  }
}

TEST_F(FileWriteTest, WithoutPermissionTheOldFileStays) {
  // A read-only file in a writable directory, and a writable file in a read-only directory
  // (where no new file can be made beside it).
  const std::string read_only = dir.file("read_only.net");
  write_file(read_only, old_content);
  ASSERT_EQ(::chmod(read_only.c_str(), 0444), 0);
  std::filesystem::create_directory(dir.path() / "locked");
  const std::string in_locked = dir.file("locked/net.net");
  write_file(in_locked, old_content);
  ASSERT_EQ(::chmod(in_locked.c_str(), 0666), 0);
  ASSERT_EQ(::chmod((dir.path() / "locked").c_str(), 0555), 0);
  // The outer directory is opened to all users, so the read-only file fails because of the file
  // itself and not its directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Root may write anything: the checks run as the unprivileged user nobody.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
    bool as_expected = true;
    for (const std::string& path : {read_only, in_locked}) {
      const Status status = write_network_file(sample_network(), path);
      as_expected = as_expected && !status.ok() &&
                    status.error().display_text() == "I/O error: Permission denied (os error 13)";
    }
    ::_exit(as_expected ? 0 : 1);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(child, &wait_status, 0), child);
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
  EXPECT_EQ(read_file(read_only), old_content);
  EXPECT_EQ(read_file(in_locked), old_content);
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"locked", "read_only.net"}));
  // One entry in locked means no temporary file was left beside the file there.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "locked"), {}), 1);
}

TEST_F(FileWriteTest, SymbolicLinksLeadToTheFileReplaced) {
  std::filesystem::create_directory(dir.path() / "data");
  std::filesystem::create_directory(dir.path() / "links");
  const std::string real = dir.file("data/real.net");
  write_file(real, old_content);
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  const std::string to_real = dir.file("links/to_real");
  const std::string chain = dir.file("links/chain");
  const std::string dangling = dir.file("links/dangling");
  // The relative target is resolved from the link's own directory, so links/to_real leads to
  // data/real.net.
  std::filesystem::create_symlink("../data/real.net", to_real);
  std::filesystem::create_symlink("to_real", chain);
  std::filesystem::create_symlink(dir.file("data/new.net"), dangling);

  // chain leads through to_real to the real file, which is replaced with its 0640 mode kept while
  // both links keep their targets.
  ASSERT_TRUE(write_network_file(sample_network(), chain).ok());
  EXPECT_EQ(read_file(real), sample_file().image());
  EXPECT_EQ(stat_of(real).st_mode & 07777, 0640u);
  EXPECT_EQ(std::filesystem::read_symlink(chain), "to_real");
  EXPECT_EQ(std::filesystem::read_symlink(to_real), "../data/real.net");

  // A dangling link's target is created, and the link itself stays a link.
  ASSERT_TRUE(write_network_file(sample_network(), dangling).ok());
  EXPECT_EQ(read_file(dir.file("data/new.net")), sample_file().image());
  EXPECT_TRUE(S_ISLNK(stat_of(dangling).st_mode));
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"data", "links"}));
  // data now holds real.net and new.net, and no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "data"), {}), 2);

  const std::string loop = dir.file("links/loop");
  std::filesystem::create_symlink("loop", loop);
  // A link that names itself cannot be resolved, giving ELOOP (40).
  const Status looped = write_network_file(sample_network(), loop);
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().display_text(),
            "I/O error: Too many levels of symbolic links (os error 40)");
}

TEST_F(FileWriteTest, PipesAndDevicesAreWrittenDirectly) {
  const Bytes image = sample_file().image();
  ASSERT_TRUE(write_network_file(sample_network(), "/dev/null").ok());
  EXPECT_TRUE(S_ISCHR(stat_of("/dev/null").st_mode));

  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Bytes received;
  // Opening a FIFO for reading blocks until a writer opens it, so the reader must run on its own
  // thread.
  std::thread reader([&] { received = read_file(fifo); });
  const Status to_fifo = write_network_file(sample_network(), fifo);
  // A non-blocking open for writing succeeds once the reader waits, letting its open return and
  // then see end of file, so join cannot hang.
  if (!to_fifo.ok()) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // free the reader
  reader.join();
  ASSERT_TRUE(to_fifo.ok()) << to_fifo.error().display_text();
  EXPECT_EQ(received, image);
  EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));

  // /proc/self/fd/N (what /dev/stdout leads to) writes into the open file itself.
  write_file(path, old_content);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_network_file(sample_network(), "/proc/self/fd/" + std::to_string(fd)).ok());
  // One byte more than the image is asked for; a read of exactly image.size() bytes shows the file
  // holds the image and nothing after it.
  Bytes seen(image.size() + 1);
  EXPECT_EQ(::pread(fd, seen.data(), seen.size(), 0), static_cast<ssize_t>(image.size()));
  seen.resize(image.size());
  EXPECT_EQ(seen, image);
  ::close(fd);
}

TEST_F(FileWriteTest, PathsThatCannotBeWrittenCreateNothing) {
  std::filesystem::create_directory(dir.path() / "sub");
  // The three cases fail for a missing parent directory, a directory in place of a file, and a
  // name with a NUL byte.
  const struct {
    std::string path;
    const char* message;
  } cases[] = {
      {dir.file("missing/net.net"), "I/O error: No such file or directory (os error 2)"},
      {dir.file("sub"), "I/O error: Is a directory (os error 21)"},
      {dir.file(std::string("net\0.net", 8)),
       "I/O error: file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    const Status status = write_network_file(sample_network(), c.path);
    ASSERT_FALSE(status.ok()) << c.path;
    EXPECT_EQ(status.error().kind(), ErrorKind::io);
    // These failures carry no offset, since they occur before any byte of the image is written.
    EXPECT_EQ(status.error().offset(), std::nullopt);
    EXPECT_EQ(status.error().display_text(), c.message);
    // After each case only sub exists and it is still empty, so no file was made anywhere.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"sub"});
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "sub"));
  }
}

}  // namespace
}  // namespace korvante
