/*
 * Tests the SPD/CAP lookup-table codec. A payload is a four-byte tag, two little-endian length
 * bytes, three fixed header bytes, and then two run-length streams: the low bytes of all 891 cells
 * first, the high bytes right after. Each run has a two-byte little-endian header. Bit 0x8000
 * marks a constant run with one value byte, and otherwise the header counts the literal bytes that
 * follow. RunWriter and the split helpers build many legal streams for each sample plane, so the
 * decoders are checked against every way of cutting a plane into runs. The encoder is checked for
 * its one canonical output, and for the scaling, rounding and clamping of cell values, with SPD
 * dividing by ten and CAP not.
 */
#include "spdcap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace korvante {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in order into a single byte vector.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The tag picks the table kind. It must match the scale_speed flag given to the encoder and the
// decoder.
const Bytes kSpdTag = {'S', 'P', 'D', 0};
const Bytes kCapTag = {'C', 'A', 'P', 0};
// The decoder compares these three bytes exactly and rejects anything else.
const Bytes kHeader = {0x20, 0x80, 0xC0};

// A payload around two streams; the sub-record length is not read by the decoder.
Bytes payload_with(const Bytes& streams, Bytes sub_record_length = {0, 0}) {
  // The streams follow the header directly, low-byte plane first.
  return concat({kSpdTag, sub_record_length, kHeader, streams});
}

// Run streams written by hand, split however a test likes.
struct RunWriter {
  Bytes out;
  // The count goes into the header unmarked, so a literal must stay below 0x8000 bytes or it would
  // read as a constant run. A zero-length span writes an empty literal run.
  void literal(std::span<const std::uint8_t> bytes) {
    header(bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // Sets bit 15 on the count. A count of 0 gives an empty constant run, which still carries its
  // value byte.
  void constant(std::size_t count, std::uint8_t value) {
    header(count | 0x8000);
    out.push_back(value);
  }
  // Writes the low byte first. For example, constant(891, 0) makes 891 | 0x8000 = 0x837B and
  // writes 0x7B, 0x83, then the value 0x00.
  void header(std::size_t h) {
    out.push_back(static_cast<std::uint8_t>(h & 0xFF));
    out.push_back(static_cast<std::uint8_t>(h >> 8));
  }
};

// Counts the bytes equal to plane[p] starting at p, so the result is at least 1. The caller must
// keep p inside the plane.
std::size_t equal_run(const Plane& plane, std::size_t p) {
  std::size_t run = 1;
  while (p + run < plane.size() && plane[p + run] == plane[p]) ++run;
  return run;
}

// One of many legal run streams for the plane: empty runs of both kinds, literal runs of
// random length, constant runs of any length up to the repetition at hand (1 and 2 included).
Bytes random_split(const Plane& plane, std::mt19937& rng) {
  RunWriter w;
  std::size_t p = 0;
  // Empty runs do not advance p, and the loop stops as soon as p reaches the end. Every empty run
  // therefore comes before the last data run, and the stream ends exactly when the plane is
  // covered.
  while (p < plane.size()) {
    // Case 0 (one draw in four) emits an empty run, case 1 a constant run, and cases 2 and 3 a
    // literal run.
    switch (rng() % 4) {
      case 0:
        if (rng() % 2) {
          w.literal({});
        } else {
          w.constant(0, static_cast<std::uint8_t>(rng()));
        }
        break;
      case 1: {
        // Any length from 1 up to the bytes equal to plane[p] is legal, so a constant run may stop
        // partway through a repetition.
        const std::size_t count = 1 + rng() % equal_run(plane, p);
        w.constant(count, plane[p]);
        p += count;
        break;
      }
      default: {
        // Literal runs are at most 60 bytes and never go past the end of the plane.
        const std::size_t count = 1 + rng() % std::min<std::size_t>(plane.size() - p, 60);
        w.literal(std::span(plane).subspan(p, count));
        p += count;
      }
    }
  }
  return w.out;
}

// Fixed splits: a literal per byte, a constant run per byte, one literal for everything, and
// pairs of bytes separated by empty runs.
std::vector<Bytes> fixed_splits(const Plane& plane) {
  RunWriter per_byte_literal, per_byte_constant, one_literal, with_empty_runs;
  for (std::size_t i = 0; i < plane.size(); ++i) {
    per_byte_literal.literal(std::span(plane).subspan(i, 1));
    per_byte_constant.constant(1, plane[i]);
  }
  one_literal.literal(plane);
  for (std::size_t i = 0; i < plane.size(); i += 2) {
    // The value byte of an empty constant run is never used, so 0xEE must leave no trace in the
    // decoded plane.
    with_empty_runs.constant(0, 0xEE);
    with_empty_runs.literal({});
    with_empty_runs.literal(
        std::span(plane).subspan(i, std::min<std::size_t>(2, plane.size() - i)));
  }
  return {per_byte_literal.out, per_byte_constant.out, one_literal.out, with_empty_runs.out};
}

// Eight planes: all zero, counting (i modulo 256 through the cast), three with runs of 1 to 4
// bytes, and three with runs of 1 to 300 bytes. The random planes use only the values 0, 100 and
// 200, and neighbouring runs can share a value and merge into a longer repetition.
std::vector<Plane> sample_planes() {
  std::vector<Plane> planes;
  planes.push_back(Plane{});
  Plane counting;
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  planes.push_back(counting);
  std::mt19937 rng(20240611);
  for (int k = 0; k < 6; ++k) {
    // Runs of random length over a few values: repetitions of 1, 2, 3 and many bytes.
    Plane plane;
    std::size_t p = 0;
    while (p < plane.size()) {
      const std::size_t length =
          std::min<std::size_t>(plane.size() - p, 1 + rng() % (k < 3 ? 4 : 300));
      // The expression reads as (rng() % 3) * 100, which gives 0, 100 or 200.
      std::fill_n(plane.begin() + p, length, static_cast<std::uint8_t>(rng() % 3 * 100));
      p += length;
    }
    planes.push_back(plane);
  }
  return planes;
}

// The errors here never carry an offset field. Any position appears only inside the message text.
void expect_error(const Result<LookupTable>& result, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(result.ok()) << message;
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().message(), message);
  EXPECT_FALSE(result.error().offset().has_value());
}

TEST(LookupTableTest, AllZeroTableExample) {
  // The length bytes 0x0B, 0x00 give 11, the bytes after the tag (2 + 3 + 3 + 3). Each stream
  // 0x7B, 0x83, 0x00 is one constant run of 891 zeros (0x837B with bit 15 cleared).
  const Bytes spd = {0x53, 0x50, 0x44, 0x00, 0x0B, 0x00, 0x20, 0x80,
                     0xC0, 0x7B, 0x83, 0x00, 0x7B, 0x83, 0x00};
  EXPECT_EQ(encode_lookup_table(LookupTable{}, true), spd);
  Bytes cap = spd;
  // The CAP form differs from the SPD form only in its tag.
  std::copy(kCapTag.begin(), kCapTag.end(), cap.begin());
  EXPECT_EQ(encode_lookup_table(LookupTable{}, false), cap);

  for (const bool scale_speed : {true, false}) {
    const auto decoded = decode_lookup_table(scale_speed ? spd : cap, scale_speed);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded.value(), LookupTable{});
  }
}

TEST(LookupTableTest, RawValuesSplitIntoLowAndHighPlanes) {
  LookupTable table;
  table.cells[0] = 4660;  // 0x1234
  // 4660 splits into a low byte 0x34 and a high byte 0x12. Each plane is then a one-byte literal
  // followed by a constant run of the remaining 890 zeros (0x837A). The length 0x11 = 17 = 2 + 3 +
  // 6 + 6.
  const Bytes expected = concat({kCapTag,
                                 {0x11, 0x00},
                                 kHeader,
                                 {0x01, 0x00, 0x34, 0x7A, 0x83, 0x00},    // low plane
                                 {0x01, 0x00, 0x12, 0x7A, 0x83, 0x00}});  // high plane
  EXPECT_EQ(encode_lookup_table(table, false), expected);
  const auto decoded = decode_lookup_table(expected, false);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded.value(), table);
}

TEST(LookupTableTest, PayloadErrorsInOrder) {
  const Bytes whole = payload_with({});
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const Bytes payload(whole.begin(), whole.begin() + size);
    // whole is 9 bytes: a 4-byte tag, 2 length bytes and 3 header bytes. Each cut is reported by
    // the first part it leaves short, so sizes 0 to 3 fail on the tag, 4 and 5 on the length, and
    // 6 to 8 on the header.
    const char* detail = size <= 3   ? "payload too short for tag"
                         : size <= 5 ? "payload too short for sub-record length"
                                     : "payload too short for header";
    expect_error(decode_lookup_table(payload, true), ErrorKind::invalid_spdcap,
                 std::string("invalid SPD/CAP table: ") + detail);
  }
  // A bad header fails with payload errors, before any run stream is read.
  expect_error(
      decode_lookup_table(concat({kSpdTag, {0, 0}, {0x20, 0x80, 0xC1}, {0x7B, 0x83, 0}}), true),
      ErrorKind::invalid_spdcap,
      "invalid SPD/CAP table: invalid header bytes: [0x20, 0x80, 0xC1], expected "
      "[0x20, 0x80, 0xC0]");
  // Header bytes are checked even when nothing follows them.
  expect_error(decode_lookup_table(concat({kCapTag, {0, 0}, {0x0A, 0x00, 0xFF}}), false),
               ErrorKind::invalid_spdcap,
               "invalid SPD/CAP table: invalid header bytes: [0x0A, 0x00, 0xFF], expected "
               "[0x20, 0x80, 0xC0]");
}

TEST(LookupTableTest, RunErrorsCountOffsetsFromTheFirstHeaderByte) {
  const Bytes full = {0x7B, 0x83, 0x00};
  struct Case {
    Bytes streams;
    std::string detail;
  };
  // Offsets count from the first header byte, so the low stream starts at 3 and the high stream at
  // 6 after a 3-byte low stream. An empty literal and an empty constant run use 5 bytes, which
  // puts the next header at 8. 0xFF, 0x7F asks for a 32767-byte literal. A stream that overshoots
  // 891 values fails with a value count rather than a truncation, and a missing value byte names
  // no offset.
  const Case cases[] = {
      {{}, "truncated RLE header at offset 3: need 2 bytes, have 0"},
      {{0x7B}, "truncated RLE header at offset 3: need 2 bytes, have 1"},
      {{0x7B, 0x83}, "truncated constant run: missing value byte"},
      {{0x05, 0x00, 0xAA, 0xBB}, "truncated literal run at offset 5: need 5 bytes, have 2"},
      {{0xFF, 0x7F, 0xAA}, "truncated literal run at offset 5: need 32767 bytes, have 1"},
      {{0x7A, 0x83, 0x00, 0x02, 0x00, 0x01, 0x02}, "RLE produced 892 values, expected 891"},
      {{0xFF, 0xFF, 0x00}, "RLE produced 32767 values, expected 891"},
      {{0x00, 0x00, 0x00, 0x80, 0x05}, "truncated RLE header at offset 8: need 2 bytes, have 0"},
      // The high-byte stream starts right after the low-byte stream.
      {full, "truncated RLE header at offset 6: need 2 bytes, have 0"},
      {concat({full, {0x00}}), "truncated RLE header at offset 6: need 2 bytes, have 1"},
      {concat({full, {0x7B, 0x83}}), "truncated constant run: missing value byte"},
      {concat({full, {0x03, 0x00, 0x01}}),
       "truncated literal run at offset 8: need 3 bytes, have 1"},
      {concat({full, {0x7A, 0x83, 0x00, 0x02, 0x80, 0x00}}),
       "RLE produced 892 values, expected 891"},
  };
  // Run-level failures carry ErrorKind::invalid_rle, not the invalid_spdcap kind used for the
  // payload framing.
  for (const Case& c : cases) {
    expect_error(decode_lookup_table(payload_with(c.streams), true), ErrorKind::invalid_rle,
                 "invalid RLE stream: " + c.detail);
  }
}

TEST(TableRunsTest, DecodesEverySplitOfAPlane) {
  std::mt19937 rng(7);
  // decode_table_runs starts at the given offset, so the four prefix bytes must be skipped and
  // must not be read as runs.
  const Bytes prefix = {0x20, 0x80, 0xC0, 0x99};
  const Bytes trailing = {0x05, 0x00, 0x01};  // never read: the stream ends at 891 bytes
  for (const Plane& plane : sample_planes()) {
    std::vector<Bytes> streams = fixed_splits(plane);
    for (int k = 0; k < 20; ++k) streams.push_back(random_split(plane, rng));
    streams.push_back(encode_table_runs(plane));
    for (const Bytes& stream : streams) {
      const Bytes body = concat({prefix, stream, trailing});
      // Each plane is tried against its four fixed splits, twenty random ones and the encoder's
      // own output.
      const auto decoded = decode_table_runs(body, prefix.size());
      ASSERT_TRUE(decoded.ok()) << decoded.error().message();
      EXPECT_EQ(decoded->plane, plane);
      // The reported size counts only the bytes of the stream itself. It includes neither the
      // prefix nor the unread trailing run.
      EXPECT_EQ(decoded->size, stream.size());
    }
  }
}

TEST(LookupTableTest, AnySplitReadsBackAndReencodesCanonically) {
  std::mt19937 rng(99);
  const auto planes = sample_planes();
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const Plane& low = planes[i];
    // Pairing plane i with plane i + 3 modulo 8 gives different low and high planes, so any mix-up
    // between the two streams shows.
    const Plane& high = planes[(i + 3) % planes.size()];
    for (const bool scale_speed : {true, false}) {
      LookupTable expected;
      for (std::size_t c = 0; c < kLookupCells; ++c) {
        // The raw value is high * 256 + low, for example 100 * 256 + 200 = 25800, which SPD
        // divides by ten to 2580.
        const double raw = high[c] * 256.0 + low[c];
        expected.cells[c] = scale_speed ? raw / 10 : raw;
      }
      // A wrong sub-record length and bytes after the high-byte stream are accepted.
      const Bytes payload = concat({scale_speed ? kSpdTag : kCapTag,
                                    {0x34, 0x12},
                                    kHeader,
                                    random_split(low, rng),
                                    random_split(high, rng),
                                    {1, 2, 3}});
      const auto decoded = decode_lookup_table(payload, scale_speed);
      ASSERT_TRUE(decoded.ok()) << decoded.error().message();
      EXPECT_EQ(decoded.value(), expected);

      const Bytes canonical = encode_lookup_table(decoded.value(), scale_speed);
      // However the input was split, re-encoding the same cells gives the same bytes.
      EXPECT_EQ(canonical, encode_lookup_table(expected, scale_speed));
      ASSERT_GE(canonical.size(), 6u);
      // In the canonical form the little-endian length equals the payload size minus the four tag
      // bytes.
      EXPECT_EQ(static_cast<std::size_t>(canonical[4] | (canonical[5] << 8)), canonical.size() - 4);
      const auto again = decode_lookup_table(canonical, scale_speed);
      ASSERT_TRUE(again.ok()) << again.error().message();
      EXPECT_EQ(again.value(), expected);
    }
  }
}

TEST(LookupTableTest, CellsAreScaledRoundedAndClamped) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    bool scale_speed;
    double written;
    double read_back;
  };
  // Encoding multiplies SPD cells by ten, rounds half away from zero and clamps to 0..65535, and
  // NaN becomes 0. For example, 6553.6 gives 65536, which clamps to 65535 and reads back as
  // 6553.5. -0.25 gives -2.5, which rounds to -3 and clamps to 0. Adding one half to
  // 0.49999999999999994 gives exactly 1.0 in double arithmetic, yet the expected result is 0.
  const Case cases[] = {
      {true, 12.34, 12.3},
      {true, 0.25, 0.3},  // 2.5 rounds away from zero
      {true, 0.04, 0},
      {true, 100, 100},
      {true, 6553.5, 6553.5},
      {true, 6553.6, 6553.5},  // tenfold above 65535
      {true, 1e300, 6553.5},
      {true, kInf, 6553.5},
      {true, -3, 0},
      {true, -0.25, 0},
      {true, -0.0, 0},
      {true, -kInf, 0},
      {true, kNaN, 0},
      {false, 2.5, 3},
      {false, 3.5, 4},  // not to even
      {false, 2.4999999, 2},
      {false, 0.49999999999999994, 0},  // the largest double below one half
      {false, 0.5, 1},
      {false, 256, 256},
      {false, 65535, 65535},
      {false, 65535.4, 65535},
      {false, 65535.5, 65535},
      {false, 70000, 65535},
      {false, kInf, 65535},
      {false, -1, 0},
      {false, -0.5, 0},
      {false, 5e-324, 0},
      {false, kNaN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.scale_speed ? "SPD " : "CAP ") << c.written);
    LookupTable table;
    // Setting the first, a middle and the last cell checks that the rule holds at both ends of the
    // planes.
    table.cells[0] = c.written;
    table.cells[500] = c.written;
    table.cells[890] = c.written;
    const auto decoded =
        decode_lookup_table(encode_lookup_table(table, c.scale_speed), c.scale_speed);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    LookupTable expected;
    expected.cells[0] = expected.cells[500] = expected.cells[890] = c.read_back;
    EXPECT_EQ(decoded.value(), expected);
  }
}

// Fills a zero-initialised plane with (count, value) runs in order. The counts must add up to
// exactly kLookupCells, and the test fails otherwise.
Plane plane_of(std::initializer_list<std::pair<std::size_t, std::uint8_t>> runs) {
  Plane plane{};
  std::size_t p = 0;
  for (const auto& [count, value] : runs) {
    std::fill_n(plane.begin() + p, count, value);
    p += count;
  }
  EXPECT_EQ(p, kLookupCells);
  return plane;
}

TEST(TableRunsTest, CanonicalEncoding) {
  struct Case {
    const char* name;
    Plane plane;
    Bytes stream;
  };
  // The canonical encoder uses a constant run only for three or more equal bytes, and pairs and
  // single bytes join the surrounding literal. For example, 888 zeros, then 5, 7, 7 gives a
  // constant run of 888 (0x8378) and a three-byte literal. 300 zeros give 0x812C and 586 ones give
  // 0x824A.
  const Case cases[] = {
      {"all zero", Plane{}, {0x7B, 0x83, 0x00}},
      {"ends in two equal bytes after another",
       plane_of({{888, 0}, {1, 5}, {2, 7}}),
       {0x78, 0x83, 0x00, 0x03, 0x00, 0x05, 0x07, 0x07}},
      {"ends in three equal bytes",
       plane_of({{887, 0}, {1, 5}, {3, 7}}),
       {0x77, 0x83, 0x00, 0x01, 0x00, 0x05, 0x03, 0x80, 0x07}},
      {"exactly three equal at the end",
       plane_of({{888, 0}, {3, 7}}),
       {0x78, 0x83, 0x00, 0x03, 0x80, 0x07}},
      {"two equal bytes left",
       plane_of({{889, 0}, {2, 7}}),
       {0x79, 0x83, 0x00, 0x02, 0x00, 0x07, 0x07}},
      {"one byte left", plane_of({{890, 0}, {1, 9}}), {0x7A, 0x83, 0x00, 0x01, 0x00, 0x09}},
      {"one byte first", plane_of({{1, 9}, {890, 0}}), {0x01, 0x00, 0x09, 0x7A, 0x83, 0x00}},
      {"a pair before a triple",
       plane_of({{2, 1}, {3, 2}, {886, 0}}),
       {0x02, 0x00, 0x01, 0x01, 0x03, 0x80, 0x02, 0x76, 0x83, 0x00}},
      {"a pair and a triple at the end",
       plane_of({{886, 0}, {2, 1}, {3, 2}}),
       {0x76, 0x83, 0x00, 0x02, 0x00, 0x01, 0x01, 0x03, 0x80, 0x02}},
      {"long runs between literals",
       plane_of({{1, 1}, {1, 2}, {300, 0}, {1, 3}, {1, 4}, {1, 5}, {586, 1}}),
       {0x02, 0x00, 0x01, 0x02, 0x2C, 0x81, 0x00, 0x03, 0x00, 0x03, 0x04, 0x05, 0x4A, 0x82, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_table_runs(c.plane), c.stream);
    const auto decoded = decode_table_runs(c.stream, 0);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->plane, c.plane);
  }
}

TEST(TableRunsTest, PlanesWithoutTriplesAreOneLiteralRun) {
  Plane counting;
  Plane pairs;
  for (std::size_t i = 0; i < kLookupCells; ++i) {
    counting[i] = static_cast<std::uint8_t>(i);
    pairs[i] = static_cast<std::uint8_t>(i / 2 % 2);  // 0 0 1 1 0 0 ...: never three equal
  }
  for (const Plane& plane : {counting, pairs}) {
    // Without three equal bytes in a row, the whole plane is one literal of 891 bytes, written as
    // the header 0x037B (bytes 0x7B, 0x03) followed by the plane.
    const Bytes expected = concat({{0x7B, 0x03}, Bytes(plane.begin(), plane.end())});
    EXPECT_EQ(encode_table_runs(plane), expected);
  }
}

}  // namespace
}  // namespace korvante
