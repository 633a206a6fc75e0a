/*
 * Tests reading and writing the three header records of a network file. The banner (NET) and run
 * id (ID) records are cleaned by normalise_banner and normalise_run_id, and all three payloads are
 * parsed by their own functions. parse_par_record takes the banner and run id already read and
 * ends in make_header, so banner refusal and run id cleaning happen there too.
 * format_header_records writes the three payloads back, and one test parses them again. Failures
 * are checked through expect_error with kind, no offset and exact message. PrintTo sits in
 * korvante, outside the anonymous namespace, so that gtest's argument-dependent lookup finds it
 * for NetworkHeader.
 */
#include "header.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.hpp"

namespace korvante {
namespace {

using namespace std::string_view_literals;
using testing::expect_error;
using testing::to_bytes;
using Bytes = std::vector<std::uint8_t>;

}  // namespace

// Readable failure output for header comparisons.
void PrintTo(const NetworkHeader& h, std::ostream* os) {
  *os << ::testing::PrintToString(h.banner) << ", " << ::testing::PrintToString(h.run_id)
      << ", zones " << h.zones << ", nodes " << h.nodes << ", links " << h.links << ", node_recs "
      << h.node_recs << ", left_drive " << h.left_drive;
}

namespace {

// First trailing Unicode white space is removed, then trailing NULs, each once. The rest must
// begin with "NET" in exactly that case, with nothing before it. Example: "NET x\0 \t" loses "
// \t", then "\0", giving "NET x". But "NET x \0\0" only loses the NULs, keeping the blank they
// covered.
TEST(BannerTest, NormalisedOrRefused) {
  struct Case {
    std::string_view banner;
    // nullopt marks a banner that must be refused with invalid_banner.
    std::optional<std::string_view> normalised;  // absent: invalid_banner
  };
  const Case cases[] = {
      {"NET"sv, "NET"sv},
      {"NET x\n   "sv, "NET x"sv},
      {"NETWORK 2"sv, "NETWORK 2"sv},
      {"NET x\0\0"sv, "NET x"sv},
      // White space goes first, then NULs; white space uncovered by the NULs stays.
      {"NET x \0\0"sv, "NET x "sv},
      {"NET x\0 \t"sv, "NET x"sv},
      {"NET\n\0 "sv, "NET\n"sv},
      {"NET\0\0\0"sv, "NET"sv},
      {"NET\xE3\x80\x80\xC2\xA0\xE2\x80\xA9"sv, "NET"sv},
      {"NET x\xE2\x80\x8B"sv, "NET x\xE2\x80\x8B"sv},  // zero width space is not white space
      {"NET \0x"sv, "NET \0x"sv},                      // NULs inside stay
      {""sv, std::nullopt},
      {"NE"sv, std::nullopt},
      {"NE\n\0"sv, std::nullopt},
      {"   "sv, std::nullopt},
      {"net x"sv, std::nullopt},
      {" NET"sv, std::nullopt},
      {"\0NET"sv, std::nullopt},
      {"NE\0T"sv, std::nullopt},
      {"ID=NET"sv, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.banner)));
    auto banner = normalise_banner(c.banner);
    if (c.normalised) {
      ASSERT_TRUE(banner.ok()) << banner.error().display_text();
      EXPECT_EQ(*banner, *c.normalised);
    } else {
      expect_error(banner, ErrorKind::invalid_banner, std::nullopt,
                   "invalid or missing banner record");
    }
  }
}

// Trailing NULs go first, then a single leading "ID=" is dropped if present. The prefix is
// case-sensitive and only removed when it begins the text. White space is kept. Example: "ID=\0R"
// has no trailing NUL, so only the prefix goes, leaving "\0R".
TEST(RunIdTest, TrailingNulsAndOnePrefixDropped) {
  struct Case {
    std::string_view run_id;
    std::string_view normalised;
  };
  const Case cases[] = {
      {""sv, ""sv},
      {"R7"sv, "R7"sv},
      {"ID=R7"sv, "R7"sv},
      {"ID="sv, ""sv},
      {"ID"sv, "ID"sv},
      {"ID=ID=R7"sv, "ID=R7"sv},
      {"ID=R7\0\0"sv, "R7"sv},
      {"ID=\0"sv, ""sv},
      {"ID\0"sv, "ID"sv},
      {"ID=\0R"sv, "\0R"sv},
      {"R7 \t\n"sv, "R7 \t\n"sv},  // white space is kept
      {" ID=R7"sv, " ID=R7"sv},
      {"id=R7"sv, "id=R7"sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.run_id)));
    EXPECT_EQ(normalise_run_id(c.run_id), c.normalised);
  }
}

// make_header cleans the banner ("NET plan \n" to "NET plan") and the run id ("ID=base\0" to
// "base"). The counts and the flag go through unchanged, including 4294967295. A banner that fails
// normalise_banner makes the whole header fail.
TEST(MakeHeaderTest, NormalisesTextsAndKeepsNumbers) {
  auto header = make_header("NET plan \n"sv, "ID=base\0"sv, 12, 250, 4294967295u, 0, true);
  ASSERT_TRUE(header.ok());
  const NetworkHeader expected{"NET plan", "base", 12, 250, 4294967295u, 0, true};
  EXPECT_EQ(*header, expected);

  expect_error(make_header("NE", "R", 1, 2, 3, 4, false), ErrorKind::invalid_banner, std::nullopt,
               "invalid or missing banner record");
}

// Bytes after the NUL are not checked, such as the \xFF here. Invalid UTF-8 before the NUL gives
// invalid_text_record rather than a banner error.
TEST(NetRecordTest, BannerFromThePayload) {
  auto banner = parse_banner_record(to_bytes("NET x\n  \t\0\xFF"sv));
  ASSERT_TRUE(banner.ok());
  EXPECT_EQ(*banner, "NET x");

  for (const std::string_view payload : {""sv, "\0"sv, "NE\0"sv, "NE"sv, "\n\0NET"sv}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(payload)));
    expect_error(parse_banner_record(to_bytes(payload)), ErrorKind::invalid_banner, std::nullopt,
                 "invalid or missing banner record");
  }
  expect_error(parse_banner_record(to_bytes("NET \xC3\x28\0"sv)), ErrorKind::invalid_text_record,
               std::nullopt, "invalid NET record: payload is not valid UTF-8");
}

// An empty payload yields an empty run id rather than an error. Trailing blanks before the NUL
// survive, as in "a b ".
TEST(IdRecordTest, RunIdFromThePayload) {
  struct Case {
    std::string_view payload;
    std::string_view run_id;
  };
  const Case cases[] = {
      {"ID=R7\0"sv, "R7"sv},
      {"R7\0"sv, "R7"sv},
      {"ID=\0"sv, ""sv},
      {"ID\0"sv, "ID"sv},
      {"ID=ID=R7\0"sv, "ID=R7"sv},
      {""sv, ""sv},
      {"ID=a b \0\xFF"sv, "a b "sv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.payload)));
    auto run_id = parse_id_record(to_bytes(c.payload));
    ASSERT_TRUE(run_id.ok());
    EXPECT_EQ(*run_id, c.run_id);
  }
  expect_error(parse_id_record(to_bytes("ID=\xF8\0"sv)), ErrorKind::invalid_text_record,
               std::nullopt, "invalid ID record: payload is not valid UTF-8");
}

// One PAR text with either the five values expected, or the detail that should follow the
// invalid_par prefix.
struct ParCase {
  std::string_view text;
  // On success: zones, nodes, links, node_recs, left_drive; else the invalid_par detail.
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, bool>>
      values;
  std::string_view detail;
};

// Builds a case expected to parse, with an empty detail.
ParCase ok(std::string_view text, std::uint32_t zones, std::uint32_t nodes, std::uint32_t links,
           std::uint32_t node_recs, bool left_drive) {
  return {text, std::tuple{zones, nodes, links, node_recs, left_drive}, {}};
}

// Builds a case expected to fail with the given detail.
ParCase bad(std::string_view text, std::string_view detail) {
  return {text, std::nullopt, detail};
}

// The text must begin with exactly "PAR" and one space. Tokens are split on any Unicode white
// space, and each token is split at its first "=". Known keys are case-sensitive. Their values are
// decimal, with at most one leading "+" and any leading zeros, and must fit in 32 bits. The last
// occurrence of a key wins. Values are checked as met, so an invalid one is reported before any
// missing key. Missing keys are reported in the order Zones, Nodes, Links, NodeRecs.
TEST(ParRecordTest, CountsAndDrivingSide) {
  const ParCase cases[] = {
      ok("PAR Zones=1 Nodes=2 Links=3 NodeRecs=4", 1, 2, 3, 4, false),
      ok("PAR NodeRecs=4 Links=3 Nodes=2 Zones=1 LeftDrive=1", 1, 2, 3, 4, true),
      ok("PAR  Zones=+7\tNodes=007 Links=0 NodeRecs=0 Foo=bar junk", 7, 7, 0, 0, false),
      ok("PAR Zones=4294967295 Nodes=0000000000004294967295 Links=+0 NodeRecs=1", 4294967295u,
         4294967295u, 0, 1, false),
      // Any Unicode white space separates tokens; white space at either end makes none.
      ok("PAR \xE3\x80\x80Zones=1\xC2\xA0Nodes=2\xE2\x80\xA8Links=3\xC2\x85NodeRecs=4 \r\n", 1, 2,
         3, 4, false),
      // The last occurrence of a key wins.
      ok("PAR Zones=1 Zones=5 Nodes=2 Links=3 NodeRecs=4 Nodes=9", 5, 9, 3, 4, false),
      ok("PAR Zones=1 Nodes=2 Links=3 NodeRecs=4 LeftDrive=1 LeftDrive=0", 1, 2, 3, 4, false),
      ok("PAR Zones=1 Nodes=2 Links=3 NodeRecs=4 LeftDrive=0 LeftDrive=1", 1, 2, 3, 4, true),
      // Only exactly "1" drives on the left; LeftDrive never fails.
      ok("PAR Zones=1 Nodes=2 Links=3 NodeRecs=4 LeftDrive=true", 1, 2, 3, 4, false),
      ok("PAR Zones=1 Nodes=2 Links=3 NodeRecs=4 LeftDrive=01", 1, 2, 3, 4, false),
      ok("PAR Zones=1 Nodes=2 Links=3 NodeRecs=4 LeftDrive=", 1, 2, 3, 4, false),
      ok("PAR Zones=1 Nodes=2 Links=3 NodeRecs=4 LeftDrive", 1, 2, 3, 4, false),
      ok("PAR Zones=1 Nodes=2 Links=3 NodeRecs=4 leftdrive=1 =1", 1, 2, 3, 4, false),
      // Tokens without "=" and unknown keys are skipped, whatever their text.
      ok("PAR Zones=1 Nodes=2 Links=3 NodeRecs=4 Zones Links: x=-1 zones=bad", 1, 2, 3, 4, false),

      bad("PAR Zones=1 Nodes=2 Links=3", "missing NodeRecs"),
      bad("PAR Nodes=2", "missing Zones"),
      bad("PAR Zones=1 Links=3", "missing Nodes"),
      bad("PAR Zones=1 Nodes=2 NodeRecs=4", "missing Links"),
      bad("PAR ", "missing Zones"),
      bad("PAR zones=1 nodes=2 links=3 noderecs=4", "missing Zones"),
      bad("PAR Zones=-0 Nodes=2 Links=3 NodeRecs=4", "invalid Zones value: -0"),
      bad("PAR Zones=4294967296 Nodes=2 Links=3 NodeRecs=4", "invalid Zones value: 4294967296"),
      bad("PAR Zones=99999999999999999999999", "invalid Zones value: 99999999999999999999999"),
      bad("PAR Zones= Nodes=2 Links=3 NodeRecs=4", "invalid Zones value: "),
      bad("PAR Nodes=+", "invalid Nodes value: +"),
      bad("PAR Nodes=++1", "invalid Nodes value: ++1"),
      bad("PAR Links=1=2", "invalid Links value: 1=2"),
      bad("PAR Links=0x10", "invalid Links value: 0x10"),
      bad("PAR Links=1.0", "invalid Links value: 1.0"),
      bad("PAR NodeRecs=\xEF\xBC\x91", "invalid NodeRecs value: \xEF\xBC\x91"),  // fullwidth 1
      // The first invalid value in token order is reported, before any missing key.
      bad("PAR Links=x Zones=y", "invalid Links value: x"),
      bad("PAR Zones=bad Zones=1 Nodes=2 Links=3 NodeRecs=4", "invalid Zones value: bad"),
      bad("PAR Zones=1 Nodes=2 Links=3 NodeRecs=4 Zones=bad", "invalid Zones value: bad"),
      // The prefix is "PAR" and one blank, nothing else.
      bad("PARZones=1 Nodes=2 Links=3 NodeRecs=4", "missing PAR prefix"),
      bad("PAR\tZones=1 Nodes=2 Links=3 NodeRecs=4", "missing PAR prefix"),
      bad("PAR\xC2\xA0Zones=1 Nodes=2 Links=3 NodeRecs=4", "missing PAR prefix"),
      bad(" PAR Zones=1 Nodes=2 Links=3 NodeRecs=4", "missing PAR prefix"),
      bad("par Zones=1 Nodes=2 Links=3 NodeRecs=4", "missing PAR prefix"),
      bad("PAR", "missing PAR prefix"),
      bad("", "missing PAR prefix"),
  };
  for (const ParCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    Bytes payload = to_bytes(c.text);
    // Adds the closing NUL so each case is shaped like a stored PAR payload.
    payload.push_back(0);
    auto header = parse_par_record(payload, "NET x", "R1");
    if (c.values) {
      ASSERT_TRUE(header.ok()) << header.error().display_text();
      const auto [zones, nodes, links, node_recs, left_drive] = *c.values;
      const NetworkHeader expected{"NET x", "R1", zones, nodes, links, node_recs, left_drive};
      EXPECT_EQ(*header, expected);
    } else {
      expect_error(header, ErrorKind::invalid_par, std::nullopt,
                   "invalid parameter record (PAR): " + std::string(c.detail));
    }
  }
}

// Parsing stops at the NUL. Neither the later "Zones=bad" nor the \xFF after it is read.
TEST(ParRecordTest, TextAfterTheNulIsIgnored) {
  auto header = parse_par_record(
      to_bytes("PAR Zones=1 Nodes=2 Links=3 NodeRecs=4\0Zones=bad \xFF"sv), "NET", "");
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->zones, 1u);
}

// The UTF-8 check comes first, then the PAR text, and only then the banner inside make_header.
// parse_id_record drops one "ID=" and make_header drops another, so "ID=ID=R7" ends as "R7".
TEST(ParRecordTest, TextChecksComeBeforeTheBanner) {
  expect_error(parse_par_record(to_bytes("PAR \xFF\0"sv), "NET", ""),
               ErrorKind::invalid_text_record, std::nullopt,
               "invalid PAR record: payload is not valid UTF-8");
  expect_error(parse_par_record(to_bytes("PAR Nodes=1\0"sv), "XYZ", ""), ErrorKind::invalid_par,
               std::nullopt, "invalid parameter record (PAR): missing Zones");
  // A complete PAR text ends in make_header, which checks the banner and drops "ID=" again.
  const auto par = to_bytes("PAR Zones=1 Nodes=2 Links=3 NodeRecs=4\0"sv);
  expect_error(parse_par_record(par, "XYZ", ""), ErrorKind::invalid_banner, std::nullopt,
               "invalid or missing banner record");
  auto run_id = parse_id_record(to_bytes("ID=ID=R7\0"sv));
  ASSERT_TRUE(run_id.ok());
  auto header = parse_par_record(par, "NET", *run_id);
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->run_id, "R7");
}

// Views the bytes as text, so payloads with NULs compare against string_view literals at full
// length.
std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Zones and the flag come from the header, while nodes, links and node_recs come from the
// arguments. The banner record gets "\n\0", the run id gets the "ID=" prefix and a NUL, and
// "LeftDrive=1" is written only when left_drive is true.
TEST(FormatHeaderTest, ExactPayloads) {
  // The stored counts are ignored: the writer supplies them.
  const NetworkHeader header{"NET plan", "base", 12, 1, 1, 1, true};
  const HeaderPayloads payloads = format_header_records(header, 250, 410, 200);
  EXPECT_EQ(text_of(payloads.net), "NET plan\n\0"sv);
  EXPECT_EQ(text_of(payloads.id), "ID=base\0"sv);
  EXPECT_EQ(text_of(payloads.par), "PAR Zones=12 Nodes=250 Links=410 NodeRecs=200 LeftDrive=1\0"sv);

  const NetworkHeader right{"NET", "", 0, 9, 9, 9, false};
  const HeaderPayloads plain = format_header_records(right, 0, 4294967295u, 0);
  EXPECT_EQ(text_of(plain.net), "NET\n\0"sv);
  EXPECT_EQ(text_of(plain.id), "ID=\0"sv);
  EXPECT_EQ(text_of(plain.par), "PAR Zones=0 Nodes=0 Links=4294967295 NodeRecs=0\0"sv);
}

// Parsing the payloads again gives back the header, with counts taken from the arguments. A stored
// run id "ID=R7" is written as "ID=ID=R7", and both prefixes are dropped on the way back, giving
// "R7".
TEST(FormatHeaderTest, WrittenHeaderReadsBack) {
  struct Case {
    NetworkHeader written;
    std::string_view run_id_read;
  };
  const Case cases[] = {
      {{"NET plan 2024 caf\xC3\xA9", "base run", 12, 0, 0, 0, true}, "base run"},
      {{"NETWORK", "", 4294967295u, 0, 0, 0, false}, ""},
      // A stored run id that itself begins with "ID=" comes back without it.
      {{"NET", "ID=R7", 0, 0, 0, 0, false}, "R7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.banner + " / " + c.written.run_id);
    const HeaderPayloads payloads = format_header_records(c.written, 250, 410, 200);
    auto banner = parse_banner_record(payloads.net);
    ASSERT_TRUE(banner.ok());
    auto run_id = parse_id_record(payloads.id);
    ASSERT_TRUE(run_id.ok());
    auto header = parse_par_record(payloads.par, *banner, *run_id);
    ASSERT_TRUE(header.ok()) << header.error().display_text();
    const NetworkHeader expected{
        c.written.banner,    std::string(c.run_id_read), c.written.zones, 250, 410, 200,
        c.written.left_drive};
    EXPECT_EQ(*header, expected);
  }
}

}  // namespace
}  // namespace korvante
