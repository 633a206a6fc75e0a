/*
 * Tests the network reader against sample_file(), a list of record payloads plus an optional tail
 * that the helper frames into one image. Most tests run once for each kind in
 * testing::kAllSourceKinds, and every kind must yield the same network or the same error kind,
 * offset and message. Damage is applied to the FileRecords before framing, so lengths are
 * recomputed and expected offsets come from end_of on the damaged file. The later tests cover
 * field selection, where read_image takes node and link name lists and select_fields turns names
 * into per-field flags.
 */
#include "reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <tuple>

#include "network_files.hpp"
#include "writer.hpp"

namespace korvante {
namespace {

using testing::Bytes;
using testing::concat;
using testing::expect_error;
using testing::FileRecords;
using testing::read_image;
using testing::sample_file;
using testing::sample_network;
using testing::SourceKind;
using testing::TempDir;
using testing::text_record;
using testing::with_nuls;

// Record positions in sample_file().
enum Rec : std::size_t { NET, ID, PAR, SPD, CAP, NVR, LVR, NOD, LNK, END };

// Parameterized only by the kind of source the image is read through.
class ReaderTest : public ::testing::TestWithParam<SourceKind> {};

// source_kind_name gives each instance a readable name instead of an index.
INSTANTIATE_TEST_SUITE_P(Sources, ReaderTest, testing::kAllSourceKinds, testing::source_kind_name);

TEST_P(ReaderTest, ReadsEveryRecordOfAWholeFile) {
  auto network = read_image(GetParam(), sample_file().image());
  ASSERT_TRUE(network.ok()) << network.error().display_text();
  EXPECT_EQ(*network, sample_network());
}

// The tail starts with a length field of 2, under the minimum of 4 that the reader enforces, so
// success shows that nothing past END is read.
TEST_P(ReaderTest, ReadsNothingAfterEnd) {
  FileRecords file = sample_file();
  file.payloads[END] = with_nuls("END|more");  // bytes after the tag are ignored
  file.tail = {0x02, 0x00, 0x00, 0x00, 0xFF};  // a bad record, were it read
  auto network = read_image(GetParam(), file.image());
  ASSERT_TRUE(network.ok()) << network.error().display_text();
  EXPECT_EQ(*network, sample_network());
}

// A Nodes value far above the real node count is still accepted and kept in the header, unlike
// NodeRecs and Links, which the damage cases below check against the rows.
TEST_P(ReaderTest, ParNodesIsCarriedButNotChecked) {
  FileRecords file = sample_file();
  file.payloads[PAR] = text_record("PAR Zones=4 Nodes=1000 Links=1 NodeRecs=2");
  auto network = read_image(GetParam(), file.image());
  ASSERT_TRUE(network.ok()) << network.error().display_text();
  EXPECT_EQ(network->header.nodes, 1000u);
}

// Dropping every record from NOD on makes any read past the schemas fail, and consumed() equal to
// the end of LVR shows that read_header stops exactly there.
TEST_P(ReaderTest, HeaderReadNeedsNothingAfterTheSchemas) {
  FileRecords file = sample_file();
  file.payloads.resize(NOD);
  testing::TestSource source(GetParam(), file.image());
  auto head = read_header(source.get());
  ASSERT_TRUE(head.ok()) << head.error().display_text();
  const Network expected = sample_network();
  EXPECT_EQ(head->header, expected.header);
  EXPECT_EQ(head->speed_table, expected.speed_table);
  EXPECT_EQ(head->capacity_table, expected.capacity_table);
  EXPECT_EQ(head->node_schema, expected.node_table.schema());
  EXPECT_EQ(head->link_schema, expected.link_table.schema());
  EXPECT_EQ(source->consumed(), file.end_of(LVR));
}

// Each damage to sample_file(), with the error every kind of source must report.
struct DamageCase {
  // Used in test names, so it must be a valid identifier fragment.
  const char* name;
  // Mutates a fresh sample_file() copy; it runs before framing, so record lengths follow the
  // change.
  std::function<void(FileRecords&)> damage;
  ErrorKind kind;
  // Called on the damaged file because changed payload sizes move every later record; nullopt
  // means the error carries no offset.
  std::function<std::optional<std::uint64_t>(const FileRecords&)> offset;
  std::string message;
};

// Lets gtest print a case by its name instead of dumping the std::function members.
void PrintTo(const DamageCase& c, std::ostream* out) {
  *out << c.name;
}

// The offset just past a record's end: an error found inside a record is reported there, not at
// the faulty byte.
auto past(std::size_t record) {
  return [record](const FileRecords& file) -> std::optional<std::uint64_t> {
    return file.end_of(record);
  };
}
std::optional<std::uint64_t> no_offset(const FileRecords&) {
  return std::nullopt;
}

// Ordered roughly as the records appear in the file, from an empty input to a missing END.
const DamageCase kDamageCases[] = {
    {"EmptyInput", [](FileRecords& f) { f.payloads.clear(); }, ErrorKind::unexpected_eof,
     [](const FileRecords&) -> std::optional<std::uint64_t> { return 0; },
     "unexpected end of file"},
    {"NetMissing", [](FileRecords& f) { f.payloads.erase(f.payloads.begin()); },
     ErrorKind::invalid_banner, no_offset, "invalid or missing banner record"},
    {"ParLengthBelowFour",
     [](FileRecords& f) {
       // The records stop before PAR and the tail is a lone length field, so the bad record starts
       // where ID ends, which is the expected offset.
       f.payloads.resize(PAR);
       f.tail = {0x02, 0x00, 0x00, 0x00};
     },
     ErrorKind::invalid_record_length, past(ID), "invalid PAR record length: 2 bytes (minimum 4)"},
    {"SpdTagPaddedWithBlank", [](FileRecords& f) { f.payloads[SPD][3] = ' '; },
     ErrorKind::unexpected_record_tag, past(SPD),
     "unexpected record tag: expected SPD, got [0x53, 0x50, 0x44, 0x20]"},
    {"SpdHeaderBytes", [](FileRecords& f) { f.payloads[SPD][8] = 0xC1; }, ErrorKind::invalid_spdcap,
     past(SPD),
     "invalid SPD/CAP table: invalid header bytes: [0x20, 0x80, 0xC1], expected [0x20, 0x80, "
     "0xC0]"},
    {"SpdRunsPastTheTable",  // found at the second run of the low plane, reported past SPD
     [](FileRecords& f) {
       f.payloads[SPD] =
           concat(testing::to_bytes("SPD"), {0, 0x0F, 0, 0x20, 0x80, 0xC0, 0x7A, 0x83, 0x05, 0x02,
                                             0x00, 0x05, 0x05, 0x7B, 0x83, 0x00});
     },
     ErrorKind::invalid_rle, past(SPD),
     "invalid RLE stream: RLE produced 892 values, expected 891"},
    {"CapWithoutRuns",
     [](FileRecords& f) {
       // The CAP payload keeps its header bytes but has nothing after them, so the run decoder
       // finds 0 of the 2 bytes it needs.
       f.payloads[CAP] = concat(testing::to_bytes("CAP"), {0, 5, 0, 0x20, 0x80, 0xC0});
     },
     ErrorKind::invalid_rle, past(CAP),
     "invalid RLE stream: truncated RLE header at offset 3: need 2 bytes, have 0"},
    {"NvrCountMismatch", [](FileRecords& f) { f.payloads[NVR] = with_nuls("NVR 4|N|x|label=8|"); },
     ErrorKind::invalid_schema, no_offset,
     "invalid NVR schema record: declared 4 fields but found 3"},
    {"LvrTooFewStructuralNames", [](FileRecords& f) { f.payloads[LVR] = with_nuls("LVR 1|A|"); },
     ErrorKind::invalid_schema, no_offset,
     "invalid LVR schema record: declared 1 fields but expected at least 2 structural fields"},
    {"EndsAfterLvr", [](FileRecords& f) { f.payloads.resize(NOD); }, ErrorKind::unexpected_eof,
     past(LVR), "unexpected end of file"},
    {"NodAndLnkSwapped", [](FileRecords& f) { std::swap(f.payloads[NOD], f.payloads[LNK]); },
     ErrorKind::unexpected_record_tag, past(NOD),
     "unexpected record tag: expected NOD, got [0x4C, 0x4E, 0x4B, 0x00]"},
    {"NodShorterThanTag", [](FileRecords& f) { f.payloads[NOD] = testing::to_bytes("NO"); },
     ErrorKind::unexpected_record_tag, past(NOD),
     "unexpected record tag: expected NOD, got [0x4E, 0x4F, 0x00, 0x00]"},
    {"NodPayloadCutShort",
     [](FileRecords& f) {
       // The tail's length field declares more bytes than follow it, so reading the body fails 4
       // bytes past LVR, right after that length field.
       f.payloads.resize(NOD);
       f.tail = concat({0x20, 0, 0, 0}, with_nuls("NOD|"));
     },
     ErrorKind::unexpected_eof,
     [](const FileRecords& f) -> std::optional<std::uint64_t> { return f.end_of(LVR) + 4; },
     "unexpected end of file"},
    {"NodRowEndsPastBody",
     [](FileRecords& f) {
       // The record itself is well framed; only its row's length prefix runs past the body, so the
       // end of NOD is where the failure is placed.
       f.payloads[NOD] = concat(with_nuls("NOD|"), {0x06, 0x01, 0x90});
     },
     ErrorKind::unexpected_eof, past(NOD), "unexpected end of file"},
    {"NodRowsDifferFromPar",
     [](FileRecords& f) {
       // NodeRecs=3 against the two node rows sample_file() holds; count mismatches carry no
       // offset.
       f.payloads[PAR] = text_record("PAR Zones=4 Nodes=7 Links=1 NodeRecs=3");
     },
     ErrorKind::row_count_mismatch, no_offset, "NOD row count mismatch: expected 3, got 2"},
    {"LnkRowsDifferFromPar",
     [](FileRecords& f) {
       // Links=2 against the single link row.
       f.payloads[PAR] = text_record("PAR Zones=4 Nodes=7 Links=2 NodeRecs=2");
     },
     ErrorKind::row_count_mismatch, no_offset, "LNK row count mismatch: expected 2, got 1"},
    {"LinkEndBIsZero",
     [](FileRecords& f) {
       // A link row whose B end is 0, which the reader rejects because structural IDs must be
       // greater than 0.
       f.payloads[LNK] = concat(with_nuls("LNK|"), {0x03, 0x01, 0x00, 0x03});
     },
     ErrorKind::invalid_structural_id, no_offset,
     "invalid structural ID in \"B\": value 0 must be greater than 0"},
    {"EndTagWrong", [](FileRecords& f) { f.payloads[END] = with_nuls("ENX|"); },
     ErrorKind::unexpected_record_tag, past(END),
     "unexpected record tag: expected END, got [0x45, 0x4E, 0x58, 0x00]"},
    {"EndMissing", [](FileRecords& f) { f.payloads.resize(END); }, ErrorKind::unexpected_eof,
     past(LNK), "unexpected end of file"},
};

// The cross product of every source kind with every damage case.
class DamagedFileTest : public ::testing::TestWithParam<std::tuple<SourceKind, DamageCase>> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFileTest,
    ::testing::Combine(testing::kAllSourceKinds, ::testing::ValuesIn(kDamageCases)),
    [](const auto& info) {
      // source_kind_name takes a parameter info, so one is built from the kind alone with index 0,
      // and the case name is appended.
      return testing::source_kind_name({std::get<0>(info.param), 0}) + std::get<1>(info.param).name;
    });

TEST_P(DamagedFileTest, ReportsTheFirstErrorWhereItBelongs) {
  const auto& [source, c] = GetParam();
  FileRecords file = sample_file();
  // Damage comes before image(), and the offset function sees the same damaged file, so both agree
  // on record positions.
  c.damage(file);
  expect_error(read_image(source, file.image()), c.kind, c.offset(file), c.message);
}

// Opening a directory succeeds; the error appears at the first read with offset 0, and each read
// uses its own freshly opened source.
TEST(ReaderPathTest, DirectoryFailsAtTheFirstRead) {
  TempDir dir;
  const char* message = "I/O error: Is a directory (os error 21)";
  auto for_header = ByteSource::open_file(dir.path());
  ASSERT_TRUE(for_header.ok()) << for_header.error().display_text();
  expect_error(read_header(*for_header), ErrorKind::io, 0, message);
  auto for_network = ByteSource::open_file(dir.path());
  ASSERT_TRUE(for_network.ok()) << for_network.error().display_text();
  expect_error(read_network(*for_network), ErrorKind::io, 0, message);
}

// Whatever the damage, a file and its bytes give the same network or the same error.
TEST(ReaderPathTest, PathAndBytesAgreeOnDamagedImages) {
  const Bytes image = sample_file().image();
  // A fixed seed makes each round's damage the same on every run, so a failing round can be
  // repeated.
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = image;
    switch (round % 3) {
      case 0:  // flip one byte
        // XOR with a value from 1 to 255 always changes the byte.
        damaged[random() % damaged.size()] ^= std::uint8_t(1 + random() % 255);
        break;
      case 1:  // cut the end off
        // The new size is always below the old one and can be zero.
        damaged.resize(random() % damaged.size());
        break;
      case 2:  // overwrite a byte with a value chosen among lengths and tags
        // Unlike the flip, this may write back the byte's own value and leave the image intact.
        damaged[random() % damaged.size()] = std::uint8_t(random());
        break;
    }
    SCOPED_TRACE("round " + std::to_string(round));
    // The file read is the reference; both in-memory kinds must match it.
    auto from_file = read_image(SourceKind::kFile, damaged);
    for (const SourceKind kind : {SourceKind::kBytes, SourceKind::kView}) {
      auto from_memory = read_image(kind, damaged);
      ASSERT_EQ(from_file.ok(), from_memory.ok());
      if (from_file.ok()) {
        // Compared as images: damage may produce NaN, which never equals itself.
        EXPECT_EQ(write_network_bytes(*from_file).value(),
                  write_network_bytes(*from_memory).value());
      } else {
        EXPECT_EQ(from_file.error().kind(), from_memory.error().kind());
        EXPECT_EQ(from_file.error().offset(), from_memory.error().offset());
        // message() is compared here, not display_text(), alongside kind and offset.
        EXPECT_EQ(from_file.error().message(), from_memory.error().message());
      }
    }
  }
}

// --- Selected fields ---

using Names = std::vector<std::string>;

TEST_P(ReaderTest, MissingNamesAreReportedBeforeAnyDataRecord) {
  FileRecords file = sample_file();
  // A NOD record with a bad tag proves the name check happens first: reaching NOD would give a
  // different error.
  file.payloads[NOD] = testing::to_bytes("XXXX");  // never reached while a name is missing
  const Bytes image = file.image();
  const struct {
    Names nodes, links;
    const char* missing;
  } cases[] = {
      {{"x", "zz"}, {"len"}, "zz"},
      {{"x"}, {"qq"}, "qq"},
      {{"zz"}, {"qq"}, "zz"},  // the node name first
      {{"N"}, {}, "N"},        // structural names are not fields
      {{}, {"A"}, "A"},
  };
  for (const auto& c : cases) {
    // Each case fails with field_not_found and no offset; the third shows node names are checked
    // before link names.
    expect_error(read_image(GetParam(), image, &c.nodes, &c.links), ErrorKind::field_not_found,
                 std::nullopt, std::string("field \"") + c.missing + "\" not found in schema");
  }
  // With every name found, the damaged record is what fails.
  const Names x{"x"};
  const Names len{"len"};
  // Once every name exists, the read goes on and fails at the damaged NOD tag.
  auto network = read_image(GetParam(), image, &x, &len);
  ASSERT_FALSE(network.ok());
  EXPECT_EQ(network.error().kind(), ErrorKind::unexpected_record_tag);
}

TEST_P(ReaderTest, SelectedFieldsKeepSchemaOrder) {
  // Duplicates and reversed order still give the schema's order with one column per field; an
  // empty link list keeps no fields but still keeps the row count.
  const Names nodes{"label", "x", "label"};
  const Names links{};
  auto network = read_image(GetParam(), sample_file().image(), &nodes, &links);
  ASSERT_TRUE(network.ok()) << network.error().display_text();
  Network expected = sample_network();
  // No link fields remain, yet the table still has the one link row.
  expected.link_table = Table::from_decoded(TableSchema(), {}, 1);
  EXPECT_EQ(*network, expected);

  const Names label{"label"};
  // A null list means every field of that table is kept, as the link table check below shows.
  auto narrowed = read_image(GetParam(), sample_file().image(), &label, nullptr);
  ASSERT_TRUE(narrowed.ok()) << narrowed.error().display_text();
  EXPECT_EQ(narrowed->node_table.schema(), TableSchema({testing::string_field("label", 8)}));
  EXPECT_EQ(narrowed->node_table.columns(),
            std::vector<Column>{testing::string_column({"A1", ""})});
  EXPECT_EQ(narrowed->node_ids, expected.node_ids);
  EXPECT_EQ(narrowed->link_table, sample_network().link_table);  // no list: every field
}

TEST_P(ReaderTest, SkippedValuesAreSteppedOverUnchecked) {
  // Node 1 holds the string "A" in numeric x and a 9-byte string in label (max_size 8).
  FileRecords file = sample_file();
  // The row holds a string where numeric x is declared and a label longer than its max_size, so
  // each selection hits a different check.
  file.payloads[NOD] = concat(with_nuls("NOD|"), {0x0D, 0x01, 0xC1, 0x41, 0xC9, 'a', 'b', 'c', 'd',
                                                  'e', 'f', 'g', 'h', 'i', 0x01, 0x07});
  const Bytes image = file.image();
  const Names x{"x"};
  const Names label{"label"};
  const Names none{};

  auto skip_both = read_image(GetParam(), image, &none, nullptr);
  ASSERT_TRUE(skip_both.ok()) << skip_both.error().display_text();
  // Node identifiers are decoded even when no node field is selected.
  EXPECT_EQ(skip_both->node_ids, (ColumnValues<std::int32_t>{1, 7}));

  // Selecting x reaches the wrong type, and selecting label reaches the size check on the 9-byte
  // string.
  expect_error(read_image(GetParam(), image, &x, nullptr), ErrorKind::field_type_mismatch,
               std::nullopt, "field \"x\" type mismatch: expected numeric, got string");
  expect_error(read_image(GetParam(), image, &label, nullptr), ErrorKind::value_out_of_range,
               std::nullopt,
               "value out of range: field \"label\" contains 9 bytes, which exceeds max_size 8");

  // An invalid tag fails even in a skipped field.
  file.payloads[NOD] = concat(with_nuls("NOD|"), {0x02, 0x01, 0x89, 0x01, 0x07});
  expect_error(read_image(GetParam(), file.image(), &none, nullptr), ErrorKind::invalid_tag,
               std::nullopt, "invalid tag byte: 0x89");
}

TEST_P(ReaderTest, RowCountsAreCheckedWithNoFieldSelected) {
  // NodeRecs=3 against two rows fails even though empty lists select no field in either table.
  FileRecords file = sample_file();
  file.payloads[PAR] = text_record("PAR Zones=4 Nodes=7 Links=1 NodeRecs=3");
  const Names none{};
  expect_error(read_image(GetParam(), file.image(), &none, &none), ErrorKind::row_count_mismatch,
               std::nullopt, "NOD row count mismatch: expected 3, got 2");
}

TEST(SelectFieldsTest, FlagsTheFirstFieldOfEachName) {
  // "a" appears twice, so only the first field of that name should be flagged.
  const TableSchema schema(
      {testing::numeric_field("a"), testing::numeric_field("b"), testing::numeric_field("a")});
  const struct {
    Names names;
    FieldSelection flags;
  } cases[] = {
      {{}, {false, false, false}},
      {{"a"}, {true, false, false}},
      {{"b", "b"}, {false, true, false}},
      {{"b", "a"}, {true, true, false}},
  };
  for (const auto& c : cases) {
    auto selection = select_fields(schema, c.names);
    ASSERT_TRUE(selection.ok());
    EXPECT_EQ(*selection, c.flags);
  }
  // Names are case-sensitive; the first missing name is reported.
  expect_error(select_fields(schema, Names{"b", "A", "zz"}), ErrorKind::field_not_found,
               std::nullopt, "field \"A\" not found in schema");
}

}  // namespace
}  // namespace korvante
