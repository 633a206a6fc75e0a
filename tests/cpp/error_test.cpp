/*
 * Tests the error module with fixed expectations. A constant table pins each ErrorKind's integer
 * value, name and category. A list of cases pins the exact message each NetworkError constructor
 * builds. Further tests cover the "at byte offset N: " prefix added by at() and set_offset(), the
 * hex_byte format, and from_errno's message built from the system's text. Each test builds its own
 * errors, and nothing is shared between tests except the constant table.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace korvante {
namespace {

// One expected row per kind: the enumerator, the string kind_name must return, and the category
// category_of must return.
struct KindRow {
  ErrorKind kind;
  std::string_view name;
  ErrorCategory category;
};

// The kinds in their fixed order: row i is kind i.
constexpr KindRow kKindTable[] = {
    {ErrorKind::io, "io", ErrorCategory::io},
    {ErrorKind::unexpected_eof, "unexpected_eof", ErrorCategory::parse},
    {ErrorKind::invalid_record_length, "invalid_record_length", ErrorCategory::parse},
    {ErrorKind::invalid_banner, "invalid_banner", ErrorCategory::parse},
    {ErrorKind::invalid_text_record, "invalid_text_record", ErrorCategory::parse},
    {ErrorKind::invalid_par, "invalid_par", ErrorCategory::parse},
    {ErrorKind::unexpected_record_tag, "unexpected_record_tag", ErrorCategory::parse},
    {ErrorKind::invalid_schema, "invalid_schema", ErrorCategory::parse},
    {ErrorKind::invalid_spdcap, "invalid_spdcap", ErrorCategory::parse},
    {ErrorKind::invalid_rle, "invalid_rle", ErrorCategory::parse},
    {ErrorKind::invalid_tag, "invalid_tag", ErrorCategory::parse},
    {ErrorKind::sub_record_overflow, "sub_record_overflow", ErrorCategory::parse},
    {ErrorKind::field_not_found, "field_not_found", ErrorCategory::validation},
    {ErrorKind::field_type_mismatch, "field_type_mismatch", ErrorCategory::validation},
    {ErrorKind::invalid_structural_id, "invalid_structural_id", ErrorCategory::validation},
    {ErrorKind::column_length_mismatch, "column_length_mismatch", ErrorCategory::validation},
    {ErrorKind::missing_structural_column, "missing_structural_column", ErrorCategory::validation},
    {ErrorKind::row_count_mismatch, "row_count_mismatch", ErrorCategory::parse},
    {ErrorKind::duplicate_field_name, "duplicate_field_name", ErrorCategory::validation},
    {ErrorKind::reserved_field_name, "reserved_field_name", ErrorCategory::validation},
    {ErrorKind::value_out_of_range, "value_out_of_range", ErrorCategory::validation},
};

// The length check makes a new enumerator fail until a row is added. The index check catches any
// reordering of the enum. The table shows that categories can't be inferred from position:
// row_count_mismatch (index 17) is a parse kind among validation kinds.
TEST(ErrorKindTest, IndexNameAndCategoryFollowTheKindTable) {
  ASSERT_EQ(std::size(kKindTable), kErrorKindCount);
  for (std::size_t i = 0; i < std::size(kKindTable); ++i) {
    const KindRow& row = kKindTable[i];
    // SCOPED_TRACE labels any failure with the kind's name, so the failing row can be identified
    // inside the loop.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(static_cast<std::size_t>(row.kind), i);
    EXPECT_EQ(kind_name(row.kind), row.name);
    EXPECT_EQ(category_of(row.kind), row.category);
  }
}

// Pairs an error that is already built with the kind and full message text it must report.
struct MessageCase {
  NetworkError error;
  ErrorKind kind;
  std::string message;
};

// One or more errors of every kind, built by the kind's constructor, with the exact message.
std::vector<MessageCase> message_cases() {
  using E = NetworkError;
  // The uint64 maximum checks that sizes print as the full unsigned decimal 18446744073709551615,
  // with no truncation or sign.
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  return {
      {E::io("disk unplugged"), ErrorKind::io, "I/O error: disk unplugged"},
      {E::unexpected_eof(), ErrorKind::unexpected_eof, "unexpected end of file"},
      {E::invalid_record_length("SPD", 2), ErrorKind::invalid_record_length,
       "invalid SPD record length: 2 bytes (minimum 4)"},
      {E::invalid_record_length("NOD", 0), ErrorKind::invalid_record_length,
       "invalid NOD record length: 0 bytes (minimum 4)"},
      {E::invalid_banner(), ErrorKind::invalid_banner, "invalid or missing banner record"},
      {E::invalid_text_record("ID", "payload is not valid UTF-8"), ErrorKind::invalid_text_record,
       "invalid ID record: payload is not valid UTF-8"},
      {E::invalid_par("missing Zones"), ErrorKind::invalid_par,
       "invalid parameter record (PAR): missing Zones"},
      {E::unexpected_record_tag("NOD", {0x41, 0x42, 0x00, 0x00}), ErrorKind::unexpected_record_tag,
       "unexpected record tag: expected NOD, got [0x41, 0x42, 0x00, 0x00]"},
      {E::unexpected_record_tag("END", {0xFF, 0x0A, 0x4E, 0x7F}), ErrorKind::unexpected_record_tag,
       "unexpected record tag: expected END, got [0xFF, 0x0A, 0x4E, 0x7F]"},
      {E::invalid_schema("LVR", "field count 3 does not match"), ErrorKind::invalid_schema,
       "invalid LVR schema record: field count 3 does not match"},
      {E::invalid_spdcap("bad header"), ErrorKind::invalid_spdcap,
       "invalid SPD/CAP table: bad header"},
      {E::invalid_rle("run too long"), ErrorKind::invalid_rle, "invalid RLE stream: run too long"},
      {E::invalid_tag(255), ErrorKind::invalid_tag, "invalid tag byte: 0xFF"},
      {E::invalid_tag(10), ErrorKind::invalid_tag, "invalid tag byte: 0x0A"},
      {E::sub_record_overflow(kMax64, 3), ErrorKind::sub_record_overflow,
       "sub-record overflow: declared 18446744073709551615 bytes, consumed 3"},
      {E::field_not_found("speed"), ErrorKind::field_not_found,
       "field \"speed\" not found in schema"},
      // Names print verbatim between the quotation marks, without escapes.
      {E::field_not_found("a\"b\\c\td"), ErrorKind::field_not_found,
       "field \"a\"b\\c\td\" not found in schema"},
      {E::field_type_mismatch("name", "numeric", "string"), ErrorKind::field_type_mismatch,
       "field \"name\" type mismatch: expected numeric, got string"},
      {E::invalid_structural_id("A", "value 0 is not positive"), ErrorKind::invalid_structural_id,
       "invalid structural ID in \"A\": value 0 is not positive"},
      {E::column_length_mismatch("lanes", 3, kMax64), ErrorKind::column_length_mismatch,
       "column \"lanes\" length mismatch: expected 3 rows, got 18446744073709551615"},
      {E::missing_structural_column("N"), ErrorKind::missing_structural_column,
       "missing required structural column: \"N\""},
      {E::row_count_mismatch("LNK", 410, 409), ErrorKind::row_count_mismatch,
       "LNK row count mismatch: expected 410, got 409"},
      {E::duplicate_field_name("x"), ErrorKind::duplicate_field_name,
       "duplicate field name: \"x\""},
      {E::reserved_field_name("B"), ErrorKind::reserved_field_name,
       "\"B\" is a reserved structural field name"},
      {E::value_out_of_range("lanes is NaN"), ErrorKind::value_out_of_range,
       "value out of range: lanes is NaN"},
  };
}

// Every freshly built error has no offset, so display_text must equal message. A copy then gets
// offset 0 and must gain the prefix, which shows that a missing offset and offset 0 are kept
// apart.
TEST(ErrorMessageTest, EveryKindFormatsItsTemplate) {
  for (const MessageCase& c : message_cases()) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_FALSE(c.error.offset().has_value());
    EXPECT_EQ(c.error.display_text(), c.message);
    // Offset 0 is a known offset like any other.
    NetworkError at_start = c.error;
    EXPECT_EQ(std::move(at_start).at(0).display_text(), "at byte offset 0: " + c.message);
  }
}

// at() on a temporary returns the error with its offset set, and set_offset later overwrites it.
// message() stays unprefixed; only display_text adds "at byte offset N: ".
TEST(ErrorMessageTest, DisplayTextPrefixesAKnownOffset) {
  NetworkError e = NetworkError::invalid_record_length("SPD", 2).at(1234);
  EXPECT_EQ(e.offset(), 1234u);
  EXPECT_EQ(e.message(), "invalid SPD record length: 2 bytes (minimum 4)");
  EXPECT_EQ(e.display_text(),
            "at byte offset 1234: invalid SPD record length: 2 bytes (minimum 4)");

  // Overwriting with the uint64 maximum checks that offsets also print in full unsigned decimal.
  e.set_offset(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(e.display_text(),
            "at byte offset 18446744073709551615: invalid SPD record length: 2 bytes (minimum 4)");
}

// Besides formatting the byte into its message, invalid_tag keeps the raw value readable through
// tag_byte().
TEST(ErrorMessageTest, InvalidTagKeepsItsByte) {
  EXPECT_EQ(NetworkError::invalid_tag(0x9C).tag_byte(), 0x9C);
}

// The spot checks fix the exact format, for example 10 becomes "0x0A" and not "0xa". The loop then
// compares all 256 values against printf's "%02X" output.
TEST(HexByteTest, TwoUpperCaseDigitsForEveryByte) {
  EXPECT_EQ(hex_byte(0), "0x00");
  EXPECT_EQ(hex_byte(10), "0x0A");
  EXPECT_EQ(hex_byte(78), "0x4E");
  EXPECT_EQ(hex_byte(255), "0xFF");
  for (int b = 0; b < 256; ++b) {
    // Eight bytes hold the four characters of "0xFF" plus the terminator, with room to spare.
    char expected[8];
    std::snprintf(expected, sizeof expected, "0x%02X", b);
    EXPECT_EQ(hex_byte(static_cast<std::uint8_t>(b)), expected);
  }
}

// from_errno builds an io-kind message from three parts: "I/O error: ", the system's text for the
// code, and " (os error N)" with the raw number.
TEST(FromErrnoTest, SystemTextThenTheOsErrorCode) {
  struct Case {
    int code;
    const char* message;
  };
  // The expected strings hard-code this platform's errno numbers and texts, for example ENOENT as
  // 2, so they hold only where those values match.
  const Case cases[] = {
      {ENOENT, "I/O error: No such file or directory (os error 2)"},
      {EACCES, "I/O error: Permission denied (os error 13)"},
      {EISDIR, "I/O error: Is a directory (os error 21)"},
      // A code the C library has no text for: its generic text, built in the caller's buffer.
      {9999, "I/O error: Unknown error 9999 (os error 9999)"},
  };
  // Besides the text, each result must have io kind and io category and carry no offset.
  for (const Case& c : cases) {
    const NetworkError e = NetworkError::from_errno(c.code);
    EXPECT_EQ(e.kind(), ErrorKind::io);
    EXPECT_EQ(e.category(), ErrorCategory::io);
    EXPECT_FALSE(e.offset().has_value());
    EXPECT_EQ(e.message(), c.message);
  }
}

}  // namespace
}  // namespace korvante
