/*
 * Checks how prepare_header turns an optional banner, an optional run ID, a zone count and a
 * driving-side flag into HeaderSettings. It also checks that validate_schema passes its field
 * lists through and builds its header the same way. For the banner, trailing white space is
 * trimmed first and trailing NULs are dropped second, and the result must start with "NET". For
 * the run ID, trailing NULs are dropped and then one leading "ID=" is removed.
 */
#include "settings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace korvante {
namespace {

using namespace std::string_literals;

// When both texts are absent, the fixed default banner and run ID are used. The banner length of
// 26 is pinned so that a change to the default shows up here.
TEST(PrepareHeaderTest, DefaultsForAbsentTexts) {
  const auto settings = prepare_header(std::nullopt, std::nullopt, 0, false);
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  EXPECT_EQ(settings.value(), (HeaderSettings{"NET PGM=KORVANTE VER=0.2.1", "KORVANTE", 0, false}));
  EXPECT_EQ(settings->banner.size(), 26u);
}

TEST(PrepareHeaderTest, PassesZonesAndDrivingSideThrough) {
  // The largest uint32 zone count and a true flag come back unchanged. An empty run ID stays
  // empty, so only an absent run ID takes the default.
  const auto most = prepare_header("NET", "", std::numeric_limits<std::uint32_t>::max(), true);
  ASSERT_TRUE(most.ok());
  EXPECT_EQ(most.value(), (HeaderSettings{"NET", "", 4294967295u, true}));
}

TEST(PrepareHeaderTest, NormalisesTheBanner) {
  struct Case {
    std::string given;
    std::string banner;
  };
  // The white space trimmed here covers ASCII blanks and Unicode spaces and separators given as
  // UTF-8, such as U+0085, U+00A0 and U+3000. Each of the two trims runs once, so a blank left
  // behind by the NUL trim stays.
  const Case cases[] = {
      {"NET", "NET"},
      {"NETWORK 2", "NETWORK 2"},
      {"NET x \t\r\n\v\f", "NET x"},
      {"NET x\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "NET x"},
      {"NET x \0\0"s, "NET x "},     // only the NULs go: the blank they uncover stays
      {"NET x\0\0 \n"s, "NET x"},    // white space first, then the NULs
      {"NET x\0 \0"s, "NET x\0 "s},  // each removal runs once
      {"NET\0"s, "NET"},
      {"NET x\u200b", "NET x\u200b"},  // a zero-width space is not white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.given));
    const auto settings = prepare_header(c.given, std::nullopt, 0, false);
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    EXPECT_EQ(settings->banner, c.banner);
  }
}

TEST(PrepareHeaderTest, RefusesABannerWithoutNet) {
  // Every entry fails once trimmed: it is too short, its case or spacing differs, or something
  // precedes "NET" (a NUL, a tab, U+3000 or a byte order mark). The run ID and zones are valid, so
  // only the banner can cause the failure.
  const std::string banners[] = {"",        "NE",     " NET",           "net x", "Net",
                                 "\0NET"s,  "NE\0T"s, "NE \n",          "\tNET", "\u3000NET",
                                 "  \0\0"s, "NE T",   "\xef\xbb\xbfNET"};
  for (const std::string& banner : banners) {
    SCOPED_TRACE(testing::PrintToString(banner));
    const auto settings = prepare_header(banner, "R1", 3, true);
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.error().kind(), ErrorKind::invalid_banner);
    EXPECT_EQ(settings.error().message(), "invalid or missing banner record");
    EXPECT_FALSE(settings.error().offset().has_value());
  }
}

TEST(PrepareHeaderTest, NormalisesTheRunId) {
  struct Case {
    std::string given;
    std::string run_id;
  };
  // Only one "ID=" prefix is removed, and the match is case-sensitive, so "id=R7" and " ID=R7"
  // stay as given. Trailing NULs go before the prefix test, which is why "ID=\0\0" ends up empty.
  const Case cases[] = {
      {"R7", "R7"},
      {"ID=R7", "R7"},
      {"ID=", ""},
      {"ID=\0\0"s, ""},  // NULs go before the prefix test
      {"ID=ID=R7", "ID=R7"},
      {"ID=123", "123"},
      {"ID", "ID"},
      {"id=R7", "id=R7"},
      {" ID=R7", " ID=R7"},
      {" R7 \t", " R7 \t"},  // white space is never trimmed
      {"R7\0\0"s, "R7"},
      {"R\0"
       "7"s,
       "R\0"
       "7"s},  // only trailing NULs go
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.given));
    const auto settings = prepare_header(std::nullopt, c.given, 0, false);
    ASSERT_TRUE(settings.ok()) << settings.error().message();
    EXPECT_EQ(settings->run_id, c.run_id);
    // A run ID alone never changes the banner, which falls back to kDefaultBanner.
    EXPECT_EQ(settings->banner, kDefaultBanner);
  }
}

TEST(ValidateSchemaTest, ReturnsTheListsAsGiven) {
  const std::vector<FieldDef> node_fields = {{"x", FieldType::numeric, std::nullopt},
                                             {"x", FieldType::string, 12},
                                             {"N", FieldType::string, std::nullopt}};
  const std::vector<FieldDef> link_fields = {{"A", FieldType::numeric, std::nullopt}};
  // Both lists come back as given, including the repeated name "x". The header is built as
  // prepare_header would build it: the absent banner becomes the default and "ID=run" becomes
  // "run".
  const auto schema =
      validate_schema(node_fields, link_fields, std::nullopt, "ID=run", std::nullopt, true);
  ASSERT_TRUE(schema.ok()) << schema.error().message();
  EXPECT_EQ(schema->node_fields, node_fields);
  EXPECT_EQ(schema->link_fields, link_fields);
  EXPECT_EQ(schema->header, (HeaderSettings{std::string(kDefaultBanner), "run", 0, true}));
}

TEST(ValidateSchemaTest, RefusesABadBanner) {
  // A banner error from prepare_header reaches validate_schema's caller with its kind unchanged.
  const auto schema = validate_schema({}, {}, "XNET", std::nullopt, 5, false);
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error().kind(), ErrorKind::invalid_banner);
}

}  // namespace
}  // namespace korvante
