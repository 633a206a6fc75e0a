/*
 * Checks the numeric codec and the decimal formatter together: encode_numeric appends a double's
 * bytes to a buffer, decode_numeric reads one value from a byte offset and reports where the next
 * begins, and shortest_decimal renders a double as text. The table-driven tests compare encoded
 * bytes exactly, then decode those same bytes and compare bit patterns. Values that do not survive
 * the trip sit in a separate table with the value they come back as.
 */
#include "numeric.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "value.hpp"

namespace korvante {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Starts from an empty buffer because encode_numeric appends, so the result holds only this
// value's bytes and can be compared whole against a case's table.
Bytes encode(double x) {
  Bytes out;
  encode_numeric(x, out);
  return out;
}

// Comparing bit patterns instead of doubles makes -0.0 differ from 0.0 and lets a NaN match
// itself, neither of which operator== on doubles allows.
std::uint64_t bits(double x) {
  return std::bit_cast<std::uint64_t>(x);
}

// One value with the exact bytes it must encode to and decode from.
struct EncodingCase {
  double value;
  Bytes bytes;
};

// Values that are written in the given form and read back bit for bit.
const EncodingCase kExactCases[] = {
    // Integer forms, with every width boundary on both sides.
    {0, {0x00}},
    {3, {0x03}},
    {-3, {0x63}},
    {71, {0x47}},
    {72, {0x48, 0x48}},
    {255, {0x48, 0xFF}},
    {256, {0x49, 0x00}},
    {2047, {0x4F, 0xFF}},
    {2048, {0x50, 0x00, 0x08}},
    {65536, {0x51, 0x00, 0x00}},
    {524287, {0x57, 0xFF, 0xFF}},
    {524288, {0x58, 0x00, 0x00, 0x08}},
    {134217727, {0x5F, 0xFF, 0xFF, 0xFF}},
    {-7, {0x67}},
    {-8, {0x68, 0x08}},
    {-2047, {0x6F, 0xFF}},
    {-2048, {0x70, 0x00, 0x08}},
    {-524287, {0x77, 0xFF, 0xFF}},
    {-524288, {0x78, 0x00, 0x00, 0x08}},
    {-134217727, {0x7F, 0xFF, 0xFF, 0xFF}},
    // Past the integer forms: scaled, then float32.
    {134217728, {0x93, 0x00, 0x00, 0x00, 0x50}},
    {-134217728, {0xA4, 0x00, 0x00, 0x00, 0xCD}},
    {1000000000, {0xA4, 0x28, 0x6B, 0x6E, 0x4E}},
    // Scaled decimals.
    {0.5, {0x90, 0x05}},
    {0.1, {0x90, 0x01}},
    {2.5, {0x90, 0x19}},
    {123.4, {0x91, 0xD2, 0x04}},
    {12.3456, {0x9E, 0x40, 0xE2, 0x01}},
    {6.5535, {0x9D, 0xFF, 0xFF}},
    {0.0001, {0x9C, 0x01}},
    {429496729.5, {0x93, 0xFF, 0xFF, 0xFF, 0xFF}},
    // float32, including the edges of its range.
    {-1.5, {0xA4, 0x00, 0x00, 0xC0, 0xBF}},
    {-1.401298464324817e-45, {0xA4, 0x01, 0x00, 0x00, 0x80}},
    {3.4028234663852886e38, {0xA4, 0xFF, 0xFF, 0x7F, 0x7F}},
    // Full and trimmed float64.
    {-0.1, {0x88, 0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0xBF}},
    {1.0 / 3.0, {0x88, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0xD5, 0x3F}},
    {1e-10, {0x88, 0xBB, 0xBD, 0xD7, 0xD9, 0xDF, 0x7C, 0xDB, 0x3D}},
    {0.00015, {0x88, 0x61, 0x32, 0x55, 0x30, 0x2A, 0xA9, 0x23, 0x3F}},
    {429496729.6, {0x88, 0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x41}},
    {1000000000000000, {0x86, 0x34, 0x26, 0xF5, 0x6B, 0x0C, 0x43}},
    {std::nextafter(3.4028234663852886e38, kInf),
     {0x88, 0x01, 0x00, 0x00, 0xE0, 0xFF, 0xFF, 0xEF, 0x47}},
    {1e300, {0x88, 0x9C, 0x75, 0x00, 0x88, 0x3C, 0xE4, 0x37, 0x7E}},
    {std::numeric_limits<double>::max(), {0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0x7F}},
    {-5e-324, {0x88, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}},
    {kInf, {0x82, 0xF0, 0x7F}},
    {-kInf, {0x82, 0xF0, 0xFF}},
    {std::bit_cast<double>(0x7FF8000000000000ull), {0x82, 0xF8, 0x7F}},
    {std::bit_cast<double>(0xFFF8000000000000ull), {0x82, 0xF8, 0xFF}},
    {std::bit_cast<double>(0x7FF0000000000001ull),
     {0x88, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x7F}},
};

TEST(EncodeNumericTest, WritesEachFormByteForByteAndReadsBackExactly) {
  for (const EncodingCase& c : kExactCases) {
    // The raw bits go into the trace because NaNs with different payloads, or zeros of either
    // sign, can print alike.
    SCOPED_TRACE(testing::Message() << c.value << " bits " << bits(c.value));
    EXPECT_EQ(encode(c.value), c.bytes);
    // Decoding starts at offset 0 of the expected bytes, not of the encoder's output, so a wrong
    // encoding cannot hide a wrong decoding.
    const auto decoded = decode_numeric(c.bytes, 0);
    // ASSERT returns from the whole test on failure, so the cases after a failed decode are not
    // run.
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(bits(decoded->value), bits(c.value));
    // next must equal the length, so the decoder consumes exactly this encoding and leaves no byte
    // behind.
    EXPECT_EQ(decoded->next, c.bytes.size());
  }
}

// The scaled form's tolerance and negative zero change the value on the way back.
TEST(EncodeNumericTest, LossyCasesReadBackAsDocumented) {
  // read_back is the value decoding must produce, which differs from value for every case here.
  const struct {
    double value;
    Bytes bytes;
    double read_back;
  } cases[] = {
      {0.30000000000000004, {0x90, 0x03}, 0.3},
      {1.00000000001, {0x90, 0x0A}, 1.0},
      {5e-11, {0x90, 0x00}, 0.0},
      {1e-300, {0x90, 0x00}, 0.0},
      {5e-324, {0x90, 0x00}, 0.0},
      {1.401298464324817e-45, {0x90, 0x00}, 0.0},
      {-0.0, {0x00}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value);
    EXPECT_EQ(encode(c.value), c.bytes);
    const auto decoded = decode_numeric(c.bytes, 0);
    ASSERT_TRUE(decoded.ok());
    // For -0.0 this requires +0.0 back, the bits of which differ from the input's.
    EXPECT_EQ(bits(decoded->value), bits(c.read_back));
  }
}

TEST(EncodeNumericTest, AppendsToWhatIsAlreadyThere) {
  // The leading 0xAA must survive, and the two values' bytes match their kExactCases entries
  // placed one after the other.
  Bytes out{0xAA};
  encode_numeric(2048, out);
  encode_numeric(-3, out);
  EXPECT_EQ(out, (Bytes{0xAA, 0x50, 0x00, 0x08, 0x63}));
}

// Every magnitude is written positionally: 5e-324 becomes "0." with 323 zeros and then "5", and
// the largest double becomes its 17 significant digits followed by 292 zeros, 309 digits in all.
TEST(ShortestDecimalTest, WritesShortestRoundTripDigitsWithoutExponent) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {2.5, "2.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-3, "-3"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {2147483648.0, "2147483648"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},
      {1e-7, "0.0000001"},
      {-1.25e-5, "-0.0000125"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1.2345678901234568e20, "123456789012345680000"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
  };
  // No trace is needed here, since a failure prints the expected text, which names the case.
  for (const auto& c : cases) {
    EXPECT_EQ(shortest_decimal(c.value), c.text);
  }
}

}  // namespace
}  // namespace korvante
