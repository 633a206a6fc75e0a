// The writer's and reader's fast paths against their plain forms: the image kept in blocks,
// images spanning many blocks, the branch-free numeric encoder against the rule written out
// plainly, and identifiers taken without the numeric decoder.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "byte_blocks.hpp"
#include "data_record.hpp"
#include "network_files.hpp"
#include "numeric.hpp"
#include "writer.hpp"

namespace korvante {
namespace {

using testing::Bytes;

Bytes drained(ByteBlocks& blocks) {
  Bytes out;
  blocks.drain([&](std::span<const std::uint8_t> block) {
    out.insert(out.end(), block.begin(), block.end());
  });
  return out;
}

TEST(ByteBlocksTest, KeepsBytesInOrderAcrossBlocks) {
  const Bytes big = testing::pattern_bytes(ByteBlocks::kBlockSize + 1000);
  ByteBlocks blocks;
  blocks.append(testing::to_bytes("head"));
  blocks.append(big);  // spans several blocks
  // Room that the current block cannot give starts a new block; the tail left unused in the
  // old one is not content.
  std::uint8_t* room = blocks.room(ByteBlocks::kBlockSize);
  room[0] = 'x';
  room[1] = 'y';
  blocks.commit(2);
  ByteBlocks other;
  other.append(testing::to_bytes("spliced"));
  blocks.splice(std::move(other));
  EXPECT_EQ(other.size(), 0u);
  blocks.append(testing::to_bytes("tail"));

  const Bytes expected = testing::concat(
      testing::concat(testing::concat(testing::to_bytes("head"), big), testing::to_bytes("xy")),
      testing::to_bytes("splicedtail"));
  EXPECT_EQ(blocks.size(), expected.size());
  EXPECT_EQ(drained(blocks), expected);
  EXPECT_EQ(blocks.size(), 0u);
  EXPECT_EQ(drained(blocks), Bytes());
}

TEST(ByteBlocksTest, RoomLargerThanABlockGetsABlockOfItsOwn) {
  ByteBlocks blocks;
  const std::size_t n = 3 * ByteBlocks::kBlockSize + 5;
  std::uint8_t* room = blocks.room(n);
  for (std::size_t i = 0; i < n; ++i) room[i] = static_cast<std::uint8_t>(i % 251);
  blocks.commit(n);
  const Bytes out = drained(blocks);
  ASSERT_EQ(out.size(), n);
  EXPECT_EQ(out[n - 1], static_cast<std::uint8_t>((n - 1) % 251));
}

// Rows of 255-byte names: the two-byte length prefix on every row, and an image of several
// blocks, written through every sink.
Network network_of_long_rows(std::size_t rows) {
  Network network;
  network.header = make_header("NET long rows", "", 0, 0, 0, 0, false).value();
  StringColumn names;
  ColumnValues<double> values;
  for (std::size_t i = 0; i < rows; ++i) {
    network.link_a.push_back(static_cast<std::int32_t>(i + 1));
    network.link_b.push_back(static_cast<std::int32_t>(2147483647 - i));  // past the small ids
    names.push_back(std::string(255, static_cast<char>('a' + i % 26)));
    values.push_back(static_cast<double>(i) / 7.0);
  }
  std::vector<Column> columns;
  columns.emplace_back(std::move(names));
  columns.emplace_back(NumericColumn{std::move(values)});
  network.link_table = Table::from_decoded(
      TableSchema({testing::string_field("name", 255), testing::numeric_field("value")}),
      std::move(columns), rows);
  return network;
}

class KeepingSink final : public ByteSink {
 public:
  Status write(std::span<const std::uint8_t> bytes) override {
    kept.insert(kept.end(), bytes.begin(), bytes.end());
    return {};
  }
  Bytes kept;
};

TEST(ByteBlocksTest, ImagesOfManyBlocksAreTheSameThroughEverySink) {
  const Network network = network_of_long_rows(60000);  // about 16 MB
  auto image = write_network_bytes(network);
  ASSERT_TRUE(image.ok()) << image.error().display_text();
  ASSERT_GT(image->size(), 3 * ByteBlocks::kBlockSize);

  auto blocks = write_network_blocks(network);
  ASSERT_TRUE(blocks.ok());
  EXPECT_EQ(drained(*blocks), *image);
  KeepingSink sink;
  ASSERT_TRUE(write_network(network, sink).ok());
  EXPECT_EQ(sink.kept, *image);
  testing::TempDir dir;
  ASSERT_TRUE(write_network_file(network, dir.file("long.net")).ok());
  EXPECT_EQ(testing::read_file(dir.file("long.net")), *image);

  for (const auto kind : {testing::SourceKind::kFile, testing::SourceKind::kView}) {
    auto read = testing::read_image(kind, *image);
    ASSERT_TRUE(read.ok()) << read.error().display_text();
    EXPECT_EQ(read->link_table, network.link_table);
    EXPECT_EQ(read->link_b, network.link_b);
  }
}

// The writer's rule for numbers written out plainly, one form after the other, as the
// reference for the branch-free encoder.
Bytes reference_encoding(double x) {
  const auto le = [](std::uint64_t value, unsigned width) {
    Bytes out;
    for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
  };
  if (std::isfinite(x)) {
    const double magnitude = std::fabs(x);
    if (magnitude < 134217728.0 && magnitude == std::floor(magnitude)) {
      const auto m = static_cast<std::uint32_t>(magnitude);
      const bool negative = x < 0;
      if (m < (negative ? 8u : 72u)) return {static_cast<std::uint8_t>((negative ? 0x60 : 0) + m)};
      const unsigned width = m < 2048 ? 1 : m < 524288 ? 2 : 3;
      return testing::concat({static_cast<std::uint8_t>((negative ? 0x68 : 0x48) + 8 * (width - 1) +
                                                        (m >> (8 * width)))},
                             le(m, width));
    }
    if (x > 0) {
      const double scales[] = {10, 100, 1000, 10000};
      for (unsigned k = 0; k < 4; ++k) {
        const double y = x * scales[k];
        if (!(y < 4294967296.0)) break;
        const double r = std::round(y);
        if (std::fabs(y - r) < 1e-9 && r < 4294967296.0) {
          const auto n = static_cast<std::uint32_t>(r);
          const unsigned width = n < 0x100 ? 1 : n < 0x10000 ? 2 : n < 0x1000000 ? 3 : 4;
          return testing::concat({static_cast<std::uint8_t>(0x90 + 4 * k + width - 1)},
                                 le(n, width));
        }
      }
    }
    if (magnitude <= std::numeric_limits<float>::max() &&
        static_cast<double>(static_cast<float>(x)) == x) {
      return testing::concat({0xA4}, le(std::bit_cast<std::uint32_t>(static_cast<float>(x)), 4));
    }
  }
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const unsigned n = 8 - static_cast<unsigned>(std::countr_zero(bits)) / 8;
  return testing::concat({static_cast<std::uint8_t>(0x80 + n)}, le(bits >> (8 * (8 - n)), n));
}

// Decimals of every scale, the neighbours of the tolerance and of halves, the limits of the
// integer and scaled forms, negatives, and arbitrary bit patterns.
std::vector<double> encoder_probes() {
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> probes;
  const double scales[] = {1, 10, 100, 1000, 10000, 100000};
  for (int i = 0; i < 200000; ++i) {
    const double scale = scales[i % 6];
    const double magnitude = std::pow(10.0, unit(random) * 10.0 - 1.0);
    const double decimal = std::round(magnitude * scale) / scale;
    const double nudge = (unit(random) - 0.5) * 4e-9 / scale;  // around the tolerance
    const double half = (std::floor(magnitude * scale) + 0.5) / scale;
    for (const double x : {decimal, decimal + nudge, std::nextafter(decimal, 0.0), half, magnitude,
                           -decimal, -magnitude, decimal / 3.0}) {
      probes.push_back(x);
    }
    probes.push_back(std::bit_cast<double>(random()));
  }
  for (const double edge :
       {134217727.0, 134217728.0, 429496729.5, 429496729.55, 429496729.6, 42949672.95, 4294967.295,
        429496.7295, 429496.72955, 0.00005, 0.00004999999999, 0.0001, 0.99999999999, 1e-9, 5e-10}) {
    probes.push_back(edge);
    probes.push_back(std::nextafter(edge, 0.0));
    probes.push_back(std::nextafter(edge, 1e300));
  }
  return probes;
}

TEST(FastNumericEncoderTest, MatchesTheRuleWrittenOutPlainly) {
  for (const double x : encoder_probes()) {
    Bytes out;
    encode_numeric(x, out);
    ASSERT_EQ(out, reference_encoding(x))
        << x << " bits " << std::hex << std::bit_cast<std::uint64_t>(x);
  }
}

// The proof that a value takes an integer form, and the encoding written on that proof, against
// the plain rule for every probe of the encoder and the edges of the integer forms.
TEST(WholeColumnTest, ProofAndEncodingMatchThePlainRule) {
  std::vector<double> probes = encoder_probes();
  for (const double edge : {0.0, -0.0, 71.0, 72.0, -7.0, -8.0, 2047.0, 2048.0, 524287.0, 524288.0,
                            134217727.0, -134217727.0, 134217728.0, -134217728.0, 0.5, -0.5,
                            4503599627370497.0, 1e300, std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::denorm_min()}) {
    probes.push_back(edge);
  }
  for (const double x : probes) {
    const Bytes plain = reference_encoding(x);
    const bool integer_form = plain[0] < 0x80;
    ASSERT_EQ(all_in_integer_forms(&x, 1), integer_form)
        << x << " bits " << std::hex << std::bit_cast<std::uint64_t>(x);
    if (!integer_form) continue;
    std::uint8_t out[kMaxNumberSize];
    ASSERT_EQ(Bytes(out, out + encode_whole_to(x, out)), plain) << x;
  }
}

// A column of whole values is proven whole at every length, and one value of another form at
// any position (the vectorised body of the pass and its tail alike) refuses the proof.
TEST(WholeColumnTest, OneValueOfAnotherFormAnywhereRefusesTheProof) {
  const double others[] = {0.5, -134217728.0, 134217728.0, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity()};
  for (std::size_t length = 1; length <= 40; ++length) {
    std::vector<double> column(length);
    for (std::size_t i = 0; i < length; ++i) {
      column[i] = i % 3 == 0 ? -double(i * 977) : double(i * 4099);
    }
    ASSERT_TRUE(all_in_integer_forms(column.data(), length)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      for (const double other : others) {
        std::vector<double> mixed = column;
        mixed[at] = other;
        ASSERT_FALSE(all_in_integer_forms(mixed.data(), length)) << length << " " << at;
      }
    }
  }
  EXPECT_TRUE(all_in_integer_forms(nullptr, 0));
}

Result<DecodedRecord> decode_links(const Bytes& body, std::uint64_t rows) {
  static const TableSchema schema({testing::numeric_field("len")});
  const DataRecordContext context{"LNK", structural_names(TableKind::link), &schema, rows, nullptr,
                                  99};
  return decode_data_record(body, context);
}

TEST(FastIdentifierTest, TakesEveryIntegerFormAndRefusesWhatIsNoIdentifier) {
  const struct {
    Bytes a;  // the A identifier's bytes; B is always 0x05
    std::int32_t id;
    const char* error;
  } cases[] = {
      {{0x01}, 1, nullptr},
      {{0x47}, 71, nullptr},
      {{0x48, 0x48}, 72, nullptr},
      {{0x4F, 0xFF}, 2047, nullptr},
      {{0x50, 0x00, 0x08}, 2048, nullptr},
      {{0x5F, 0xFF, 0xFF, 0xFF}, 134217727, nullptr},
      {{0x88, 0x00, 0x00, 0xC0, 0xFF, 0xFF, 0xFF, 0xDF, 0x41}, 2147483647, nullptr},
      {{0x00}, 0, "invalid structural ID in \"A\": value 0 must be greater than 0"},
      {{0x48, 0x00}, 0, "invalid structural ID in \"A\": value 0 must be greater than 0"},
      {{0x58, 0x00, 0x00, 0x00},
       0,
       "invalid structural ID in \"A\": value 0 must be greater than 0"},
      {{0x61}, 0, "invalid structural ID in \"A\": value -1 must be greater than 0"},
      {{0x90, 0x0F}, 0, "invalid structural ID in \"A\": value 1.5 is not an integer"},
  };
  // Each row alone, where it ends too close to the body's end for the wide loads, and followed
  // by rows that leave room for them.
  const Bytes padding = {0x03, 0x02, 0x05, 0x03, 0x03, 0x02, 0x05, 0x03, 0x03, 0x02, 0x05, 0x03};
  for (const auto& c : cases) {
    for (const bool padded : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "first byte " << int(c.a[0]) << ", padded " << padded);
      Bytes row = testing::concat(c.a, {0x05, 0x03});  // B = 5, len = 3
      Bytes body = testing::concat({static_cast<std::uint8_t>(row.size())}, row);
      if (padded) body = testing::concat(body, padding);
      auto decoded = decode_links(body, padded ? 4 : 1);
      if (c.error) {
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error().message(), c.error);
        continue;
      }
      ASSERT_TRUE(decoded.ok()) << decoded.error().display_text();
      EXPECT_EQ(decoded->ids[0][0], c.id);
      EXPECT_EQ(decoded->ids[1][0], 5);
    }
  }
  // An integer form whose payload runs past the body is no number at all.
  for (const Bytes& body : {Bytes{0x02, 0x50, 0x00}, Bytes{0x01, 0x5F}}) {
    auto decoded = decode_links(body, 1);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message(), "invalid structural ID in \"A\": value is not numeric");
  }
}

// Every numeric tag with random payload bytes, non-minimal forms included: a value inside a row
// with room after it (read with one wide load) is the value decode_numeric reads alone.
TEST(FastNumberTest, EveryFormReadsInARowAsAlone) {
  std::mt19937 random(20261216);
  for (unsigned tag = 0; tag < 256; ++tag) {
    if (kTagTable[tag].kind != TagKind::number) continue;
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(::testing::Message() << "tag " << tag << ", round " << round);
      Bytes value = {static_cast<std::uint8_t>(tag)};
      while (value.size() < kTagTable[tag].size) value.push_back(std::uint8_t(random()));
      const auto alone = decode_numeric(value, 0);
      ASSERT_TRUE(alone.ok());
      // Row: A = 1, B = 2, len = value; then a second row with the rest of a wide load after it.
      Bytes body =
          testing::concat({static_cast<std::uint8_t>(2 + value.size()), 0x01, 0x02}, value);
      body = testing::concat(body, {0x0C, 0x01, 0x02, 0x88, 1, 2, 3, 4, 5, 6, 7, 8, 0x00});
      const auto decoded = decode_links(body, 2);
      ASSERT_TRUE(decoded.ok()) << decoded.error().display_text();
      const double read = std::get<NumericColumn>(decoded->table.columns()[0]).values[0];
      EXPECT_EQ(std::bit_cast<std::uint64_t>(read), std::bit_cast<std::uint64_t>(alone->value));
    }
  }
}

}  // namespace
}  // namespace korvante
