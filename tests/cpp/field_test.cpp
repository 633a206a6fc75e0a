/*
 * Tests how field definitions are checked and how schemas are built from them. make_field_def
 * turns a name, a raw type text and an optional size into either a FieldDef or the message of the
 * first rule broken. build_table_schema turns a list of FieldDefs into a TableSchema that keeps
 * their order and answers lookups by name and position. Each table of cases runs through one loop,
 * with SCOPED_TRACE naming the failing case. The schema tests check that repeated names and string
 * sizes outside 1..=255 are refused, each with its error kind, an exact message and no offset.
 */
#include "field.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvante {
namespace {

using namespace std::string_literals;

// The four messages make_field_def can return, checked in this order: type text, then size against
// type, then name. The cases below rely on that order, so an empty name only shows when the first
// two rules pass.
constexpr std::string_view kTypeMessage = "field_type must be 'numeric' or 'string'";
constexpr std::string_view kNumericSizeMessage = "numeric fields must not declare max_size";
constexpr std::string_view kStringSizeMessage = "string field max_size must be within 1..=255";
constexpr std::string_view kEmptyNameMessage = "field name must not be empty";

// A numeric field carries no max_size, so nullopt is the only well-formed size here.
FieldDef numeric(std::string name) {
  return {std::move(name), FieldType::numeric, std::nullopt};
}
// The size is a uint16_t, so out-of-range values such as 256 and 65535 can reach the range check
// rather than being cut off by the type.
FieldDef string_field(std::string name, std::uint16_t size) {
  return {std::move(name), FieldType::string, size};
}

// One input to make_field_def and the message expected back. type_text is raw text, not a
// FieldType, so case, blanks and unknown spellings can be tested.
struct RejectedField {
  std::string name;
  std::string_view type_text;
  std::optional<std::uint16_t> max_size;
  std::string_view message;
};

// Type text must match "numeric" or "string" exactly. For "numeric", presence of a size fails even
// when it is 0. For "string", a present size must lie in 1..=255. Only then is an empty name
// refused. Example: ("", "string", 0) gives the size message, not the name message.
TEST(MakeFieldDefTest, ReportsTheFirstFailingRuleInOrder) {
  const RejectedField cases[] = {
      {"x", "Numeric", std::nullopt, kTypeMessage},
      {"x", "STRING", 10, kTypeMessage},
      {"x", "numeric ", std::nullopt, kTypeMessage},
      {"x", " string", 10, kTypeMessage},
      {"x", "num", std::nullopt, kTypeMessage},
      {"x", "", std::nullopt, kTypeMessage},
      {"", "text", std::nullopt, kTypeMessage},  // the type wins over the name
      {"x", "numeric", 0, kNumericSizeMessage},  // presence decides, not the value
      {"x", "numeric", 20, kNumericSizeMessage},
      {"", "numeric", 5, kNumericSizeMessage},
      {"x", "string", 0, kStringSizeMessage},
      {"x", "string", 256, kStringSizeMessage},
      {"x", "string", 65535, kStringSizeMessage},
      {"", "string", 0, kStringSizeMessage},
      {"", "string", 10, kEmptyNameMessage},
      {"", "string", std::nullopt, kEmptyNameMessage},
      {"", "numeric", std::nullopt, kEmptyNameMessage},
  };
  for (const RejectedField& c : cases) {
    // An absent size prints as 9999 so the trace still shows a value. No case uses 9999 as a real
    // size.
    SCOPED_TRACE(testing::Message() << "name=\"" << c.name << "\" type=\"" << c.type_text
                                    << "\" max_size=" << c.max_size.value_or(9999));
    const auto result = make_field_def(c.name, c.type_text, c.max_size);
    // The result is a variant, and rejection is the string_view alternative.
    ASSERT_TRUE(std::holds_alternative<std::string_view>(result));
    EXPECT_EQ(std::get<std::string_view>(result), c.message);
  }
}

// Each case goes through field_type_name and back through make_field_def. The text form must
// therefore parse to the same type, and the FieldDef must come back equal, name bytes included.
TEST(MakeFieldDefTest, AcceptsValidFieldsUnchanged) {
  const FieldDef cases[] = {
      {"speed", FieldType::numeric, std::nullopt},
      {"label", FieldType::string, 1},
      {"label", FieldType::string, 255},
      {"label", FieldType::string, std::nullopt},  // unresolved: sized from the data later
      {" Ünïcode\tname ", FieldType::string, 7},   // names are kept byte for byte
  };
  for (const FieldDef& expected : cases) {
    const auto result =
        make_field_def(expected.name, field_type_name(expected.type), expected.max_size);
    ASSERT_TRUE(std::holds_alternative<FieldDef>(result)) << expected.name;
    EXPECT_EQ(std::get<FieldDef>(result), expected);
  }
}

// Node tables have one structural identifier, "N". Link tables have two, "A" and "B", in that
// order.
TEST(FieldTypeTest, TextFormsAndStructuralNames) {
  EXPECT_EQ(field_type_name(FieldType::numeric), "numeric");
  EXPECT_EQ(field_type_name(FieldType::string), "string");
  const auto node = structural_names(TableKind::node);
  const auto link = structural_names(TableKind::link);
  EXPECT_EQ(std::vector<std::string_view>(node.begin(), node.end()),
            std::vector<std::string_view>{"N"});
  EXPECT_EQ(std::vector<std::string_view>(link.begin(), link.end()),
            (std::vector<std::string_view>{"A", "B"}));
}

// The order given is kept and not sorted: "z", "a", "A" stay at positions 0, 1, 2. find returns a
// pointer to the entry, or nullptr when no name matches byte for byte.
TEST(BuildTableSchemaTest, KeepsTheOrderAndAnswersQueries) {
  auto built = build_table_schema({numeric("z"), string_field("a", 10), numeric("A")});
  ASSERT_TRUE(built.ok()) << built.error().message();
  const TableSchema& schema = *built;
  EXPECT_EQ(schema.field_count(), 3u);
  EXPECT_EQ(schema.field_names(), (std::vector<std::string>{"z", "a", "A"}));
  EXPECT_EQ(schema.entry(1), string_field("a", 10));
  EXPECT_EQ(schema.position_of("z"), 0u);
  EXPECT_EQ(schema.position_of("a"), 1u);
  EXPECT_EQ(schema.position_of("A"), 2u);
  ASSERT_NE(schema.find("A"), nullptr);
  EXPECT_EQ(*schema.find("A"), numeric("A"));
  EXPECT_EQ(schema.find("Z"), nullptr);  // byte-exact, case-sensitive
  EXPECT_EQ(schema.find("a "), nullptr);
  EXPECT_EQ(schema.find(""), nullptr);
}

// An empty list is valid. Lookups then simply find nothing.
TEST(BuildTableSchemaTest, EmptyListGivesAnEmptySchema) {
  auto built = build_table_schema({});
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(built->field_count(), 0u);
  EXPECT_TRUE(built->field_names().empty());
  EXPECT_EQ(built->find("x"), nullptr);
}

// The TableSchema constructor accepts repeats that build_table_schema refuses. find and
// position_of then answer with the earliest entry, here position 0.
TEST(TableSchemaTest, FindReturnsTheFirstOfRepeatedNames) {
  // Schemas decoded from a file or validated layouts may repeat a name.
  const TableSchema schema({numeric("x"), string_field("x", 5)});
  ASSERT_NE(schema.find("x"), nullptr);
  EXPECT_EQ(*schema.find("x"), numeric("x"));
  EXPECT_EQ(schema.position_of("x"), 0u);
}

// A repeat is reported with the repeated name quoted and no file offset, since the schema comes
// from no file.
TEST(BuildTableSchemaTest, RefusesARepeatedName) {
  auto built = build_table_schema({numeric("x"), string_field("y", 10), string_field("x", 5)});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().kind(), ErrorKind::duplicate_field_name);
  EXPECT_EQ(built.error().message(), "duplicate field name: \"x\"");
  EXPECT_FALSE(built.error().offset().has_value());
}

// Within one field, the repeat check runs before the size check. The second "a\tb" therefore
// reports the duplicate, and the tab is shown as it is, not escaped.
TEST(BuildTableSchemaTest, DuplicateNamePrintsVerbatimAndWinsOverTheSize) {
  // The second "a\tb" is both a repeat and badly sized: the repeat is checked first.
  auto built = build_table_schema({numeric("a\tb"), string_field("a\tb", 0)});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message(), "duplicate field name: \"a\tb\"");
}

// Fields are checked one by one in list order. The first "s" fails its size of 256 before the
// second "s" could count as a repeat.
TEST(BuildTableSchemaTest, SizeIsCheckedBeforeLaterRepeats) {
  auto built = build_table_schema({string_field("s", 256), numeric("s")});
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().kind(), ErrorKind::value_out_of_range);
}

TEST(BuildTableSchemaTest, OutOfRangeSizeNamesTheFieldInQuotedForm) {
  struct Case {
    std::string name;
    std::uint16_t size;
    std::string_view detail;
  };
  const Case cases[] = {
      {"label", 0, R"(string field "label" declares max_size 0, but valid values are 1..=255)"},
      {"label", 256, R"(string field "label" declares max_size 256, but valid values are 1..=255)"},
      {"x", 65535, R"(string field "x" declares max_size 65535, but valid values are 1..=255)"},
      {"q\"b\\t\tr\rn\nz\0e"s, 0,
       R"(string field "q\"b\\t\tr\rn\nz\0e" declares max_size 0, but valid values are 1..=255)"},
      {"\x01\x1f\x7f", 0,
       R"(string field "\u{1}\u{1f}\u{7f}" declares max_size 0, but valid values are 1..=255)"},
      // U+0085, U+00A0, U+00AD, U+200B, U+2028, U+3000, U+FEFF: invisible, hence escaped.
      {"\u0085\u00a0\u00ad\u200b\u2028\u3000\ufeff", 0,
       R"(string field "\u{85}\u{a0}\u{ad}\u{200b}\u{2028}\u{3000}\u{feff}" declares max_size 0, but valid values are 1..=255)"},
      // Printable text beyond ASCII stays as it is.
      {"Straße €", 300,
       "string field \"Straße €\" declares max_size 300, but valid values are 1..=255"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    auto built = build_table_schema({numeric("first"), string_field(c.name, c.size)});
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().kind(), ErrorKind::value_out_of_range);
    EXPECT_EQ(built.error().message(), "value out of range: " + std::string(c.detail));
    EXPECT_FALSE(built.error().offset().has_value());
  }
}

// Both ends of 1..=255 are accepted and stored unchanged.
TEST(BuildTableSchemaTest, AcceptsTheSizeBounds) {
  auto built = build_table_schema({string_field("a", 1), string_field("b", 255)});
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_EQ(built->entry(0).max_size, 1);
  EXPECT_EQ(built->entry(1).max_size, 255);
}

}  // namespace
}  // namespace korvante
