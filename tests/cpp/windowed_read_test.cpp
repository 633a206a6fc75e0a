// Large data records read from a file through a window: the same networks and the same errors
// as the whole body read from memory, at every place a window can end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "data_record.hpp"
#include "network_files.hpp"
#include "reader.hpp"
#include "thread_pool.hpp"
#include "writer.hpp"

namespace korvante {
namespace {

using testing::Bytes;
using testing::FileRecords;
using testing::SourceKind;

enum Rec : std::size_t { NET, ID, PAR, SPD, CAP, NVR, LVR, NOD, LNK, END };

constexpr std::size_t kNumbers = 300;  // numeric fields, each a one-byte value in a long row
constexpr std::size_t kStrings = 130;  // string fields that fill a long row up to its length

// A link body of long rows (32,512 to 32,639 bytes, the longest a prefix starting with 0xFF
// frames) in chains of three, the first two of which end with a 255-byte string whose tag is
// the row's last byte: its bytes are the next row's prefix and first 254 bytes, so values run
// 256 bytes past their row. Between the chains, short rows.
struct LinkBody {
  Bytes bytes;
  std::size_t rows = 0;
};

// The contents of one long row of size bytes, whose last byte is the tag of a 255-byte string
// when it overhangs, else an empty string.
Bytes long_row(std::size_t size, std::uint8_t seed, bool overhangs) {
  Bytes row = {std::uint8_t(1 + seed % 60), std::uint8_t(2 + seed % 50)};  // A and B
  // Small whole numbers, printable ASCII, so that they read as text inside the string before.
  for (std::size_t i = 0; i < kNumbers; ++i) row.push_back(std::uint8_t(0x21 + (seed + i) % 0x27));
  std::size_t strings = 0;
  while (size - 1 - row.size() >= 257 + 63) {
    row.push_back(0xFF);
    row.push_back(255);
    for (int k = 0; k < 255; ++k) row.push_back(std::uint8_t('a' + (seed + k) % 26));
    ++strings;
  }
  // One shorter string makes the length exact; the strings after it take one byte each.
  const std::size_t rest = size - 1 - row.size() - 2 - (kStrings - strings - 1);
  row.push_back(0xFF);
  row.push_back(std::uint8_t(rest));
  row.insert(row.end(), rest, std::uint8_t('z'));
  for (++strings; strings < kStrings; ++strings) row.push_back(0xC0);  // left at their default
  row.push_back(overhangs ? 0xFF : 0xC0);
  EXPECT_EQ(row.size(), size);
  return row;
}

LinkBody link_body(std::size_t chains) {
  LinkBody body;
  for (std::size_t chain = 0; chain < chains; ++chain) {
    for (int i = 0; i < 3; ++i) {
      // The row's second prefix byte is ASCII, and the string before it takes it as text.
      const std::size_t size = 0x7F00 + (chain * 7 + std::size_t(i) * 31) % 0x80;
      body.bytes.push_back(0xFF);
      body.bytes.push_back(std::uint8_t(size & 0xFF));
      const Bytes row = long_row(size, std::uint8_t(chain * 3 + i), i < 2);
      body.bytes.insert(body.bytes.end(), row.begin(), row.end());
      ++body.rows;
    }
    for (std::size_t i = 0; i < 40 + chain % 7; ++i) {  // short rows: A, B and one number
      body.bytes.insert(body.bytes.end(), {3, std::uint8_t(1 + i % 60), 7, std::uint8_t(i % 70)});
      ++body.rows;
    }
  }
  return body;
}

// The schema of those rows: the numbers, then the strings, then the string that overhangs.
TableSchema link_schema() {
  std::vector<FieldDef> fields;
  for (std::size_t i = 0; i < kNumbers; ++i) {
    fields.push_back(testing::numeric_field("n" + std::to_string(i)));
  }
  for (std::size_t i = 0; i <= kStrings; ++i) {
    fields.push_back(testing::string_field("s" + std::to_string(i), 255));
  }
  return TableSchema(std::move(fields));
}

// sample_file() with that link table.
FileRecords file_with_links(const LinkBody& body) {
  FileRecords file = testing::sample_file();
  std::string lvr = "LVR " + std::to_string(2 + kNumbers + kStrings + 1) + "|A|B|";
  for (std::size_t i = 0; i < kNumbers; ++i) lvr += "n" + std::to_string(i) + "|";
  for (std::size_t i = 0; i <= kStrings; ++i) lvr += "s" + std::to_string(i) + "=255|";
  file.payloads[LVR] = testing::with_nuls(lvr);
  file.payloads[PAR] = testing::text_record(
      "PAR Zones=4 Nodes=7 Links=" + std::to_string(body.rows) + " NodeRecs=2");
  file.payloads[LNK] = testing::concat(testing::with_nuls("LNK|"), body.bytes);
  return file;
}

// The same network, or the same error, from a file as from the same bytes in memory.
void expect_same_outcome(const Result<Network>& from_file, const Result<Network>& from_memory) {
  ASSERT_EQ(from_file.ok(), from_memory.ok())
      << (from_file.ok() ? from_memory.error() : from_file.error()).display_text();
  if (from_file.ok()) {
    EXPECT_TRUE(from_file.value() == from_memory.value());
  } else {
    EXPECT_EQ(from_file.error().kind(), from_memory.error().kind());
    EXPECT_EQ(from_file.error().offset(), from_memory.error().offset());
    EXPECT_EQ(from_file.error().message(), from_memory.error().message());
  }
}

// Decodes body through windows of the given size, as a file read does with its own size.
Result<DecodedRecord> decode_in_windows(const Bytes& body, const DataRecordContext& context,
                                        std::size_t window_size) {
  DataRecordDecoder decoder(context, body.size());
  std::size_t pos = 0;  // start of the bytes not yet decoded
  for (;;) {
    const std::size_t held = std::min(window_size, body.size() - pos);
    const bool at_end = pos + held == body.size();
    KORV_ASSIGN_OR_RETURN(const std::size_t taken,
                          decoder.decode({body.data() + pos, held}, at_end));
    if (at_end) break;
    EXPECT_GT(taken, 0u) << "no progress at " << pos;
    pos += taken;
  }
  return decoder.finish();
}

TEST(WindowedReadTest, WindowsOfEveryWidthDecodeAsTheWholeBody) {
  const LinkBody body = link_body(4);
  const TableSchema schema = link_schema();
  const std::string_view names[] = {"A", "B"};
  // Every field, and every other field: decoded strings and stepped-over ones both overhang.
  FieldSelection alternate(schema.field_count());
  for (std::size_t i = 0; i < alternate.size(); ++i) alternate[i] = i % 2 == 1;
  for (const FieldSelection* selection : {static_cast<const FieldSelection*>(nullptr),
                                          static_cast<const FieldSelection*>(&alternate)}) {
    const DataRecordContext context{"LNK", names, &schema, body.rows, selection, 99};
    const auto whole = decode_data_record(body.bytes, context);
    ASSERT_TRUE(whole.ok()) << whole.error().display_text();
    ASSERT_EQ(whole->table.row_count(), body.rows);
    for (const std::size_t extra : {0, 1, 20, 255, 256, 4000, 33024}) {
      SCOPED_TRACE("window of kMaxRowSpan + " + std::to_string(extra));
      const auto windowed =
          decode_in_windows(body.bytes, context, DataRecordDecoder::kMaxRowSpan + extra);
      ASSERT_TRUE(windowed.ok()) << windowed.error().display_text();
      EXPECT_EQ(windowed->ids, whole->ids);
      EXPECT_TRUE(windowed->table == whole->table);
    }
  }
}

TEST(WindowedReadTest, LargeFileReadsAsItsBytes) {
  const FileRecords file = file_with_links(link_body(40));
  ASSERT_GT(file.payloads[LNK].size(), std::size_t{3} << 20);  // several windows
  const Bytes image = file.image();
  const std::vector<std::string> nodes{"x"}, links{"n7", "s0", "s130"};
  for (const auto* selection : {static_cast<const std::vector<std::string>*>(nullptr), &links}) {
    const auto from_file =
        testing::read_image(SourceKind::kFile, image, selection ? &nodes : nullptr, selection);
    ASSERT_TRUE(from_file.ok()) << from_file.error().display_text();
    expect_same_outcome(from_file, testing::read_image(SourceKind::kView, image,
                                                       selection ? &nodes : nullptr, selection));
  }
}

// The same file decoded a part at a time on several threads, from the file and from memory:
// rows of 32 KiB whose values overhang them, against every end of a part.
TEST(WindowedReadTest, ParallelPartsDecodeAsOneThread) {
  const Bytes image = file_with_links(link_body(6)).image();
  const auto one = testing::read_image(SourceKind::kView, image);
  ASSERT_TRUE(one.ok()) << one.error().display_text();
  ThreadPool pool;
  pool.ensure_workers(2);
  for (const std::size_t extra : {0, 1, 300, 33000}) {
    for (const std::size_t chunk_rows : {1, 4}) {
      const ReadPlan plan{.parallelism = {.runner = &pool, .threads = 3, .chunk_rows = chunk_rows},
                          .parallel_window = 2 * DataRecordDecoder::kMaxRowSpan + extra};
      for (const SourceKind kind : {SourceKind::kFile, SourceKind::kView}) {
        SCOPED_TRACE(::testing::Message() << "parts of 2 * kMaxRowSpan + " << extra << ", "
                                          << chunk_rows << " rows a slice");
        testing::TestSource source(kind, image);
        expect_same_outcome(read_network_selected(source.get(), nullptr, nullptr, plan), one);
      }
    }
  }
}

// Damage before, across and after the ends of the first windows, and files cut short there.
TEST(WindowedReadTest, DamagedLargeFilesFailAsTheirBytes) {
  const FileRecords file = file_with_links(link_body(40));
  const Bytes image = file.image();
  const std::size_t lnk_body = file.end_of(NOD) + 8;  // the LNK payload's length field and tag
  const std::size_t window = kDataWindowSize;
  std::vector<std::size_t> places = {lnk_body - 8, lnk_body - 2,  lnk_body,         lnk_body + 1,
                                     lnk_body + 2, lnk_body + 40, image.size() - 30};
  for (const std::size_t end_of_window : {window, 2 * window, std::size_t{1} << 20}) {
    for (const std::size_t delta : {-40000, -300, -1, 0, 1, 300}) {
      places.push_back(lnk_body - 4 + end_of_window + delta);
    }
  }
  for (const std::size_t place : places) {
    for (const std::uint8_t value : {0x00, 0x89, 0xFF, 0x80, 0x60}) {
      SCOPED_TRACE("byte " + std::to_string(place) + " set to " + std::to_string(value));
      Bytes damaged = image;
      damaged[place] = value;
      expect_same_outcome(testing::read_image(SourceKind::kFile, damaged),
                          testing::read_image(SourceKind::kView, damaged));
    }
    SCOPED_TRACE("cut at " + std::to_string(place));
    const Bytes cut(image.begin(), image.begin() + std::ptrdiff_t(place));
    expect_same_outcome(testing::read_image(SourceKind::kFile, cut),
                        testing::read_image(SourceKind::kView, cut));
  }
}

// The file shrinks after it was opened, so the reader expects the whole record: what is wrong
// in its first row must not hide that the record is cut short.
TEST(WindowedReadTest, FileCutShortAfterOpeningFailsAtThePayloadStart) {
  FileRecords file = file_with_links(link_body(40));
  file.payloads[LNK][6] = 0x89;  // the first row's identifier A: an invalid tag
  const Bytes image = file.image();
  const std::size_t cut = file.end_of(NOD) + (std::size_t{5} << 20) / 2;
  const Bytes cut_image(image.begin(), image.begin() + std::ptrdiff_t(cut));
  testing::TempFile shrinking(image);
  auto opened = ByteSource::open_file(shrinking.path());
  ASSERT_TRUE(opened.ok());
  ASSERT_EQ(::truncate(shrinking.path().c_str(), off_t(cut)), 0);
  const auto from_file = read_network(*opened);
  testing::expect_error(from_file, ErrorKind::unexpected_eof, file.end_of(NOD) + 4,
                        "unexpected end of file");
  expect_same_outcome(from_file, testing::read_image(SourceKind::kView, cut_image));
}

}  // namespace
}  // namespace korvante
