/*
 * Tests encoding and decoding of node and link data records: exact bytes, leaving out trailing
 * default values, one- and two-byte row length prefixes, refusing oversized rows and strings
 * before anything reaches the sink, decoder errors with their kind, text and offset, structural
 * identifier checks, field selection, and a seeded random round trip. encode() runs
 * encode_data_record through RecordWriter, OutputBuffer and a VectorSink and returns the framed
 * record. decode() builds a DataRecordContext for one side and decodes a body, the bytes after the
 * 8-byte frame of length field and tag, so tests strip those 8 bytes before decoding.
 */
#include "data_record.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "numeric.hpp"

namespace korvante {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Ids = std::vector<ColumnValues<std::int32_t>>;

// Passed as the record's offset in the context; only some errors show it as "at byte offset 4242",
// as the error cases show.
constexpr std::uint64_t kRecordOffset = 4242;

// Keeps every byte written, in order.
class VectorSink : public ByteSink {
 public:
  // Never fails, so any error comes from the encoder itself.
  Status write(std::span<const std::uint8_t> bytes) override {
    data.insert(data.end(), bytes.begin(), bytes.end());
    return {};
  }
  Bytes data;
};

// The framed record as written, or the encoder's error; on error nothing may reach the sink.
Result<Bytes> encode(const RecordTag& tag, const Ids& ids, const std::vector<Column>& columns) {
  VectorSink sink;
  OutputBuffer buffer(sink);
  RecordWriter writer(buffer);
  // One span per identifier column: one for nodes, two for links.
  const std::vector<std::span<const std::int32_t>> id_views(ids.begin(), ids.end());
  Status status = encode_data_record(tag, id_views, columns, writer);
  // Flushed even after an error, so an empty sink proves the encoder refused the record before
  // writing any of it.
  EXPECT_TRUE(buffer.flush().ok());
  if (!status.ok()) {
    EXPECT_TRUE(sink.data.empty());
    return status;
  }
  return sink.data;
}

// The bytes of a framed record: length field, tag, body.
Bytes framed(const RecordTag& tag, const Bytes& body) {
  Bytes out;
  // The length counts the 4-byte length field and 4-byte tag as well as the body: a 9-byte body
  // gives 17.
  const auto length = le32(static_cast<std::uint32_t>(8 + body.size()));
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), tag.bytes.begin(), tag.bytes.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<DecodedRecord> decode(const Bytes& body, const TableSchema& schema,
                             std::uint64_t expected_rows, TableKind kind = TableKind::node,
                             const FieldSelection* selection = nullptr) {
  // The name picks the record label used in messages and structural_names the identifier column
  // names; a null selection decodes every field.
  const DataRecordContext context{kind == TableKind::node ? "NOD" : "LNK",
                                  structural_names(kind),
                                  &schema,
                                  expected_rows,
                                  selection,
                                  kRecordOffset};
  return decode_data_record(body, context);
}

FieldDef numeric(std::string name) {
  return {std::move(name), FieldType::numeric, {}};
}
FieldDef string(std::string name, std::uint16_t max_size) {
  return {std::move(name), FieldType::string, max_size};
}
Column numbers(const std::vector<double>& values) {
  return NumericColumn{{values.begin(), values.end()}};
}
Column strings(const std::vector<std::string>& values) {
  StringColumn column;
  for (const std::string& value : values) column.push_back(value);
  return column;
}

// at() throws when the column is missing and std::get when it has the other kind, so a wrong
// result ends the test instead of reading garbage.
std::vector<double> numbers_of(const Table& table, std::size_t i) {
  const auto& values = std::get<NumericColumn>(table.columns().at(i)).values;
  return {values.begin(), values.end()};
}
std::vector<std::string> strings_of(const Table& table, std::size_t i) {
  const auto& column = std::get<StringColumn>(table.columns().at(i));
  std::vector<std::string> out;
  for (std::size_t r = 0; r < column.size(); ++r) out.emplace_back(column.at(r));
  return out;
}

TEST(DataRecordTest, NodeRecordExample) {
  const TableSchema schema({numeric("X"), string("NAME", 8)});
  const auto bytes = encode(kNodTag, {{1, 7}}, {numbers({12.5, 0}), strings({"A1", ""})});
  ASSERT_TRUE(bytes.ok());
  const Bytes expected{0x11, 0x00, 0x00, 0x00, 0x4E, 0x4F, 0x44, 0x00, 0x06,
                       0x01, 0x90, 0x7D, 0xC2, 0x41, 0x31, 0x01, 0x07};
  EXPECT_EQ(bytes.value(), expected);

  // Skips the 8 frame bytes; the decoder takes only the body.
  const auto decoded = decode(Bytes(expected.begin() + 8, expected.end()), schema, 2);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->ids, (Ids{{1, 7}}));
  EXPECT_EQ(decoded->table.row_count(), 2u);
  EXPECT_EQ(decoded->table.schema(), schema);
  EXPECT_EQ(numbers_of(decoded->table, 0), (std::vector<double>{12.5, 0.0}));
  EXPECT_EQ(strings_of(decoded->table, 1), (std::vector<std::string>{"A1", ""}));
}

TEST(DataRecordTest, LinkRecordCarriesBothEnds) {
  const TableSchema schema({numeric("len")});
  // Includes the largest i32 in both identifier columns.
  const Ids ids{{1, 2147483647, 134217728}, {2147483647, 5, 71}};
  const auto bytes = encode(kLnkTag, ids, {numbers({0.5, -2, 0})});
  ASSERT_TRUE(bytes.ok());
  const Bytes body(bytes->begin() + 8, bytes->end());
  // Bytes 4 to 7 are the tag.
  EXPECT_EQ(Bytes(bytes->begin() + 4, bytes->begin() + 8), (Bytes{0x4C, 0x4E, 0x4B, 0x00}));
  const auto decoded = decode(body, schema, 3, TableKind::link);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->ids, ids);
  EXPECT_EQ(numbers_of(decoded->table, 0), (std::vector<double>{0.5, -2, 0}));
}

// One row with identifier 1: which trailing fields are left out, and what is written.
TEST(DataRecordTest, EncoderLeavesOutExactlyTheTrailingDefaults) {
  // Built from bits so the NaN, and so its encoding, is fixed.
  const double nan = std::bit_cast<double>(0x7FF8000000000000ull);
  const struct {
    std::vector<Column> columns;
    Bytes sub_record;
  } cases[] = {
      {{}, {0x01, 0x01}},
      {{numbers({0}), strings({""})}, {0x01, 0x01}},
      // An empty string is written when a non-default value follows it.
      {{strings({""}), numbers({3})}, {0x03, 0x01, 0xC0, 0x03}},
      {{numbers({5}), numbers({-0.0})}, {0x02, 0x01, 0x05}},
      {{numbers({-0.0}), numbers({5})}, {0x03, 0x01, 0x00, 0x05}},
      {{numbers({0}), numbers({nan})}, {0x05, 0x01, 0x00, 0x82, 0xF8, 0x7F}},
      {{strings({"  "}), numbers({0})}, {0x04, 0x01, 0xC2, 0x20, 0x20}},
  };
  // Trailing zeros, -0.0 and empty strings are left out, but a default followed by a real value is
  // written; two blanks count as a value even though reading trims them.
  for (const auto& c : cases) {
    const auto bytes = encode(kNodTag, {{1}}, c.columns);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes.value(), framed(kNodTag, c.sub_record));
  }
}

TEST(DataRecordTest, LongRowsTakeTheTwoBytePrefix) {
  // 1 + 257 + 42 = 300 bytes.
  const std::string long_value(255, 'x');
  const std::string value(41, 'y');
  const TableSchema schema({string("a", 255), string("b", 255)});
  const auto bytes = encode(kNodTag, {{1, 2}}, {strings({long_value, ""}), strings({value, "z"})});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(Bytes(bytes->begin() + 8, bytes->begin() + 12), (Bytes{0x81, 0x2C, 0x01, 0xFF}));
  // The second row: 02 C0 C1 7A.
  EXPECT_EQ(Bytes(bytes->end() - 5, bytes->end()), (Bytes{0x04, 0x02, 0xC0, 0xC1, 0x7A}));
  // 8 frame bytes, 302 for the 300-byte row and its two-byte prefix, and 5 for the 4-byte row and
  // its one-byte prefix.
  EXPECT_EQ(bytes->size(), 8 + 302 + 5u);
  const auto decoded = decode(Bytes(bytes->begin() + 8, bytes->end()), schema, 2);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(strings_of(decoded->table, 0), (std::vector<std::string>{long_value, ""}));
  EXPECT_EQ(strings_of(decoded->table, 1), (std::vector<std::string>{value, "z"}));
}

// 128 string values after a one-byte identifier: 127 of 255 bytes (257 each encoded) and a
// last one that brings the row to the given size (up to 32768).
std::vector<std::string> row_of_size(std::size_t size) {
  // The last value's length subtracts the identifier, the 127 long values and its own 2 bytes of
  // overhead: for 32767, 32767 - 1 - 32639 - 2 = 125 bytes.
  std::vector<std::string> values(127, std::string(255, 'x'));
  values.push_back(std::string(size - 1 - 127 * 257 - 2, 'y'));
  return values;
}

// String columns whose row r holds rows[r][i] in field i.
std::vector<Column> columns_of(const std::vector<std::vector<std::string>>& rows) {
  // Turns rows into columns; every row must have as many values as the first.
  std::vector<Column> columns;
  for (std::size_t i = 0; i < rows[0].size(); ++i) {
    StringColumn column;
    for (const auto& row : rows) column.push_back(row[i]);
    columns.emplace_back(std::move(column));
  }
  return columns;
}

TEST(DataRecordTest, RowsTheTwoBytePrefixCannotFrameAreRefusedBeforeAnythingIsWritten) {
  // The largest row fits the two-byte prefix: 8 + 2 + 32767 bytes in all.
  const auto largest = encode(kNodTag, {{1}}, columns_of({row_of_size(32767)}));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->size(), 8 + 2 + 32767u);
  EXPECT_EQ(Bytes(largest->begin() + 8, largest->begin() + 11), (Bytes{0xFF, 0xFF, 0x01}));

  // 128 values so the first row matches the other row's column count.
  const std::vector<std::string> short_row(128, "ok");
  // Rows are counted from 0 in the message, so the oversized second row is "row 1"; the encodable
  // first row is not written either.
  const auto too_long = encode(kNodTag, {{1, 2}}, columns_of({short_row, row_of_size(32768)}));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind(), ErrorKind::value_out_of_range);
  EXPECT_EQ(too_long.error().display_text(),
            "value out of range: NOD row 1 encodes to 32768 bytes, which exceeds the maximum row "
            "length of 32767 bytes");
}

// The message names neither the row nor the field.
TEST(DataRecordTest, StringsOver255BytesAreRefusedBeforeAnythingIsWritten) {
  const auto result =
      encode(kNodTag, {{1, 2}}, {numbers({1, 2}), strings({"fine", std::string(256, 'x')})});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display_text(),
            "value out of range: string length 256 exceeds maximum of 255 bytes");
}

// No rows still gives one empty identifier column and one empty column per schema field.
TEST(DataRecordTest, EmptyBodyHoldsNoRows) {
  const TableSchema schema({numeric("X"), string("NAME", 8)});
  const auto decoded = decode({}, schema, 0);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->ids, Ids{{}});
  EXPECT_EQ(decoded->table.row_count(), 0u);
  EXPECT_EQ(decoded->table.schema(), schema);
  EXPECT_EQ(decoded->table.columns().size(), 2u);
  EXPECT_EQ(column_size(decoded->table.columns()[1]), 0u);
}

// The row length prefix alone fixes where the next row starts: fields past it are defaults, bytes
// after the last field are skipped, and values are bounded only by the body.
TEST(DataRecordTest, DeclaredLengthsDecideRowsAndPresentFields) {
  const TableSchema schema({numeric("X"), string("NAME", 8)});
  const struct {
    Bytes body;
    Ids ids;
    std::vector<double> x;
    std::vector<std::string> name;
  } cases[] = {
      // Absent fields read as defaults.
      {{0x01, 0x07}, {{7}}, {0.0}, {""}},
      {{0x02, 0x07, 0x05}, {{7}}, {5.0}, {""}},
      // Bytes after the last field are ignored; the next row starts at the declared end.
      {{0x05, 0x01, 0x05, 0xC0, 0x09, 0x09, 0x01, 0x02}, {{1, 2}}, {5.0, 0.0}, {"", ""}},
      // Values are bounded by the body only: an identifier may run past a short row (S = 1),
      // and the next row then starts inside it.
      {{0x01, 0x48, 0x02, 0x07, 0x03}, {{2, 7}}, {0.0, 3.0}, {"", ""}},
      {{0x00, 0x02, 0x07, 0x03}, {{2, 7}}, {0.0, 3.0}, {"", ""}},
  };
  for (const auto& c : cases) {
    // The expected row count is taken from the case's identifiers.
    const auto decoded = decode(c.body, schema, c.ids[0].size());
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->ids, c.ids);
    EXPECT_EQ(numbers_of(decoded->table, 0), c.x);
    EXPECT_EQ(strings_of(decoded->table, 1), c.name);
  }
}

// One decoder error: the body, the row count the header would announce, and the expected kind and
// full text.
struct DecodeErrorCase {
  Bytes body;
  std::uint64_t expected_rows;
  ErrorKind kind;
  std::string text;  // the display text, offset prefix included
};

// The cases cover row-count mismatches in both directions, announced counts up to the u32 maximum,
// ends of input with and without the record offset, wrong value kinds per field, invalid tags, and
// strings longer than max_size.
TEST(DataRecordTest, DecoderErrorsCarryTheirKindTextAndOffset) {
  const TableSchema schema({numeric("X"), string("NAME", 2)});
  const DecodeErrorCase cases[] = {
      {{}, 3, ErrorKind::row_count_mismatch, "NOD row count mismatch: expected 3, got 0"},
      {{0x01, 0x07}, 2, ErrorKind::row_count_mismatch, "NOD row count mismatch: expected 2, got 1"},
      {{0x01, 0x07, 0x01, 0x08},
       1,
       ErrorKind::row_count_mismatch,
       "NOD row count mismatch: expected 1, got 2"},
      // A header may announce any count; only the body decides what is stored.
      {{0x01, 0x07},
       4294967295,
       ErrorKind::row_count_mismatch,
       "NOD row count mismatch: expected 4294967295, got 1"},
      {{0x81}, 1, ErrorKind::unexpected_eof, "unexpected end of file"},
      {{0x01, 0x07, 0x80}, 2, ErrorKind::unexpected_eof, "unexpected end of file"},
      {{0x05, 0x01}, 1, ErrorKind::unexpected_eof, "at byte offset 4242: unexpected end of file"},
      {{0x01, 0x07, 0x80, 0x02, 0x01},
       2,
       ErrorKind::unexpected_eof,
       "at byte offset 4242: unexpected end of file"},
      // Field values.
      {{0x03, 0x01, 0xC1, 0x41},
       1,
       ErrorKind::field_type_mismatch,
       "field \"X\" type mismatch: expected numeric, got string"},
      {{0x03, 0x01, 0x00, 0x07},
       1,
       ErrorKind::field_type_mismatch,
       "field \"NAME\" type mismatch: expected string, got numeric"},
      {{0x02, 0x01, 0x89}, 1, ErrorKind::invalid_tag, "invalid tag byte: 0x89"},
      {{0x02, 0x01, 0x88, 0x00}, 1, ErrorKind::unexpected_eof, "unexpected end of file"},
      {{0x06, 0x01, 0x00, 0xC3, 0x41, 0x42, 0x43},
       1,
       ErrorKind::value_out_of_range,
       "value out of range: field \"NAME\" contains 3 bytes, which exceeds max_size 2"},
  };
  for (const DecodeErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = decode(c.body, schema, c.expected_rows);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind(), c.kind);
    EXPECT_EQ(decoded.error().display_text(), c.text);
  }
}

// Neighbouring rows are decoded side by side when they are followed by enough bytes for wide
// loads; whatever one of them holds, the outcome is that of decoding the rows one by one.
TEST(DataRecordTest, RowsDecodedSideBySideKeepTheOrderOfRows) {
  // Only the two leading rows differ from case to case; padding supplies the trailing bytes the
  // wide loads need.
  const TableSchema schema({numeric("X"), string("NAME", 2), numeric("Y")});
  Bytes padding;  // ten rows of node 9 with every field left out
  for (int i = 0; i < 10; ++i) padding.insert(padding.end(), {0x01, 0x09});
  // The two test rows plus ten padding rows make the 12 rows each decode expects.
  const auto body_of = [&](Bytes rows) {
    rows.insert(rows.end(), padding.begin(), padding.end());
    return rows;
  };

  // Row 1 fails at its last field, row 2 at its first: row 1's error comes first.
  const auto later_in_first =
      decode(body_of({0x05, 0x01, 0x00, 0xC1, 0x41, 0x89, 0x03, 0x02, 0xC1, 0x41}), schema, 12);
  ASSERT_FALSE(later_in_first.ok());
  EXPECT_EQ(later_in_first.error().display_text(), "invalid tag byte: 0x89");
  // Row 1 is sound, row 2's string is too long.
  const auto second = decode(
      body_of({0x05, 0x01, 0x07, 0xC2, 0x41, 0x42, 0x06, 0x02, 0x00, 0xC3, 0x41, 0x42, 0x43}),
      schema, 12);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().display_text(),
            "value out of range: field \"NAME\" contains 3 bytes, which exceeds max_size 2");

  // A stepped-over value that only the full decoder takes (a long string) follows strings
  // already stored for both rows: they are stored once, in order.
  const TableSchema two_strings({string("NAME", 2), string("NOTE", 255)});
  // Decoding only NAME makes NOTE a stepped-over value.
  const FieldSelection name_only{true, false};
  Bytes rows = {0x46, 0x01, 0xC2, 0x41, 0x42, 0xFF, 0x40};
  rows.insert(rows.end(), 0x40, 0x2E);  // NOTE: 64 dots
  rows.insert(rows.end(), {0x04, 0x02, 0xC2, 0x43, 0x44});
  const auto decoded = decode(body_of(rows), two_strings, 12, TableKind::node, &name_only);
  ASSERT_TRUE(decoded.ok()) << decoded.error().display_text();
  std::vector<std::string> names = {"AB", "CD"};
  // The ten padding rows read NAME as the empty default.
  names.resize(12);
  EXPECT_EQ(strings_of(decoded->table, 0), names);
  EXPECT_EQ(decoded->ids[0].size(), 12u);
}

// The schema has no fields, so each body holds only the identifier; every case must fail as an
// invalid structural ID, and the text says why.
TEST(DataRecordTest, StructuralIdentifiersAreWholeNumbersInRange) {
  const TableSchema schema;
  const std::string prefix = "invalid structural ID in \"N\": ";
  const DecodeErrorCase cases[] = {
      {{0x01, 0x60}, 1, {}, "value -0 must be greater than 0"},
      {{0x01, 0x00}, 1, {}, "value 0 must be greater than 0"},
      {{0x01, 0x80}, 1, {}, "value 0 must be greater than 0"},
      {{0x01, 0x63}, 1, {}, "value -3 must be greater than 0"},
      {{0x02, 0x90, 0x0F}, 1, {}, "value 1.5 is not an integer"},
      {{0x02, 0x90, 0x01}, 1, {}, "value 0.1 is not an integer"},
      {{0x02, 0xC1, 0x41}, 1, {}, "value is not numeric"},
      {{0x01, 0x89}, 1, {}, "value is not numeric"},
      {{0x02, 0x88, 0x00}, 1, {}, "value is not numeric"},
      {{0x00}, 1, {}, "value is not numeric"},
      {{0x03, 0x82, 0xF0, 0x7F}, 1, {}, "value is not finite"},
      {{0x03, 0x82, 0xF0, 0xFF}, 1, {}, "value is not finite"},
      {{0x03, 0x82, 0xF8, 0x7F}, 1, {}, "value is not finite"},
      {{0x05, 0xA4, 0x00, 0x00, 0x00, 0x4F}, 1, {}, "value 2147483648 exceeds i32::MAX"},
      {{0x09, 0x88, 0x50, 0xEF, 0xE2, 0xD6, 0xE4, 0x1A, 0x4B, 0x44},
       1,
       {},
       "value 1000000000000000000000 exceeds i32::MAX"},
  };
  for (const DecodeErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = decode(c.body, schema, c.expected_rows);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind(), ErrorKind::invalid_structural_id);
    EXPECT_EQ(decoded.error().display_text(), prefix + c.text);
  }
  // The largest identifiers are accepted, in any numeric form.
  const Bytes largest_float32{0x05, 0xA4, 0xFF, 0xFF, 0xFF, 0x4E};
  const auto float32_id = decode_structural_id(largest_float32, 1, "N");
  ASSERT_TRUE(float32_id.ok());
  // 2147483520 is the largest float32 below 2^31.
  EXPECT_EQ(float32_id->id, 2147483520);
  const Bytes max_id{0x07, 0x86, 0xC0, 0xFF, 0xFF, 0xFF, 0xDF, 0x41};
  const auto max = decode_structural_id(max_id, 1, "N");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->id, 2147483647);
  // next is 8, the size of max_id, so it points just past the identifier.
  EXPECT_EQ(max->next, 8u);
}

TEST(DataRecordTest, LinkIdentifierErrorsNameTheirColumn) {
  // The failing identifier is in the link's second column, and the message names it "B".
  const auto decoded = decode({0x02, 0x01, 0x00}, TableSchema(), 1, TableKind::link);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().display_text(),
            "invalid structural ID in \"B\": value 0 must be greater than 0");
}

// Chosen fields are renumbered from 0 in the result; row 3 ends early, so its B2 reads as the
// default 0.
TEST(DataRecordTest, SelectionKeepsChosenFieldsRenumbered) {
  const TableSchema schema({numeric("A1"), string("X", 2), numeric("B2")});
  // Row 1: A1 = 5, X = "AB", B2 = 7; row 2: A1 = 6 and X holds a number; row 3 ends early.
  const Bytes body{0x06, 0x01, 0x05, 0xC2, 0x41, 0x42, 0x07, 0x04,
                   0x02, 0x06, 0x09, 0x08, 0x02, 0x03, 0x04};
  const FieldSelection selection{true, false, true};
  const auto decoded = decode(body, schema, 3, TableKind::node, &selection);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->ids, (Ids{{1, 2, 3}}));
  EXPECT_EQ(decoded->table.schema(), TableSchema({numeric("A1"), numeric("B2")}));
  EXPECT_EQ(decoded->table.row_count(), 3u);
  EXPECT_EQ(numbers_of(decoded->table, 0), (std::vector<double>{5, 6, 4}));
  EXPECT_EQ(numbers_of(decoded->table, 1), (std::vector<double>{7, 8, 0}));

  // The field that was stepped over holds a value of the wrong kind: only reading it fails.
  const auto full = decode(body, schema, 3);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind(), ErrorKind::field_type_mismatch);

  // With no field chosen the identifiers are still read and the row count is still checked.
  const FieldSelection none{false, false, false};
  const auto ids_only = decode(body, schema, 3, TableKind::node, &none);
  ASSERT_TRUE(ids_only.ok());
  EXPECT_EQ(ids_only->ids, (Ids{{1, 2, 3}}));
  EXPECT_EQ(ids_only->table.schema().field_count(), 0u);
  EXPECT_EQ(ids_only->table.row_count(), 3u);
  const auto wrong_count = decode(body, schema, 2, TableKind::node, &none);
  ASSERT_FALSE(wrong_count.ok());
  EXPECT_EQ(wrong_count.error().kind(), ErrorKind::row_count_mismatch);
}

// A skipped value is not checked against the field's kind or max_size, but its tag and its length
// still are; the cut-short case reports no offset.
TEST(DataRecordTest, SkippedValuesAreCheckedForTagAndLengthOnly) {
  const TableSchema schema({string("X", 2), numeric("Y")});
  const FieldSelection only_y{false, true};
  // A skipped string longer than max_size is not examined.
  const Bytes too_long{0x06, 0x01, 0xC3, 0x41, 0x42, 0x43, 0x09};
  const auto decoded = decode(too_long, schema, 1, TableKind::node, &only_y);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(numbers_of(decoded->table, 0), std::vector<double>{9});

  const Bytes bad_tag{0x03, 0x01, 0x89, 0x09};
  const auto invalid = decode(bad_tag, schema, 1, TableKind::node, &only_y);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().display_text(), "invalid tag byte: 0x89");
  const Bytes cut{0x02, 0x01, 0xC3, 0x41};
  const auto eof = decode(cut, schema, 1, TableKind::node, &only_y);
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().kind(), ErrorKind::unexpected_eof);
  EXPECT_FALSE(eof.error().offset().has_value());
}

// --- Randomised round trip -------------------------------------------------------------------

class RecordGenerator {
 public:
  // Seeded, so every run generates the same records.
  explicit RecordGenerator(std::uint64_t seed) : rng_(seed) {}

  // n must be nonzero; the result lies in 0..n-1.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

  // Picks one of five limits, then an id in 1..limit-1; 72 gives 1..71 and the last limit reaches
  // 2147483647, the largest i32.
  std::int32_t id() {
    static constexpr std::int64_t kLimits[] = {72, 2048, 524288, 134217728, 2147483648};
    const std::int64_t limit = kLimits[below(5)];
    return static_cast<std::int32_t>(1 + below(static_cast<std::uint64_t>(limit - 1)));
  }

  // A number of one of the forms the writer picks, chosen so that it reads back exactly
  // (negative zero aside, which reads back as zero).
  double number() {
    switch (below(7)) {
      case 0:
        return 0.0;
      case 1: {
        // A whole number below 2^k for k in 1..27, of either sign.
        const double magnitude = static_cast<double>(below(std::uint64_t{1} << (1 + below(27))));
        return below(2) ? -magnitude : magnitude;
      }
      case 2: {
        static constexpr double kDivisors[] = {10, 100, 1000, 10000};
        // A whole number below 2^32 divided by a power of ten, so the value has up to four
        // decimals.
        return static_cast<double>(below(std::uint64_t{1} << 32)) / kDivisors[below(4)];
      }
      case 3: {  // float32; small positive values would fall within the decimal tolerance
        float f;
        do {
          f = std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
        } while (!std::isfinite(f) || (f > 0 && f < 1e-6f));
        return f;
      }
      case 4: {  // any float64 outside the decimal tolerance
        double x;
        do {
          x = std::bit_cast<double>(rng_());
        } while (!std::isfinite(x));
        // Values in (0, 1) are negated, so none falls in that range.
        return x > 0 && x < 1.0 ? -x : x;
      }
      case 5: {  // NaN with any payload, and the other special values
        // A nonzero payload keeps the pattern a NaN rather than an infinity; the sign bit is
        // random.
        const std::uint64_t payload = 1 + below((std::uint64_t{1} << 52) - 1);
        const double specials[] = {
            std::bit_cast<double>((below(2) << 63) | 0x7FF0000000000000ull | payload),
            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            -0.0};
        return specials[below(4)];
      }
      default:
        return static_cast<double>(below(100));
    }
  }

  // Valid UTF-8 of exactly `length` bytes, sometimes ending in blanks and NULs.
  std::string text(std::size_t length) {
    // Multi-byte sequences of 2, 3 and 4 bytes.
    static constexpr std::string_view kWide[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    std::string out;
    while (out.size() < length) {
      const std::size_t room = length - out.size();
      const std::string_view wide = kWide[below(3)];
      // A wide sequence is added only if it fits, so the result is exactly length bytes.
      if (below(4) == 0 && wide.size() <= room) {
        out += wide;
      } else {
        static constexpr std::string_view kAscii = "abcXYZ019 \t\0-";
        out += kAscii[below(kAscii.size())];
      }
    }
    if (below(4) == 0) {
      // In a quarter of cases the last three bytes, where they are ASCII, become blanks or NULs;
      // multi-byte sequences are left whole, so the text stays valid UTF-8.
      for (std::size_t i = out.size(); i > 0 && i + 3 > out.size(); --i) {
        if (static_cast<unsigned char>(out[i - 1]) < 0x80) out[i - 1] = below(2) ? ' ' : '\0';
      }
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

// Kind letter then index, so names never repeat within a schema: 'n' and 3 give "n3".
std::string field_name(char kind, std::size_t index) {
  std::string name(1, kind);
  name += std::to_string(index);
  return name;
}

// Strips trailing blanks and NULs, which is what reading a written string gives back.
std::string trimmed(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.remove_suffix(1);
  return std::string(value);
}

// Sixty rounds alternate node and link records; every tenth round has zero rows, and string
// lengths cycle through 0..255.
TEST(DataRecordRoundTripTest, RandomRecordsReadBackAsWritten) {
  RecordGenerator gen(0x6B6F7276616E7465);
  std::size_t next_length = 0;  // string lengths cycle through 0..255
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    const bool link = round % 2 == 1;
    const std::size_t field_count = gen.below(10);
    const std::size_t rows = round % 10 == 0 ? 0 : gen.below(150);
    std::vector<FieldDef> fields;
    std::vector<Column> columns;
    for (std::size_t f = 0; f < field_count; ++f) {
      if (gen.below(2)) {
        fields.push_back(numeric(field_name('n', f)));
        NumericColumn column;
        for (std::size_t r = 0; r < rows; ++r) column.values.push_back(gen.number());
        columns.emplace_back(std::move(column));
      } else {
        fields.push_back(string(field_name('s', f), 255));
        StringColumn column;
        for (std::size_t r = 0; r < rows; ++r) {
          // A third of the values are empty; the others take the next length in the cycle.
          column.push_back(gen.below(3) == 0 ? "" : gen.text(next_length++ % 256));
        }
        columns.emplace_back(std::move(column));
      }
    }
    Ids ids(link ? 2 : 1);
    for (auto& column : ids) {
      for (std::size_t r = 0; r < rows; ++r) column.push_back(gen.id());
    }
    const TableSchema schema(fields);

    const auto bytes = encode(link ? kLnkTag : kNodTag, ids, columns);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    const Bytes body(bytes->begin() + 8, bytes->end());
    // The encoder's frame must match the one framed() builds from the same body.
    EXPECT_EQ(bytes.value(), framed(link ? kLnkTag : kNodTag, body));
    const auto decoded = decode(body, schema, rows, link ? TableKind::link : TableKind::node);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->ids, ids);
    EXPECT_EQ(decoded->table.schema(), schema);
    EXPECT_EQ(decoded->table.row_count(), rows);

    for (std::size_t f = 0; f < field_count; ++f) {
      const Column& written = columns[f];
      const Column& read = decoded->table.columns()[f];
      if (const auto* values = std::get_if<NumericColumn>(&written)) {
        const auto& back = std::get<NumericColumn>(read).values;
        ASSERT_EQ(back.size(), rows);
        for (std::size_t r = 0; r < rows; ++r) {
          // Zero of either sign reads back as +0; bits are compared so NaN payloads must survive
          // too.
          const double expected = values->values[r] == 0 ? 0.0 : values->values[r];
          ASSERT_EQ(std::bit_cast<std::uint64_t>(back[r]), std::bit_cast<std::uint64_t>(expected))
              << "field " << f << " row " << r << " value " << values->values[r];
        }
      } else {
        const auto& stored = std::get<StringColumn>(written);
        const auto& back = std::get<StringColumn>(read);
        ASSERT_EQ(back.size(), rows);
        for (std::size_t r = 0; r < rows; ++r) {
          // A stored string reads back without its trailing blanks and NULs.
          ASSERT_EQ(back.at(r), trimmed(stored.at(r))) << "field " << f << " row " << r;
        }
      }
    }

    // Reading a random selection gives the same columns for the chosen fields.
    FieldSelection selection(field_count);
    std::vector<FieldDef> chosen;
    for (std::size_t f = 0; f < field_count; ++f) {
      selection[f] = gen.below(2) == 1;
      if (selection[f]) chosen.push_back(fields[f]);
    }
    const auto selected =
        decode(body, schema, rows, link ? TableKind::link : TableKind::node, &selection);
    ASSERT_TRUE(selected.ok()) << selected.error().message();
    EXPECT_EQ(selected->ids, ids);
    EXPECT_EQ(selected->table.schema(), TableSchema(chosen));
    // j walks the selected columns while f walks the full ones.
    for (std::size_t f = 0, j = 0; f < field_count; ++f) {
      if (!selection[f]) continue;
      const Column& full = decoded->table.columns()[f];
      const Column& part = selected->table.columns()[j++];
      if (const auto* values = std::get_if<NumericColumn>(&full)) {
        const auto& other = std::get<NumericColumn>(part).values;
        ASSERT_EQ(other.size(), rows);
        for (std::size_t r = 0; r < rows; ++r) {
          // The selected decode must give the same bits as the full one, NaN payloads included.
          EXPECT_EQ(std::bit_cast<std::uint64_t>(other[r]),
                    std::bit_cast<std::uint64_t>(values->values[r]));
        }
      } else {
        EXPECT_EQ(std::get<StringColumn>(part), std::get<StringColumn>(full));
      }
    }
  }
  // Shows the cycle passed every length from 0 to 255.
  EXPECT_GE(next_length, 256u);
}

// A numeric column that is proven to hold only integer forms is written without the other
// forms; every row must read as the value encoded alone would, and a column that fails the proof
// by one value anywhere must too.
TEST(DataRecordTest, WholeColumnsEncodeAsEachValueAlone) {
  const std::vector<double> whole = {0.0,     -0.0,     1.0,      71.0,      72.0,    -7.0,
                                     -8.0,    2047.0,   2048.0,   -2048.0,   524288.0, 134217727.0,
                                     -134217727.0, 5.0, 0.0, 42.0};
  const double others[] = {0.25, 134217728.0, std::numeric_limits<double>::quiet_NaN(), -1e300};
  std::vector<std::vector<double>> columns = {whole};
  // Each of the four other values replaces the value at positions 0, 5, 10 and 15, giving 16
  // broken columns besides the whole one.
  for (std::size_t at = 0; at < whole.size(); at += 5) {
    for (const double other : others) {
      columns.push_back(whole);
      columns.back()[at] = other;
    }
  }
  for (const std::vector<double>& values : columns) {
    Ids ids(1);
    Bytes body;
    // The expected body is built row by row from encode_numeric alone: a one-byte row length, the
    // identifier as a number, then the value unless it is zero.
    for (std::size_t r = 0; r < values.size(); ++r) {
      ids[0].push_back(static_cast<std::int32_t>(r + 1));
      Bytes row;
      encode_numeric(double(r + 1), row);
      // A zero (of either sign) is the field's default and leaves the row after the identifier.
      if (values[r] != 0.0) encode_numeric(values[r], row);
      body.push_back(static_cast<std::uint8_t>(row.size()));
      body.insert(body.end(), row.begin(), row.end());
    }
    std::vector<Column> record_columns;
    record_columns.emplace_back(numbers(values));
    auto encoded = encode(kNodTag, ids, record_columns);
    ASSERT_TRUE(encoded.ok()) << encoded.error().display_text();
    EXPECT_EQ(*encoded, framed(kNodTag, body));
  }
}

}  // namespace
}  // namespace korvante
