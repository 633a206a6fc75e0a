/*
 * Checks the value codec and field decoding against byte-level expectations. It covers skipping
 * and decoding values by tag, decoding into numeric and string columns, and encoding strings.
 * skip_value, decode_numeric and decode_string each take a byte span and a start position and
 * return either the absolute position after the value or a NetworkError. decode_field_value adds a
 * check of the field's type and, for string fields, trimming, UTF-8 repair and a max_size check,
 * all before anything is appended to the column. Buffers are sized exactly to the data, so a
 * sanitizer build catches reads past the end.
 */
#include "value.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace korvante {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Comparing bit patterns instead of doubles tells -0.0 from 0.0 and lets a NaN match itself, which
// == on doubles would not.
std::uint64_t bits(double x) {
  return std::bit_cast<std::uint64_t>(x);
}

// Total encoded size of a tag as the format defines it, range by range; 0 for invalid tags.
std::size_t format_size(unsigned tag, std::uint8_t length_byte) {
  // Tags below 0x48 are complete in their one byte.
  if (tag < 0x48) return 1;
  if (tag < 0x80) {
    static constexpr std::size_t kSizes[] = {2, 3, 4, 1, 2, 3, 4};  // from 0x48 in steps of 8
    return kSizes[(tag - 0x48) / 8];
  }
  // 0x80 to 0x88 give 1 to 9 bytes; for example 0x88 is the tag plus eight bytes.
  if (tag <= 0x88) return 1 + (tag - 0x80);
  // For 0x90 to 0x9F only the low two bits set the size, so 0x93 and 0x97 both take 5 bytes.
  if (tag >= 0x90 && tag <= 0x9F) return 2 + (tag & 3);
  if (tag == 0xA4) return 5;
  // Short string tags carry the length themselves: 0xC3 is the tag plus 3 bytes, and 0xFE the tag
  // plus 62.
  if (tag >= 0xC0 && tag < 0xFF) return 1 + (tag - 0xC0);
  // The long string form has a length byte after the tag; with length_byte 3 the total is 5.
  if (tag == 0xFF) return 2 + length_byte;
  // Gaps such as 0x89 to 0x8F, 0xA0 to 0xA3 and 0xA5 to 0xBF end up here.
  return 0;
}

// Every tag, cut at every length: each operation accepts exactly the complete value, tells a
// cut value (unexpected_eof) from a wrong tag (invalid_tag), and reads nothing past the end of
// its range. The buffers are exactly as long as the range, so a sanitizer build catches any
// read beyond it.
TEST(ValueBoundsTest, EveryTagAtEveryLengthStaysInsideItsRange) {
  for (unsigned tag = 0; tag < 256; ++tag) {
    SCOPED_TRACE(testing::Message() << "tag " << tag);
    // Used only by 0xFF, which then needs 5 bytes in all and is also tried cut at 2, 3 and 4.
    const std::uint8_t length_byte = 3;
    const std::size_t size = format_size(tag, length_byte);
    // Any valid tag below 0xC0 is numeric; from 0xC0 up, a string.
    const bool is_number = size != 0 && tag < 0xC0;
    const bool is_string = size != 0 && tag >= 0xC0;
    // Invalid tags have size 0 and are tried once, with the tag byte alone.
    for (std::size_t n = 1; n <= std::max<std::size_t>(size, 1); ++n) {
      SCOPED_TRACE(testing::Message() << "length " << n);
      // The filler 0x01 is a valid payload byte for every form, so only the length decides the
      // outcome.
      Bytes buffer(n, 0x01);
      buffer[0] = static_cast<std::uint8_t>(tag);
      // The length byte goes in only when the buffer has room past the tag; at n equal to 1 the
      // long form is cut before its length.
      if (tag == 0xFF && n > 1) buffer[1] = length_byte;
      const std::span<const std::uint8_t> range(buffer);
      const bool complete = n == size;

      const auto skipped = skip_value(range, 0);
      const auto number = decode_numeric(range, 0);
      const auto string = decode_string(range, 0);
      if (size == 0) {
        // An invalid tag gives the same error kind and tag byte from all three operations,
        // whatever the length.
        for (const NetworkError* e : {&skipped.error(), &number.error(), &string.error()}) {
          EXPECT_EQ(e->kind(), ErrorKind::invalid_tag);
          EXPECT_EQ(e->tag_byte(), tag);
        }
        continue;
      }
      // ASSERT stops this length if the outcome is wrong, because reading value() or error()
      // afterwards would not be valid.
      ASSERT_EQ(skipped.ok(), complete);
      if (complete) {
        // Starting at 0, the position after the value equals its total size.
        EXPECT_EQ(skipped.value(), size);
      } else {
        EXPECT_EQ(skipped.error().kind(), ErrorKind::unexpected_eof);
      }

      ASSERT_EQ(number.ok(), complete && is_number);
      if (number.ok()) {
        EXPECT_EQ(number->next, size);
      } else {
        // A string tag is refused before its length is looked at.
        EXPECT_EQ(number.error().kind(),
                  is_number ? ErrorKind::unexpected_eof : ErrorKind::invalid_tag);
      }
      ASSERT_EQ(string.ok(), complete && is_string);
      if (string.ok()) {
        EXPECT_EQ(string->next, size);
      } else {
        EXPECT_EQ(string.error().kind(),
                  is_string ? ErrorKind::unexpected_eof : ErrorKind::invalid_tag);
      }
    }
  }
}

TEST(ValueBoundsTest, StartAtTheEndIsEndOfData) {
  const Bytes bytes{0x01, 0x02};
  // Position 2 equals the size, so no tag byte is left to read.
  EXPECT_EQ(decode_numeric(bytes, 2).error().kind(), ErrorKind::unexpected_eof);
  EXPECT_EQ(decode_string(bytes, 2).error().kind(), ErrorKind::unexpected_eof);
  EXPECT_EQ(skip_value(bytes, 2).error().kind(), ErrorKind::unexpected_eof);
  // A subrange ends where it says, whatever lies behind it in memory.
  const Bytes longer{0x01, 0x48, 0x05};
  // The span covers only 0x01 and 0x48; 0x48 needs a second byte, and the 0x05 beyond the span
  // must not be used.
  const std::span<const std::uint8_t> cut(longer.data(), 2);
  EXPECT_EQ(decode_numeric(cut, 1).error().kind(), ErrorKind::unexpected_eof);
  EXPECT_EQ(skip_value(cut, 1).error().kind(), ErrorKind::unexpected_eof);
}

TEST(ValueErrorTest, InvalidTagNamesTheByteAndCarriesNoOffset) {
  const Bytes bytes{0x89};
  const auto result = skip_value(bytes, 0);
  // The tag byte is written in uppercase hexadecimal.
  EXPECT_EQ(result.error().display_text(), "invalid tag byte: 0x89");
  // An end-of-data error from decode_string also carries no offset.
  EXPECT_FALSE(decode_numeric(bytes, 0).error().offset().has_value());
  EXPECT_FALSE(decode_string(Bytes{}, 0).error().offset().has_value());
}

TEST(DecodeNumericTest, DecodesEveryForm) {
  const struct {
    Bytes bytes;
    double value;
  } cases[] = {
      {{0x00}, 0.0},
      {{0x47}, 71},
      {{0x48, 0x64}, 100},
      {{0x48, 0x05}, 5},  // a longer form than needed is still valid
      {{0x51, 0x70, 0x11}, 70000},
      {{0x58, 0x00, 0x00, 0x08}, 524288},
      {{0x5F, 0xFF, 0xFF, 0xFF}, 134217727},
      {{0x60}, -0.0},
      {{0x68, 0x00}, -0.0},
      {{0x70, 0x00, 0x00}, -0.0},
      {{0x78, 0x00, 0x00, 0x00}, -0.0},
      {{0x67}, -7},
      {{0x69, 0x2C}, -300},
      {{0x7F, 0xFF, 0xFF, 0xFF}, -134217727},
      {{0x80}, 0.0},
      {{0x81, 0xC0}, -2.0},
      {{0x82, 0x04, 0xC0}, -2.5},
      {{0x82, 0xF0, 0x7F}, std::numeric_limits<double>::infinity()},
      {{0x88, 0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0xBF}, -0.1},
      {{0x90, 0x00}, 0.0},
      {{0x91, 0xD2, 0x04}, 123.4},
      {{0x93, 0xFF, 0xFF, 0xFF, 0xFF}, 429496729.5},
      {{0x97, 0x01, 0x00, 0x00, 0x80}, 21474836.49},
      {{0x99, 0x39, 0x30}, 12.345},
      {{0x9C, 0x01}, 0.0001},
      {{0xA4, 0x00, 0x00, 0xC0, 0xBF}, -1.5},
      {{0xA4, 0x00, 0x00, 0xC0, 0x7F}, std::numeric_limits<double>::quiet_NaN()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value);
    // Decoded in the middle of a range: the position after the value is absolute.
    Bytes range{0xEE};
    range.insert(range.end(), c.bytes.begin(), c.bytes.end());
    range.push_back(0xEE);
    const auto decoded = decode_numeric(range, 1);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(bits(decoded->value), bits(c.value));
    // next counts from the start of the whole range, so it is one more than the encoded size.
    EXPECT_EQ(decoded->next, 1 + c.bytes.size());
  }
}

TEST(DecodeStringTest, ReturnsTheStoredBytes) {
  const Bytes short_form{0xC3, 0x41, 0x42, 0x20};
  // Decoding returns the bytes as stored, with the trailing blank kept.
  EXPECT_EQ(decode_string(short_form, 0)->bytes, "AB ");
  const Bytes long_form{0xFF, 0x03, 0x61, 0x62, 0x63};
  EXPECT_EQ(decode_string(long_form, 0)->bytes, "abc");
  // Long form: tag, length byte and three bytes end at position 5.
  EXPECT_EQ(decode_string(long_form, 0)->next, 5u);
  const Bytes empty_long_form{0xFF, 0x00};
  EXPECT_EQ(decode_string(empty_long_form, 0)->bytes, "");
  EXPECT_EQ(decode_string(empty_long_form, 0)->next, 2u);
  // The long form with no length byte is cut, not an invalid tag, for both decoding and skipping.
  EXPECT_EQ(decode_string(Bytes{0xFF}, 0).error().kind(), ErrorKind::unexpected_eof);
  EXPECT_EQ(skip_value(Bytes{0xFF}, 0).error().kind(), ErrorKind::unexpected_eof);
}

TEST(SkipValueTest, StepsOverAValueBySize) {
  const Bytes scaled{0x93, 0x01, 0x02, 0x03, 0x04, 0x07};
  // 0x93 takes 5 bytes, so the trailing 0x07 is left for the next read.
  EXPECT_EQ(skip_value(scaled, 0).value(), 5u);
  const Bytes long_string{0x00, 0xFF, 0x02, 0xE9, 0xE9};  // not examined, so not repaired
  // From position 1, the long form with length 2 spans 4 bytes and ends at 5.
  EXPECT_EQ(skip_value(long_string, 1).value(), 5u);
}

FieldDef numeric_field(std::string name) {
  // Numeric fields take an empty max_size.
  return {std::move(name), FieldType::numeric, {}};
}
FieldDef string_field(std::string name, std::uint16_t max_size) {
  return {std::move(name), FieldType::string, max_size};
}

TEST(NumericFieldTest, AppendsTheValue) {
  NumericColumn column;
  const Bytes bytes{0x90, 0x7D, 0x60};
  // The first value, 0x90 0x7D, takes two bytes, so the second read starts at 2 and ends at 3.
  auto next = decode_field_value(numeric_field("x"), bytes, 0, column);
  ASSERT_TRUE(next.ok());
  next = decode_field_value(numeric_field("x"), bytes, *next, column);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value(), 3u);
  ASSERT_EQ(column.values.size(), 2u);
  EXPECT_EQ(column.values[0], 12.5);
  // signbit is the only check that tells the stored -0.0 from 0.0.
  EXPECT_TRUE(std::signbit(column.values[1]));
}

TEST(NumericFieldTest, FailuresLeaveTheColumnAsItWas) {
  const struct {
    Bytes bytes;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      // A string tag is a type mismatch even when the string would run past the end.
      {{0xC5, 0x41},
       ErrorKind::field_type_mismatch,
       "field \"x\" type mismatch: expected numeric, got string"},
      {{0xFF},
       ErrorKind::field_type_mismatch,
       "field \"x\" type mismatch: expected numeric, got string"},
      {{0x89}, ErrorKind::invalid_tag, "invalid tag byte: 0x89"},
      {{0xBF}, ErrorKind::invalid_tag, "invalid tag byte: 0xBF"},
      {{0x88, 0x00}, ErrorKind::unexpected_eof, "unexpected end of file"},
      {{}, ErrorKind::unexpected_eof, "unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    NumericColumn column;
    // The existing 1.0 shows that a failed decode appends nothing and removes nothing.
    column.values.push_back(1.0);
    const auto next = decode_field_value(numeric_field("x"), c.bytes, 0, column);
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().kind(), c.kind);
    EXPECT_EQ(next.error().display_text(), c.message);
    EXPECT_EQ(column.values, ColumnValues<double>{1.0});
  }
}

// Decodes one stored byte string as the value of a string field with the given max_size.
Result<std::size_t> decode_stored(std::string_view stored, std::uint16_t max_size,
                                  StringColumn& column) {
  // The short form holds at most 62 bytes, because 63 would give tag 0xFF, the long form; no
  // caller here passes more than 62.
  Bytes bytes{static_cast<std::uint8_t>(0xC0 + stored.size())};
  bytes.insert(bytes.end(), stored.begin(), stored.end());
  return decode_field_value(string_field("s", max_size), bytes, 0, column);
}

TEST(StringFieldTest, TrimsTrailingBlanksAndNulsOnly) {
  const struct {
    std::string_view stored;
    std::string_view value;
  } cases[] = {
      {std::string_view("AB  \0\0", 6), "AB"},
      {std::string_view("A \0 \0", 5), "A"},
      {"    ", ""},
      {std::string_view("\0", 1), ""},
      {" A", " A"},
      {std::string_view("\0A\0", 3), std::string_view("\0A", 2)},
      {"A\tB\t", "A\tB\t"},
      {"", ""},
  };
  for (const auto& c : cases) {
    StringColumn column;
    const auto next = decode_stored(c.stored, 255, column);
    ASSERT_TRUE(next.ok());
    // The position is past the stored value, not the trimmed one.
    EXPECT_EQ(next.value(), 1 + c.stored.size());
    ASSERT_EQ(column.size(), 1u);
    EXPECT_EQ(column.at(0), c.value);
  }
}

// Expected outputs are those of Python's bytes.decode("utf-8", "replace"): each maximal
// ill-formed subsequence becomes one U+FFFD.
TEST(StringFieldTest, RepairsIllFormedUtf8LikePython) {
  const struct {
    std::string_view stored;
    std::string_view value;
  } cases[] = {
      {"\xE9", "\xEF\xBF\xBD"},
      {"\x41\x80\x42", "\x41\xEF\xBF\xBD\x42"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC1\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE0\xA0\xC0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF5\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xE2\x82\x41", "\xEF\xBF\xBD\x41"},
      {"\xF8\x88\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC\xEF\xBF\xBD"},
      {"\xF1\x80\x80\xC2\xA9", "\xEF\xBF\xBD\xC2\xA9"},
      {"\x61\xE0\xA0", "\x61\xEF\xBF\xBD"},
      // Trimming comes first: the blank does not hide the cut sequence.
      {"\xC2\x20", "\xEF\xBF\xBD"},
      // Valid text, up to the edges of each range, passes unchanged.
      {"\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    StringColumn column;
    ASSERT_TRUE(decode_stored(c.stored, 255, column).ok());
    EXPECT_EQ(column.at(0), c.value);
  }
  // The worst case: 62 stray bytes, each tripled.
  StringColumn column;
  // 62 stray bytes become 186, past the stored size but within max_size 255.
  ASSERT_TRUE(decode_stored(std::string(62, '\x80'), 255, column).ok());
  std::string expected;
  for (int i = 0; i < 62; ++i) expected += "\xEF\xBF\xBD";
  EXPECT_EQ(column.at(0), expected);
}

TEST(StringFieldTest, MaxSizeIsCheckedAfterTrimAndRepair) {
  StringColumn column;
  // "AB " trims to 2 bytes, which max_size 2 allows.
  EXPECT_TRUE(decode_stored("AB ", 2, column).ok());
  // The single stray byte is repaired to 3 bytes, exactly max_size 3.
  EXPECT_TRUE(decode_stored("\xE9", 3, column).ok());
  const struct {
    std::string_view stored;
    std::string message;
  } failures[] = {
      {"ABC", "value out of range: field \"s\" contains 3 bytes, which exceeds max_size 2"},
      {"\xE9", "value out of range: field \"s\" contains 3 bytes, which exceeds max_size 2"},
  };
  for (const auto& f : failures) {
    const auto next = decode_stored(f.stored, 2, column);
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().kind(), ErrorKind::value_out_of_range);
    EXPECT_EQ(next.error().display_text(), f.message);
  }
  // The two failures appended nothing after the two earlier values.
  ASSERT_EQ(column.size(), 2u);
  EXPECT_EQ(column.at(0), "AB");
  EXPECT_EQ(column.at(1), "\xEF\xBF\xBD");
}

TEST(StringFieldTest, WrongTagsFail) {
  const struct {
    Bytes bytes;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {{0x07},
       ErrorKind::field_type_mismatch,
       "field \"s\" type mismatch: expected string, got numeric"},
      {{0x88, 0x00},
       ErrorKind::field_type_mismatch,
       "field \"s\" type mismatch: expected string, got numeric"},
      {{0xA4},
       ErrorKind::field_type_mismatch,
       "field \"s\" type mismatch: expected string, got numeric"},
      {{0x8A}, ErrorKind::invalid_tag, "invalid tag byte: 0x8A"},
      {{0xA0}, ErrorKind::invalid_tag, "invalid tag byte: 0xA0"},
      {{0xBF}, ErrorKind::invalid_tag, "invalid tag byte: 0xBF"},
      {{0xC3, 0x41}, ErrorKind::unexpected_eof, "unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    StringColumn column;
    const auto next = decode_field_value(string_field("s", 10), c.bytes, 0, column);
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().kind(), c.kind);
    EXPECT_EQ(next.error().display_text(), c.message);
    // No failure appends a row.
    EXPECT_EQ(column.size(), 0u);
  }
}

TEST(EncodeStringTest, PicksTheFormByLength) {
  const struct {
    std::size_t length;
    Bytes head;
  } cases[] = {
      {0, {0xC0}}, {1, {0xC1}}, {62, {0xFE}}, {63, {0xFF, 0x3F}}, {255, {0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    const std::string value(c.length, 'x');
    // The leading 0x01 shows that encoding appends after what out already holds.
    Bytes out{0x01};
    ASSERT_TRUE(encode_string(value, out).ok());
    Bytes expected{0x01};
    expected.insert(expected.end(), c.head.begin(), c.head.end());
    expected.insert(expected.end(), value.begin(), value.end());
    EXPECT_EQ(out, expected);
  }
}

TEST(EncodeStringTest, EveryLengthReadsBackAsStored) {
  for (std::size_t length = 0; length <= 255; ++length) {
    std::string value;
    // The char arithmetic wraps, so many lengths contain bytes that are not UTF-8; decode_string
    // returns them unchanged.
    for (std::size_t i = 0; i < length; ++i) value += static_cast<char>(i * 7 + length);
    Bytes out;
    ASSERT_TRUE(encode_string(value, out).ok());
    const auto decoded = decode_string(out, 0);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->bytes, value);
    // The whole output is read, so nothing extra was written.
    EXPECT_EQ(decoded->next, out.size());
  }
}

TEST(EncodeStringTest, RefusesMoreThan255BytesAndAppendsNothing) {
  Bytes out{0x01};
  const Status status = encode_string(std::string(256, 'x'), out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::value_out_of_range);
  EXPECT_EQ(status.error().display_text(),
            "value out of range: string length 256 exceeds maximum of 255 bytes");
  // The refused string leaves out exactly as it was.
  EXPECT_EQ(out, Bytes{0x01});
}

}  // namespace
}  // namespace korvante
