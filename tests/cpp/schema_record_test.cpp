/*
 * Tests encoding and decoding of the schema record. Its payload is a tag, a count text, and
 * NUL-separated pieces: structural names (at least one for nodes, two for links), then numeric
 * fields by name and string fields as name=size. The count covers the structural pieces too, so
 * one numeric field is written as "NVR 2\0N\0x\0". The tests fix what the decoder accepts, the
 * order in which it checks things, and the exact detail text. expect_detail wraps that text in the
 * full message and requires that no offset is set.
 */
#include "schema_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvante {
namespace {

using namespace std::string_literals;

// The string literals with the s suffix keep their embedded NULs, so every byte is copied.
std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

FieldDef numeric(std::string name) {
  return {std::move(name), FieldType::numeric, std::nullopt};
}
FieldDef string_field(std::string name, std::uint16_t size) {
  return {std::move(name), FieldType::string, size};
}

// Chooses the tag name from the table kind; the name appears in the error messages.
Result<TableSchema> decode(std::string_view payload, TableKind kind = TableKind::node) {
  return decode_schema_record(bytes(payload), kind == TableKind::node ? "NVR" : "LVR", kind);
}

// Decodes payload and checks that it fails with the invalid_schema detail given.
void expect_detail(std::string_view payload, std::string_view detail,
                   TableKind kind = TableKind::node) {
  SCOPED_TRACE(testing::Message() << "payload: " << testing::PrintToString(std::string(payload)));
  const auto decoded = decode(payload, kind);
  ASSERT_FALSE(decoded.ok());
  const NetworkError& error = decoded.error();
  EXPECT_EQ(error.kind(), ErrorKind::invalid_schema);
  const std::string record = kind == TableKind::node ? "NVR" : "LVR";
  EXPECT_EQ(error.message(), "invalid " + record + " schema record: " + std::string(detail));
  // Schema errors never carry an offset.
  EXPECT_FALSE(error.offset().has_value());
}

TEST(SchemaRecordTest, EncodesTheNodeExampleByteForByte) {
  const TableSchema schema({numeric("x"), string_field("label", 20)});
  // The complete payload for a numeric x and a string label of size 20; decoding it must give the
  // same schema back.
  const std::vector<std::uint8_t> expected = {0x4E, 0x56, 0x52, 0x20, 0x33, 0x00, 0x4E,
                                              0x00, 0x78, 0x00, 0x6C, 0x61, 0x62, 0x65,
                                              0x6C, 0x3D, 0x32, 0x30, 0x00};
  EXPECT_EQ(encode_schema_record(TableKind::node, schema), expected);

  const auto decoded = decode_schema_record(expected, "NVR", TableKind::node);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded.value(), schema);
}

TEST(SchemaRecordTest, EncodesTheLinkStructuralNamesFirst) {
  // An empty link schema still writes its two structural names and a count of 2.
  EXPECT_EQ(encode_schema_record(TableKind::link, TableSchema()), bytes("LVR 2\0A\0B\0"s));
  EXPECT_EQ(encode_schema_record(TableKind::link, TableSchema({string_field("name", 255)})),
            bytes("LVR 3\0A\0B\0name=255\0"s));
}

TEST(SchemaRecordTest, DecodesWhatItEncodes) {
  std::vector<FieldDef> many;
  for (int i = 0; i < 12; ++i) {
    std::string name = std::to_string(i);
    // Indices 0, 3, 6 and 9 become string fields named with an "s" suffix and a size of i + 1; the
    // others are numeric.
    many.push_back(i % 3 ? numeric(name) : string_field(name.append("s"), i + 1));
  }
  const std::vector<TableSchema> schemas = {
      TableSchema(),
      TableSchema({string_field("a", 1), string_field("b", 255), numeric("N"), numeric("A")}),
      TableSchema({numeric("Straße"), string_field("名前", 40), numeric(" spaced \t")}),
      TableSchema({numeric("x"), numeric("x")}),  // the record does not forbid repeats
      TableSchema(std::move(many)),
  };
  for (const TableKind kind : {TableKind::node, TableKind::link}) {
    for (const TableSchema& schema : schemas) {
      const auto payload = encode_schema_record(kind, schema);
      const auto decoded =
          decode_schema_record(payload, kind == TableKind::node ? "NVR" : "LVR", kind);
      ASSERT_TRUE(decoded.ok()) << decoded.error().message();
      EXPECT_EQ(decoded.value(), schema);
    }
  }
}

// The count text may carry ASCII or Unicode white space on either side, one leading plus, and
// leading zeros.
TEST(SchemaRecordTest, CountTextMayCarryWhiteSpaceAndOnePlus) {
  const std::string counts[] = {"2",           " 2",           "2 ",  "\t2\r\n",
                                "+2",          " +2 ",         "002", "\u00a02\u3000",
                                "\v\f2\u2028", "\u00852\u205f"};
  for (const std::string& count : counts) {
    const auto decoded = decode("NVR " + count + "\0N\0speed\0"s);
    ASSERT_TRUE(decoded.ok()) << testing::PrintToString(count) << ": " << decoded.error().message();
    EXPECT_EQ(decoded.value(), TableSchema({numeric("speed")}));
  }
}

// Signs other than one plus, trailing or internal characters, a full-width digit, hex, and 2^64
// are all refused. The detail quotes the text exactly as it appeared, untrimmed.
TEST(SchemaRecordTest, RejectsABadCountQuotingItUntrimmed) {
  const std::string counts[] = {
      "", "-2", "2a", "+", "++2", "+ 2", "2 2", " -0 ", "0x2", "２", "18446744073709551616"};
  for (const std::string& count : counts) {
    expect_detail("NVR " + count + "\0N\0speed\0"s, "invalid field count: \"" + count + "\"");
  }
  // Inserted unchanged, without escapes.
  expect_detail("NVR \t\"x\"\n\0N\0"s, "invalid field count: \"\t\"x\"\n\"");
}

// The largest 64-bit value still parses. The comparison then counts both non-empty pieces, the
// structural N included.
TEST(SchemaRecordTest, LargestCountParsesAndIsComparedWithTheEntries) {
  expect_detail("NVR 18446744073709551615\0N\0speed\0"s,
                "declared 18446744073709551615 fields but found 2");
}

// Up to three bytes is too short to hold the tag. The count's UTF-8 is checked before it is
// parsed. The entries' encodings are checked before the count is compared with them, but after the
// count text itself is parsed.
TEST(SchemaRecordTest, ShortPayloadsAndEncodings) {
  for (std::size_t size = 0; size <= 3; ++size) {
    expect_detail(std::string_view("NVR", size), "payload too short");
  }
  expect_detail("NVR ", "invalid field count: \"\"");  // the tag alone: one empty piece
  expect_detail("NVR 2\xff\0N\0x\0"s, "invalid field count encoding");
  expect_detail("NVR \xe2\x80\0N\0x\0"s, "invalid field count encoding");  // cut short
  expect_detail("NVR 2\0N\0x\xc0\x80\0"s, "invalid field name encoding");  // overlong NUL
  // Entry encodings are checked before the count is compared with the entries.
  expect_detail("NVR 9\0N\0\xed\xa0\x80\0"s, "invalid field name encoding");  // surrogate
  // Only the count text is trimmed; its check comes before any entry's.
  expect_detail("NVR x\0\xff\0"s, "invalid field count: \"x\"");
}

// Empty pieces are skipped wherever they occur, so each payload still has the three entries N, x
// and label=20.
TEST(SchemaRecordTest, EmptyPiecesAreSkipped) {
  const TableSchema expected({numeric("x"), string_field("label", 20)});
  const std::string payloads[] = {
      "NVR 3\0N\0x\0label=20"s,            // no final NUL
      "NVR 3\0N\0\0x\0\0\0label=20\0\0"s,  // doubled NULs
      "NVR 3\0\0N\0x\0label=20\0"s,        // empty piece right after the count
  };
  for (const std::string& payload : payloads) {
    const auto decoded = decode(payload);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded.value(), expected);
  }
}

// A mismatch between the count and the entries is reported before a shortfall in structural
// fields, as the final LVR case shows.
TEST(SchemaRecordTest, CountChecksInOrder) {
  expect_detail("LVR 3\0A\0B\0"s, "declared 3 fields but found 2", TableKind::link);
  expect_detail("NVR 1\0N\0x\0"s, "declared 1 fields but found 2");
  expect_detail("NVR 2\0N\0\0"s, "declared 2 fields but found 1");  // empty pieces do not count
  expect_detail("NVR 0"s, "declared 0 fields but expected at least 1 structural fields");
  expect_detail("NVR 0\0\0"s, "declared 0 fields but expected at least 1 structural fields");
  expect_detail("LVR 1\0A\0"s, "declared 1 fields but expected at least 2 structural fields",
                TableKind::link);
  // The mismatch is reported before the structural shortfall.
  expect_detail("LVR 0\0A\0"s, "declared 0 fields but found 1", TableKind::link);
}

// The structural pieces are dropped without being parsed, so even "bad=0", which would fail as a
// string field, is accepted there. For links the first two pieces, "B" and "A=", are dropped and
// "N" becomes a numeric field.
TEST(SchemaRecordTest, StructuralEntriesAreDroppedUnread) {
  for (const std::string& payload : {"NVR 2\0Q\0x\0"s, "NVR 2\0N\0x\0"s, "NVR 2\0bad=0\0x\0"s}) {
    const auto decoded = decode(payload);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded.value(), TableSchema({numeric("x")}));
  }
  const auto link = decode("LVR 3\0B\0A=\0N\0"s, TableKind::link);
  ASSERT_TRUE(link.ok()) << link.error().message();
  EXPECT_EQ(link.value(), TableSchema({numeric("N")}));
}

// Unlike the count, a size allows no white space but does allow a plus and leading zeros. The name
// is split at the first '=' and kept untrimmed.
TEST(SchemaRecordTest, StringSizeTexts) {
  struct Accepted {
    std::string entry;
    FieldDef field;
  };
  const Accepted accepted[] = {
      {"speed=+40", string_field("speed", 40)},
      {"speed=040", string_field("speed", 40)},
      {"s=1", string_field("s", 1)},
      {"s=255", string_field("s", 255)},
      {"s=00000255", string_field("s", 255)},
      {" s =7", string_field(" s ", 7)},
      {"N=5", string_field("N", 5)},
  };
  for (const Accepted& c : accepted) {
    const auto decoded = decode("NVR 2\0N\0"s + c.entry + '\0');
    ASSERT_TRUE(decoded.ok()) << c.entry << ": " << decoded.error().message();
    EXPECT_EQ(decoded.value(), TableSchema({c.field}));
  }

  struct Rejected {
    std::string entry;
    std::string detail;
  };
  // Unparsable text and values above 65535 are quoted. Values that parse but fall outside 1 to 255
  // are shown unquoted. An empty name is reported only after the size text parses.
  const Rejected rejected[] = {
      {"speed= 40", R"(invalid string size for field "speed": " 40")"},
      {"speed=40 ", R"(invalid string size for field "speed": "40 ")"},
      {"speed=", R"(invalid string size for field "speed": "")"},
      {"speed=+", R"(invalid string size for field "speed": "+")"},
      {"speed=-1", R"(invalid string size for field "speed": "-1")"},
      {"speed=65536", R"(invalid string size for field "speed": "65536")"},
      {"speed=99999999999999999999999",
       R"(invalid string size for field "speed": "99999999999999999999999")"},
      {"a=b=3", R"(invalid string size for field "a": "b=3")"},
      {"=x", R"(invalid string size for field "": "x")"},
      {"=", R"(invalid string size for field "": "")"},
      {"=40", "string field name is empty"},
      {"=0", "string field name is empty"},  // the empty name comes before the size value
      {"speed=0", R"(invalid string size for field "speed": 0)"},
      {"speed=256", R"(invalid string size for field "speed": 256)"},
      {"speed=+0256", R"(invalid string size for field "speed": 256)"},
      {"speed=65535", R"(invalid string size for field "speed": 65535)"},
      {"a\tb=0", "invalid string size for field \"a\tb\": 0"},  // names are inserted verbatim
  };
  for (const Rejected& c : rejected) {
    expect_detail("NVR 2\0N\0"s + c.entry + '\0', c.detail);
  }
}

// Decoding stops at the first bad entry, so the empty-named "=1" after it is never reported.
TEST(SchemaRecordTest, FirstBadEntryEndsTheDecoding) {
  expect_detail("LVR 5\0A\0B\0ok\0first=0\0=1\0"s, R"(invalid string size for field "first": 0)",
                TableKind::link);
}

// The encoder writes a numeric name containing '=' unchanged, and the decoder then reads it as a
// string field named "a" with size "b", which fails.
TEST(SchemaRecordTest, NumericNameWithEqualsIsWrittenUnchangedAndNotReadBack) {
  const auto payload = encode_schema_record(TableKind::node, TableSchema({numeric("a=b")}));
  EXPECT_EQ(payload, bytes("NVR 2\0N\0a=b\0"s));
  const auto decoded = decode_schema_record(payload, "NVR", TableKind::node);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().message(),
            R"(invalid NVR schema record: invalid string size for field "a": "b")");
}

}  // namespace
}  // namespace korvante
