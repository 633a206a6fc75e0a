#include "text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace korvante {
namespace {

using namespace std::string_view_literals;

// The Unicode White_Space set, member by member.
constexpr char32_t kWhiteSpace[] = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

TEST(WhiteSpaceTest, ExactlyTheUnicodeWhiteSpaceSet) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool member =
        std::find(std::begin(kWhiteSpace), std::end(kWhiteSpace), c) != std::end(kWhiteSpace);
    if (is_white_space(c) != member) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " misclassified";
    }
  }
}

TEST(Utf8Test, StrictValidity) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {""sv, true},
      {"plain ASCII with a NUL \0 inside"sv, true},
      {"\xC2\x80"sv, true},           // smallest two-byte form
      {"\xDF\xBF"sv, true},           // largest two-byte form
      {"\xC0\x80"sv, false},          // overlong NUL
      {"\xC1\xBF"sv, false},          // overlong
      {"\xE0\xA0\x80"sv, true},       // smallest three-byte form
      {"\xE0\x9F\xBF"sv, false},      // overlong
      {"\xED\x9F\xBF"sv, true},       // U+D7FF
      {"\xED\xA0\x80"sv, false},      // surrogate U+D800
      {"\xED\xBF\xBF"sv, false},      // surrogate U+DFFF
      {"\xEF\xBF\xBF"sv, true},       // U+FFFF
      {"\xF0\x90\x80\x80"sv, true},   // U+10000
      {"\xF0\x8F\xBF\xBF"sv, false},  // overlong
      {"\xF4\x8F\xBF\xBF"sv, true},   // U+10FFFF
      {"\xF4\x90\x80\x80"sv, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80"sv, false},  // lead byte never used
      {"\xFF"sv, false},
      {"\x80"sv, false},          // continuation without a lead
      {"a\xE2\x82"sv, false},     // truncated at the end
      {"\xF0\x9F\x98"sv, false},  // truncated four-byte form
      {"\xE2\x28\xA1"sv, false},  // second byte not a continuation
      {"\xE2\x82\x28"sv, false},  // third byte not a continuation
      {"\xC2\x41"sv, false},
      {"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80"sv, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // Exactly sized storage, so any read past the end is seen by the address checker.
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(is_valid_utf8(std::span<const std::uint8_t>(bytes)), c.valid);
  }
}

struct TrimCase {
  std::string_view text;
  std::string_view trailing_trimmed;
  std::string_view both_trimmed;
};

TEST(TrimTest, UnicodeWhiteSpaceAtTheEnds) {
  const TrimCase cases[] = {
      {""sv, ""sv, ""sv},
      {" \t\n"sv, ""sv, ""sv},
      {"a"sv, "a"sv, "a"sv},
      {" a b \r\n"sv, " a b"sv, "a b"sv},
      {"\xC2\xA0x\xE3\x80\x80\x0B"sv, "\xC2\xA0x"sv, "x"sv},      // NBSP, ideographic space
      {"\xE2\x80\xA9x\xC2\x85"sv, "\xE2\x80\xA9x"sv, "x"sv},      // U+2029, U+0085
      {"\xE1\x9A\x80x\xE2\x80\x8A"sv, "\xE1\x9A\x80x"sv, "x"sv},  // U+1680, U+200A
      {"x\xE2\x80\xAF\xE2\x81\x9F"sv, "x"sv, "x"sv},              // U+202F, U+205F
      // Not white space: zero width space, BOM, NUL.
      {"x\xE2\x80\x8B"sv, "x\xE2\x80\x8B"sv, "x\xE2\x80\x8B"sv},
      {"\xEF\xBB\xBFx"sv, "\xEF\xBB\xBFx"sv, "\xEF\xBB\xBFx"sv},
      {"x \0"sv, "x \0"sv, "x \0"sv},
      // Characters whose last byte equals the last byte of a white space character.
      {"x\xC4\xA0"sv, "x\xC4\xA0"sv, "x\xC4\xA0"sv},                          // U+0120 ends in A0
      {"\xC6\x85x\xC6\x85"sv, "\xC6\x85x\xC6\x85"sv, "\xC6\x85x\xC6\x85"sv},  // U+0185 ends in 85
      {"x\xE3\x81\x80"sv, "x\xE3\x81\x80"sv, "x\xE3\x81\x80"sv},              // U+3040 ends in 80
      {"\xF0\x9F\x98\x80 "sv, "\xF0\x9F\x98\x80"sv, "\xF0\x9F\x98\x80"sv},
  };
  for (const TrimCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trim_trailing_white_space(c.text), c.trailing_trimmed);
    EXPECT_EQ(trim_white_space(c.text), c.both_trimmed);
  }
}

TEST(TrimTest, TrailingNulsOnly) {
  EXPECT_EQ(trim_trailing_nuls("NET x\0\0\0"sv), "NET x"sv);
  EXPECT_EQ(trim_trailing_nuls("NET x \0"sv), "NET x "sv);
  EXPECT_EQ(trim_trailing_nuls("\0a\0"sv), "\0a"sv);
  EXPECT_EQ(trim_trailing_nuls("\0\0"sv), ""sv);
  EXPECT_EQ(trim_trailing_nuls(""sv), ""sv);
}

TEST(SplitTest, PiecesBetweenRunsOfWhiteSpace) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {""sv, {}},
      {" \t \xE3\x80\x80"sv, {}},
      {"one"sv, {"one"sv}},
      {"  a=1\t\tb=2 \n c "sv, {"a=1"sv, "b=2"sv, "c"sv}},
      {"a\xC2\xA0\x62\xE2\x80\xA8\xE2\x80\x83\x63"sv, {"a"sv, "b"sv, "c"sv}},
      // Non-white characters, NUL included, stay inside their piece.
      {"x\xE2\x80\x8By \xC4\xA0z\0"sv, {"x\xE2\x80\x8By"sv, "\xC4\xA0z\0"sv}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(split_white_space(c.text), c.pieces);
  }
}

TEST(TextRobustnessTest, InvalidUtf8IsNeverReadPastItsEnd) {
  // Bytes that are not UTF-8 count as text that is not white space; exactly sized storage lets
  // the address checker see any read beyond the last byte.
  struct Case {
    std::string_view text;
    std::string_view trimmed;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"\xE2"sv, "\xE2"sv, {"\xE2"sv}},
      {" \xF0\x9F"sv, "\xF0\x9F"sv, {"\xF0\x9F"sv}},
      {"\x80 "sv, "\x80"sv, {"\x80"sv}},
      {"a\xC2\xA0\xA0 "sv, "a\xC2\xA0\xA0"sv, {"a"sv, "\xA0"sv}},
      {"\xC2 b"sv, "\xC2 b"sv, {"\xC2"sv, "b"sv}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    const std::vector<char> storage(c.text.begin(), c.text.end());
    const std::string_view text(storage.data(), storage.size());
    EXPECT_EQ(trim_white_space(text), c.trimmed);
    EXPECT_EQ(split_white_space(text), c.pieces);
  }
}

TEST(QuotedNameTest, EscapesAndNonPrintableCharacters) {
  struct Case {
    std::string_view name;
    std::string_view quoted;
  };
  const Case cases[] = {
      {""sv, R"("")"sv},
      {"speed"sv, R"("speed")"sv},
      {"a b"sv, R"("a b")"sv},
      {"say \"hi\""sv, R"("say \"hi\"")"sv},
      {"C:\\dir"sv, R"("C:\\dir")"sv},
      {"\t\r\n\0"sv, R"("\t\r\n\0")"sv},
      {"\x01\x1F\x7F"sv, R"("\u{1}\u{1f}\u{7f}")"sv},
      {"\x0B\x0C"sv, R"("\u{b}\u{c}")"sv},
      {"\xC2\x80\xC2\x85\xC2\x9F"sv, R"("\u{80}\u{85}\u{9f}")"sv},
      {"\xC2\xA0\xC2\xAD"sv, R"("\u{a0}\u{ad}")"sv},
      {"\xE1\x9A\x80"sv, R"("\u{1680}")"sv},
      {"\xE2\x80\x80\xE2\x80\x8B\xE2\x80\x8F"sv, R"("\u{2000}\u{200b}\u{200f}")"sv},
      {"\xE2\x80\xA8\xE2\x80\xAF"sv, R"("\u{2028}\u{202f}")"sv},
      {"\xE2\x81\x9F\xE2\x81\xA4"sv, R"("\u{205f}\u{2064}")"sv},
      {"\xE3\x80\x80\xEF\xBB\xBF"sv, R"("\u{3000}\u{feff}")"sv},
      // Printable characters just outside those ranges, and other scripts, stay as they are.
      {"~\xC2\xA1\xC2\xAC\xC2\xAE"sv, "\"~\xC2\xA1\xC2\xAC\xC2\xAE\""sv},
      {"\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xB0"sv, "\"\xE2\x80\x90\xE2\x80\xA7\xE2\x80\xB0\""sv},
      {"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80"sv,
       "\"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\""sv},
      // A name that is not UTF-8 never has a byte read past its end.
      {"a\xFF"sv, R"("a\u{ff}")"sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.name)));
    const std::vector<char> storage(c.name.begin(), c.name.end());
    EXPECT_EQ(quoted_name(std::string_view(storage.data(), storage.size())), c.quoted);
  }
}

}  // namespace
}  // namespace korvante
