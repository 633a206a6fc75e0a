// Inputs that announce more than they hold: a 4 GB record, 4294967295 rows, the longest
// sub-record, and the widest string in every field of every row. Each is refused or read, and
// the heap the read takes stays within a small multiple of the input's own size.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "network_files.hpp"
#include "writer.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KORV_TEST_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORV_TEST_HEAP_HOOKS 1
#endif
#endif

#ifdef KORV_TEST_HEAP_HOOKS
// Part of the sanitizer runtime's allocator interface.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace korvante {
namespace {

using testing::Bytes;
using testing::concat;
using testing::expect_error;
using testing::FileRecords;
using testing::SourceKind;
using testing::TestSource;
using testing::with_nuls;

#ifdef KORV_TEST_HEAP_HOOKS
std::atomic<bool> watching{false};
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void on_malloc(const volatile void*, std::size_t size) {
  if (!watching.load(std::memory_order_relaxed)) return;
  const std::int64_t now =
      live_bytes.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
  std::int64_t peak = peak_bytes.load();
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

void on_free(const volatile void* p) {
  if (!watching.load(std::memory_order_relaxed)) return;
  live_bytes.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}
#endif

// The most heap that run() held at once beyond what was allocated before it, where the
// sanitizer runtime lets allocations be watched; nothing elsewhere.
std::optional<std::size_t> peak_heap_during(const std::function<void()>& run) {
#ifdef KORV_TEST_HEAP_HOOKS
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  EXPECT_TRUE(installed);
  live_bytes = 0;
  peak_bytes = 0;
  watching = true;
  run();
  watching = false;
  return static_cast<std::size_t>(peak_bytes.load());
#else
  run();
  return std::nullopt;
#endif
}

// The heap a read may take: a few times the input (its copy in a file payload buffer, the
// decoded values, a column's doubling) and two megabytes for the fixed buffers and the rest.
void expect_heap_bounded_by_input(std::optional<std::size_t> peak, std::size_t input_size,
                                  std::size_t factor) {
  if (!peak) return;
  EXPECT_LE(*peak, factor * input_size + (std::size_t{2} << 20))
      << "input of " << input_size << " bytes";
}

std::string decimal(std::uint64_t n) {
  return std::to_string(n);
}

// A schema record declaring the structural names and then the given entries.
Bytes schema_record(std::string_view tag, std::size_t structural,
                    const std::vector<std::string>& entries) {
  std::string text = std::string(tag) + " " + decimal(structural + entries.size()) + '|';
  text += structural == 1 ? "N|" : "A|B|";
  for (const auto& entry : entries) text += entry + '|';
  return with_nuls(text);
}

std::vector<std::string> numbered(std::string_view prefix, std::size_t count,
                                  std::string_view suffix = "") {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(std::string(prefix) + decimal(i) + std::string(suffix));
  }
  return names;
}

// One sub-record: the one- or two-byte length prefix, then the row's bytes.
void append_row(Bytes& body, const Bytes& row) {
  if (row.size() < 0x80) {
    body.push_back(static_cast<std::uint8_t>(row.size()));
  } else {
    body.push_back(static_cast<std::uint8_t>(0x80 | (row.size() >> 8)));
    body.push_back(static_cast<std::uint8_t>(row.size() & 0xFF));
  }
  body.insert(body.end(), row.begin(), row.end());
}

// A string value of n bytes in its long form.
void append_long_string(Bytes& row, std::size_t n, std::uint8_t fill) {
  row.push_back(0xFF);
  row.push_back(static_cast<std::uint8_t>(n));
  row.insert(row.end(), n, fill);
}

class HostileInputTest : public ::testing::TestWithParam<SourceKind> {};

INSTANTIATE_TEST_SUITE_P(Sources, HostileInputTest, testing::kAllSourceKinds,
                         testing::source_kind_name);

TEST_P(HostileInputTest, RecordLengthOf4GBEndsAtTheFirstMissingByte) {
  const FileRecords file = testing::sample_file();
  for (std::size_t i = 0; i < file.payloads.size(); ++i) {
    SCOPED_TRACE("record " + decimal(i));
    FileRecords cut{{file.payloads.begin(), file.payloads.begin() + i},
                    concat({0xFF, 0xFF, 0xFF, 0xFF}, testing::pattern_bytes(96))};
    const Bytes image = cut.image();
    const std::uint64_t payload_start = (i == 0 ? 0 : file.end_of(i - 1)) + 4;
    const auto peak = peak_heap_during([&] {
      TestSource whole(GetParam(), image);
      expect_error(read_network(whole.get()), ErrorKind::unexpected_eof, payload_start,
                   "unexpected end of file");
      TestSource head(GetParam(), image);
      const auto header = read_header(head.get());
      if (i < 7) {
        expect_error(header, ErrorKind::unexpected_eof, payload_start, "unexpected end of file");
      } else {
        EXPECT_TRUE(header.ok());
      }
    });
    expect_heap_bounded_by_input(peak, image.size(), 16);
  }
}

// 2000 fields and one row of the longest kind: a row count taken at its word would reserve
// room for 32771 rows in each of 2000 columns (half a gigabyte) for one row that is there.
TEST_P(HostileInputTest, RowCountOf4294967295ReservesOnlyWhatTheBodyHolds) {
  for (const bool links : {false, true}) {
    SCOPED_TRACE(links ? "Links" : "NodeRecs");
    FileRecords file = testing::sample_file();
    file.payloads[2] =
        testing::text_record(links ? "PAR Zones=4 Nodes=7 Links=4294967295 NodeRecs=2"
                                   : "PAR Zones=4 Nodes=7 Links=1 NodeRecs=4294967295");
    Bytes row = links ? Bytes{0x01, 0x07} : Bytes{0x01};
    row.resize(32767, 0x00);  // every field present and 0, then bytes the row does not use
    Bytes body;
    append_row(body, row);
    const std::size_t wide = links ? 8 : 7;
    file.payloads[wide] = concat(with_nuls(links ? "LNK|" : "NOD|"), body);
    file.payloads[wide - 2] =
        schema_record(links ? "LVR" : "NVR", links ? 2 : 1, numbered("f", 2000));
    const Bytes image = file.image();

    const auto peak = peak_heap_during([&] {
      TestSource source(GetParam(), image);
      expect_error(read_network(source.get()), ErrorKind::row_count_mismatch, std::nullopt,
                   links ? "LNK row count mismatch: expected 4294967295, got 1"
                         : "NOD row count mismatch: expected 4294967295, got 1");
    });
    expect_heap_bounded_by_input(peak, image.size(), 16);
  }
}

// 127 strings of 255 bytes and one of 125 after the identifier fill a row to exactly 32767
// bytes, the most the two-byte prefix can frame: it reads, and is written back unchanged.
TEST_P(HostileInputTest, SubRecordOf32767BytesReadsAndWritesBackUnchanged) {
  Bytes row{0x01};
  for (int i = 0; i < 127; ++i)
    append_long_string(row, 255, static_cast<std::uint8_t>('a' + i % 26));
  append_long_string(row, 125, 'z');
  ASSERT_EQ(row.size(), 32767u);
  Bytes body;
  append_row(body, row);
  ASSERT_EQ(body[0], 0xFF);
  ASSERT_EQ(body[1], 0xFF);

  FileRecords file = testing::sample_file();
  file.payloads[2] = testing::text_record("PAR Zones=4 Nodes=1 Links=1 NodeRecs=1");
  file.payloads[5] = schema_record("NVR", 1, numbered("s", 128, "=255"));
  file.payloads[7] = concat(with_nuls("NOD|"), body);
  file.payloads[8] = concat(with_nuls("LNK|"), {0x03, 0x01, 0x01, 0x03});
  const Bytes image = file.image();

  TestSource source(GetParam(), image);
  auto network = read_network(source.get());
  ASSERT_TRUE(network.ok()) << network.error().display_text();
  const auto& columns = network->node_table.columns();
  ASSERT_EQ(columns.size(), 128u);
  EXPECT_EQ(std::get<StringColumn>(columns[0]).at(0), std::string(255, 'a'));
  EXPECT_EQ(std::get<StringColumn>(columns[127]).at(0), std::string(125, 'z'));
  const auto written = write_network_bytes(*network);
  ASSERT_TRUE(written.ok()) << written.error().display_text();
  EXPECT_EQ(testing::split_records(written.value())[7], file.payloads[7]);
}

TEST_P(HostileInputTest, WidestStringInEveryFieldOfEveryRowTakesHeapInProportion) {
  constexpr std::size_t kFields = 60;
  constexpr std::size_t kRows = 120;
  Bytes body;
  for (std::size_t r = 0; r < kRows; ++r) {
    Bytes row{0x58, static_cast<std::uint8_t>(r + 1), 0x00, 0x00};  // identifier r + 1
    for (std::size_t f = 0; f < kFields; ++f) {
      append_long_string(row, 255, static_cast<std::uint8_t>('A' + (r + f) % 26));
    }
    append_row(body, row);
  }
  FileRecords file = testing::sample_file();
  file.payloads[2] =
      testing::text_record("PAR Zones=4 Nodes=120 Links=1 NodeRecs=" + decimal(kRows));
  file.payloads[5] = schema_record("NVR", 1, numbered("s", kFields, "=255"));
  file.payloads[7] = concat(with_nuls("NOD|"), body);
  const Bytes image = file.image();

  std::optional<Result<Network>> network;
  const auto peak = peak_heap_during([&] {
    TestSource source(GetParam(), image);
    network.emplace(read_network(source.get()));
  });
  ASSERT_TRUE(network->ok()) << network->error().display_text();
  const Table& nodes = (*network)->node_table;
  ASSERT_EQ(nodes.row_count(), kRows);
  for (std::size_t f = 0; f < kFields; ++f) {
    const auto& column = std::get<StringColumn>(nodes.columns()[f]);
    EXPECT_EQ(column.bytes().size(), kRows * 255);
    EXPECT_EQ(column.at(kRows - 1),
              std::string(255, static_cast<char>('A' + (kRows - 1 + f) % 26)));
  }
  // The strings are as large as the input: its copy, the values and their growth fit in four.
  expect_heap_bounded_by_input(peak, image.size(), 4);
}

}  // namespace
}  // namespace korvante
