// Parallel reads and writes against one thread: the same networks, the same bytes and, for
// damaged files, the same errors, with slices so small that their ends fall on every row.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "data_record.hpp"
#include "network_files.hpp"
#include "network_generator.hpp"
#include "reader.hpp"
#include "thread_pool.hpp"
#include "writer.hpp"

namespace korvante {
namespace {

using testing::Bytes;
using testing::NetworkGenerator;
using testing::SourceKind;
using testing::TestSource;

// A pool of the test's own, so that no worker outlives the test: a later test's forked child
// would inherit the workers' memory without the workers (which valgrind reports as lost).
class Pooled {
 protected:
  Pooled() { pool_.ensure_workers(3); }

  Parallelism parallel(std::size_t chunk_rows) const {
    return Parallelism{.runner = &pool_, .threads = 4, .chunk_rows = chunk_rows};
  }

  mutable ThreadPool pool_;
};

class ThreadPoolTest : public ::testing::Test, protected Pooled {};

TEST_F(ThreadPoolTest, RunsEveryTaskOnceFromManyCallersAtOnce) {
  constexpr std::size_t kCallers = 4;
  constexpr std::size_t kTasks = 500;
  constexpr std::size_t kThreadCounts[] = {1, 2, 4, 64};
  std::vector<std::vector<std::atomic<int>>> calls(kCallers);
  for (auto& counts : calls) counts = std::vector<std::atomic<int>>(kTasks);
  {
    std::vector<std::jthread> callers;
    for (std::size_t c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        for (const std::size_t threads : kThreadCounts) {
          pool_.run(kTasks, threads, [&](std::size_t i) { ++calls[c][i]; });
        }
      });
    }
  }
  for (const auto& counts : calls) {
    for (const auto& count : counts) EXPECT_EQ(count, int(std::size(kThreadCounts)));
  }
}

TEST_F(ThreadPoolTest, RethrowsATaskExceptionOnceEveryTaskHasReturned) {
  std::atomic<int> running = 0;
  const auto task = [&](std::size_t i) {
    ++running;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    --running;
    if (i == 3) throw std::runtime_error("task 3");
  };
  EXPECT_THROW(pool_.run(40, 4, task), std::runtime_error);
  EXPECT_EQ(running, 0);
}

// Two reads' outcomes are the same: equal networks (numbers compared bit for bit), or errors of
// the same kind, message and offset.
void expect_same_column(const Column& a, const Column& b) {
  ASSERT_EQ(a.index(), b.index());
  if (const auto* numbers = std::get_if<NumericColumn>(&a)) {
    const auto& others = std::get<NumericColumn>(b).values;
    ASSERT_EQ(numbers->values.size(), others.size());
    EXPECT_EQ(std::memcmp(numbers->values.data(), others.data(), others.size() * sizeof(double)), 0);
  } else {
    EXPECT_EQ(std::get<StringColumn>(a), std::get<StringColumn>(b));
  }
}

void expect_same_table(const Table& a, const Table& b) {
  EXPECT_EQ(a.schema(), b.schema());
  EXPECT_EQ(a.row_count(), b.row_count());
  ASSERT_EQ(a.columns().size(), b.columns().size());
  for (std::size_t i = 0; i < a.columns().size(); ++i) expect_same_column(a.columns()[i], b.columns()[i]);
}

void expect_same(const Result<Network>& a, const Result<Network>& b) {
  ASSERT_EQ(a.ok(), b.ok()) << (a.ok() ? b.error() : a.error()).display_text();
  if (!a.ok()) {
    EXPECT_EQ(a.error().kind(), b.error().kind());
    EXPECT_EQ(a.error().display_text(), b.error().display_text());
    EXPECT_EQ(a.error().offset(), b.error().offset());
    return;
  }
  EXPECT_EQ(a->header, b->header);
  EXPECT_EQ(a->node_ids, b->node_ids);
  EXPECT_EQ(a->link_a, b->link_a);
  EXPECT_EQ(a->link_b, b->link_b);
  expect_same_table(a->node_table, b->node_table);
  expect_same_table(a->link_table, b->link_table);
}

Result<Network> read(SourceKind kind, const Bytes& image, const ReadPlan& plan = {}) {
  TestSource source(kind, image);
  return read_network_selected(source.get(), nullptr, nullptr, plan);
}

// The committed fuzz inputs and generated networks, exact and not, some of thousands of rows.
std::vector<Bytes> sample_images() {
  std::vector<Bytes> images;
  for (const char* folder : {"fuzz/corpus", "fuzz/regressions"}) {
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(KORVANTE_SOURCE_DIR) / folder)) {
      images.push_back(testing::read_file(entry.path().string()));
    }
  }
  for (std::uint64_t seed = 0; seed < 12; ++seed) {
    NetworkGenerator generator(seed, seed % 2 == 0);
    auto image = write_network_bytes(generator.network());
    EXPECT_TRUE(image.ok());
    images.push_back(std::move(image).value());
  }
  return images;
}

// The positions of an image's NOD and LNK records, and of the END record after them: from the
// end of its first seven records, or the whole image when they are not well framed.
std::pair<std::size_t, std::size_t> data_records_span(const Bytes& image) {
  std::size_t pos = 0;
  for (int record = 0; record < 7 && pos + 4 <= image.size(); ++record) {
    const std::uint32_t length = image[pos] | (image[pos + 1] << 8) | (image[pos + 2] << 16) |
                                 (std::uint32_t{image[pos + 3]} << 24);
    if (length < 4 || length > image.size() - pos) return {0, image.size()};
    pos += length;
  }
  return {pos, image.size()};
}

class ParallelReadTest : public ::testing::TestWithParam<std::tuple<SourceKind, std::size_t>>,
                         protected Pooled {
 protected:
  ReadPlan plan() const { return ReadPlan{.parallelism = parallel(std::get<1>(GetParam()))}; }
  SourceKind source() const { return std::get<0>(GetParam()); }
};

TEST_P(ParallelReadTest, ReadsEveryFileAsOneThreadDoes) {
  for (const Bytes& image : sample_images()) {
    SCOPED_TRACE(image.size());
    expect_same(read(source(), image), read(source(), image, plan()));
  }
}

// Each byte of the data records replaced, and the file cut at each of their bytes (at a stride
// in larger files, so that every file takes about the same time).
class ParallelDamageTest : public ParallelReadTest {};

TEST_P(ParallelDamageTest, FailsOnDamageAsOneThreadDoes) {
  for (const Bytes& image : sample_images()) {
    const auto [start, end] = data_records_span(image);
    const std::size_t stride = std::max<std::size_t>(1, (end - start) / 100);
    for (std::size_t p = start; p < end; p += stride) {
      SCOPED_TRACE(::testing::Message() << image.size() << " bytes, at " << p);
      for (const std::uint8_t value : {std::uint8_t(image[p] ^ 0xFF), std::uint8_t{0x80}}) {
        Bytes damaged = image;
        damaged[p] = value;
        expect_same(read(source(), damaged), read(source(), damaged, plan()));
      }
      const Bytes cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(p));
      expect_same(read(source(), cut), read(source(), cut, plan()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SourcesAndSlices, ParallelReadTest,
                         ::testing::Combine(::testing::Values(SourceKind::kFile, SourceKind::kView),
                                            ::testing::Values(1, 3, kDefaultChunkRows)));
INSTANTIATE_TEST_SUITE_P(SourcesAndSlices, ParallelDamageTest,
                         ::testing::Values(std::tuple(SourceKind::kFile, std::size_t{1}),
                                           std::tuple(SourceKind::kView, std::size_t{3})));

// Files read through the smallest parallel window, and bodies in memory decoded in parts of its
// size: rows and values that straddle their ends, and damage around them.
class ParallelWindowTest : public ::testing::Test, protected Pooled {
 protected:
  const ReadPlan plan_{.parallelism = parallel(5),
                       .parallel_window = 2 * DataRecordDecoder::kMaxRowSpan};

  // The image of a generated network whose link record spans many of those parts.
  static Bytes image_of_many_parts() {
    for (std::uint64_t seed = 100; seed < 400; ++seed) {
      NetworkGenerator generator(seed, false);
      const Network network = generator.network();
      if (network.link_table.row_count() >= 2000) return write_network_bytes(network).value();
    }
    ADD_FAILURE() << "no generated network spans windows";
    return {};
  }
};

TEST_F(ParallelWindowTest, ReadsThroughWindowsAsOneThreadDoes) {
  const Bytes image = image_of_many_parts();
  const auto [start, end] = data_records_span(image);
  for (const SourceKind kind : {SourceKind::kFile, SourceKind::kView}) {
    expect_same(read(kind, image), read(kind, image, plan_));
    for (std::size_t p = start; p < end; p += (end - start) / 97) {
      Bytes damaged = image;
      damaged[p] ^= 0xFF;
      SCOPED_TRACE(p);
      expect_same(read(kind, damaged), read(kind, damaged, plan_));
    }
  }
}

// The file shrinks after it was opened, cut within the link record, so that the record is read
// a part at a time and a read fails part of the way: that failure comes before what is wrong in
// the rows read until then, as on one thread.
TEST_F(ParallelWindowTest, FileCutShortAfterOpeningFailsAsOnOneThread) {
  const Bytes image = image_of_many_parts();
  const std::size_t nodes = data_records_span(image).first;
  const std::size_t links = nodes + (image[nodes] | (image[nodes + 1] << 8) |
                                     (image[nodes + 2] << 16) | (image[nodes + 3] << 24));
  ASSERT_LT(image[links + 8], 0x80);  // the first row's prefix takes one byte
  const auto read_shrunk = [](const Bytes& bytes, std::size_t size, const ReadPlan& plan) {
    const testing::TempFile file(bytes);
    auto opened = ByteSource::open_file(file.path());
    EXPECT_TRUE(opened.ok());
    EXPECT_EQ(::truncate(file.path().c_str(), off_t(size)), 0);
    return read_network_selected(*opened, nullptr, nullptr, plan);
  };
  for (const std::size_t cut : {links + (image.size() - links) / 3, image.size() - 20}) {
    for (const bool damaged_first_row : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "cut at " << cut << ", first row damaged "
                                        << damaged_first_row);
      Bytes bytes = image;
      if (damaged_first_row) bytes[links + 9] = 0x89;  // the first identifier's tag: none
      const Result<Network> one = read_shrunk(bytes, cut, {});
      ASSERT_FALSE(one.ok());
      EXPECT_EQ(one.error().kind(), ErrorKind::unexpected_eof);
      expect_same(one, read_shrunk(bytes, cut, plan_));
    }
  }
}

// A table left out: the other table as the full read has it, and of the left-out one only its
// framing is checked.
TEST(FrameOnlyReadTest, KeepsTheOtherTableAndChecksOnlyTheFraming) {
  const Bytes image = write_network_bytes(testing::sample_network()).value();
  for (const SourceKind kind : {SourceKind::kFile, SourceKind::kView}) {
    const Result<Network> full = read(kind, image);
    const Result<Network> nodes_only = read(kind, image, ReadPlan{.parallelism = {}, .skip_links = true});
    ASSERT_TRUE(nodes_only.ok());
    EXPECT_EQ(nodes_only->node_ids, full->node_ids);
    expect_same_table(nodes_only->node_table, full->node_table);
    EXPECT_TRUE(nodes_only->link_a.empty());
    EXPECT_EQ(nodes_only->link_table.row_count(), 0u);
    const Result<Network> links_only = read(kind, image, ReadPlan{.parallelism = {}, .skip_nodes = true});
    ASSERT_TRUE(links_only.ok());
    EXPECT_EQ(links_only->link_b, full->link_b);
    expect_same_table(links_only->link_table, full->link_table);
  }
}

// Framing errors are the full read's; a damaged value in the left-out table is not looked at.
TEST(FrameOnlyReadTest, ReportsFramingErrorsAsTheFullReadDoes) {
  enum { kPar = 2, kNod = 7 };
  const auto damaged = [](std::size_t record, auto change) {
    testing::FileRecords file = testing::sample_file();
    change(file.payloads[record]);
    return file.image();
  };
  const Bytes framing_faults[] = {
      damaged(kPar, [](Bytes& par) { par = testing::text_record("PAR Zones=4 Nodes=7 Links=1 NodeRecs=3"); }),
      damaged(kNod, [](Bytes& nod) { nod[4] = 0x7F; }),  // the first row runs past the body
      damaged(kNod, [](Bytes& nod) { nod.resize(12); }),  // the second row cut short
      damaged(kNod, [](Bytes& nod) { nod.push_back(0x80); }),  // a two-byte prefix cut in half
  };
  const Bytes bad_value = damaged(kNod, [](Bytes& nod) { nod[5] = 0x89; });  // not a tag
  const ReadPlan skip_nodes{.parallelism = {}, .skip_nodes = true};
  for (const SourceKind kind : {SourceKind::kFile, SourceKind::kView}) {
    for (const Bytes& image : framing_faults) {
      const Result<Network> full = read(kind, image);
      EXPECT_FALSE(full.ok());
      expect_same(full, read(kind, image, skip_nodes));
    }
    EXPECT_FALSE(read(kind, bad_value).ok());
    EXPECT_TRUE(read(kind, bad_value, skip_nodes).ok());
  }
}

// The image written with parallelism, in one piece.
Result<Bytes> image_with(const Network& network, const Parallelism& parallelism) {
  KORV_ASSIGN_OR_RETURN(ByteBlocks blocks, write_network_blocks(network, parallelism));
  Bytes bytes;
  blocks.drain([&](std::span<const std::uint8_t> block) {
    bytes.insert(bytes.end(), block.begin(), block.end());
  });
  return bytes;
}

// The image written to a new file with parallelism (a file being replaced gets each data
// record as it is encoded, its length last), read back; a failed write leaves nothing.
Result<Bytes> file_image_with(const Network& network, const Parallelism& parallelism) {
  const testing::TempDir dir;
  const std::string path = dir.file("out.net");
  const Status written = write_network_file(network, path, parallelism);
  if (!written.ok()) {
    EXPECT_TRUE(dir.names().empty());
    return written.error();
  }
  return testing::read_file(path);
}

void expect_same_image(const Result<Bytes>& a, const Result<Bytes>& b) {
  ASSERT_EQ(a.ok(), b.ok());
  if (a.ok()) {
    EXPECT_EQ(a.value(), b.value());
  } else {
    EXPECT_EQ(a.error().kind(), b.error().kind());
    EXPECT_EQ(a.error().display_text(), b.error().display_text());
  }
}

class ParallelWriteTest : public ::testing::TestWithParam<std::size_t>, protected Pooled {};

TEST_P(ParallelWriteTest, WritesTheBytesOneThreadWrites) {
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    NetworkGenerator generator(seed, seed % 2 == 0);
    const Network network = generator.network();
    const Result<Bytes> one = image_with(network, {});
    expect_same_image(one, image_with(network, parallel(GetParam())));
    expect_same_image(one, file_image_with(network, {.chunk_rows = GetParam()}));
    expect_same_image(one, file_image_with(network, parallel(GetParam())));
  }
}

// Rows the writer refuses (a string over 255 bytes, a row over 32767 bytes) in two slices: the
// first one's error, as one thread reports it.
TEST_P(ParallelWriteTest, RefusesTheFirstBadRowAsOneThreadDoes) {
  constexpr std::size_t kRows = 40;
  const std::string long_text(255, 'x');
  for (const std::size_t fields : {1, 130}) {
    for (const std::size_t bad : {std::size_t{0}, std::size_t{17}, kRows - 1}) {
      Network network = testing::sample_network();
      network.link_a.assign(kRows, 1);
      network.link_b.assign(kRows, 2);
      std::vector<FieldDef> schema;
      std::vector<Column> columns;
      for (std::size_t f = 0; f < fields; ++f) {
        schema.push_back(testing::string_field("s" + std::to_string(f), 255));
        StringColumn column;
        for (std::size_t r = 0; r < kRows; ++r) {
          const bool refused = r == bad || r == bad / 2 + 21;
          column.push_back(!refused ? "short" : fields == 1 ? long_text + "y" : long_text);
        }
        columns.emplace_back(std::move(column));
      }
      network.link_table = Table::from_decoded(TableSchema(std::move(schema)), std::move(columns), kRows);
      const Result<Bytes> one = image_with(network, {});
      ASSERT_FALSE(one.ok());
      expect_same_image(one, image_with(network, parallel(GetParam())));
      expect_same_image(one, file_image_with(network, {.chunk_rows = GetParam()}));
      expect_same_image(one, file_image_with(network, parallel(GetParam())));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Slices, ParallelWriteTest, ::testing::Values(1, 2, 7, kDefaultChunkRows));

}  // namespace
}  // namespace korvante
