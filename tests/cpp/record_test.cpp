/*
 * Tests record framing, in which each record is a four-byte little-endian length that counts
 * itself, followed by the payload. The tests cover reading records, checking their tags,
 * extracting text payloads, gathering output in OutputBuffer and writing records with
 * RecordWriter. Read tests run against each source kind in testing::kAllSourceKinds, and failure
 * cases are also run after a lead record to show that reported offsets count from the start of the
 * input. When AddressSanitizer is present, its allocator hooks record the largest single
 * allocation, which shows that a huge declared length is not allocated up front. Records written
 * through a RecordingSink are read back with RecordReader.
 */
#include "record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.hpp"

#if defined(__SANITIZE_ADDRESS__)
// GCC signals AddressSanitizer with __SANITIZE_ADDRESS__, while Clang reports it through
// __has_feature, so both are checked before the hook tests are enabled.
#define KORV_TEST_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORV_TEST_ALLOCATION_HOOKS 1
#endif
#endif

#ifdef KORV_TEST_ALLOCATION_HOOKS
// Part of the sanitizer runtime's allocator interface.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace korvante {
namespace {

using testing::expect_error;
using testing::pattern_bytes;
using testing::SourceKind;
using testing::TestSource;
using testing::to_bytes;
using Bytes = std::vector<std::uint8_t>;

// Appends the parts in list order into one new vector, so an empty list or empty parts give an
// empty result.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A length field declaring the given value, followed by the given bytes.
Bytes declared(std::uint32_t length, std::span<const std::uint8_t> after = {}) {
  // The declared length is written as given and need not match the bytes that follow, so a case
  // can promise more payload than it supplies.
  return concat({le32(length), after});
}

// The length field counts its own four bytes: the six-byte payload "NET x\n" gives a declared
// length of 10, which is the consumed() value checked after it is read.
Bytes framed(std::span<const std::uint8_t> payload) {
  return declared(static_cast<std::uint32_t>(payload.size() + 4), payload);
}

// Copies a span into an owned vector so EXPECT_EQ can compare it with a Bytes value and print both
// on failure.
Bytes as_bytes(std::span<const std::uint8_t> view) {
  return {view.begin(), view.end()};
}

// A complete eight-byte record whose payload expect_tag accepts as kEndTag; the back-to-back test
// counts all eight bytes in consumed(), and the write-back test also uses it as the payload of
// another record.
const Bytes kEndRecord = {0x08, 0x00, 0x00, 0x00, 0x45, 0x4E, 0x44, 0x00};

// A record placed before a case's bytes moves every offset by its size.
const Bytes kLeadRecord = framed(to_bytes("NET lead\n"));

// --- read_record failures, crossed with every source kind ------------------------------------

struct FramingFailure {
  // Appended to the source kind's name to form the instantiated test's name.
  std::string name;
  Bytes input;  // the bytes from the start of the failing record on
  // The error kind that read_record must report.
  ErrorKind kind;
  std::uint64_t offset;  // counted from the start of the failing record
  // The full expected message, compared exactly.
  std::string message;
};

// Under four bytes of length field gives unexpected_eof at offset 0. A length that promises more
// than arrives gives unexpected_eof at offset 4, just past the length field. For example,
// declared(101, rest) promises 97 payload bytes but supplies 96.
std::vector<FramingFailure> framing_failures() {
  // 96 bytes is fewer than every declared payload in the cases below, so each of them runs out.
  const Bytes rest = pattern_bytes(96);
  const std::string eof = "unexpected end of file";
  std::vector<FramingFailure> cases = {
      {"Empty", {}, ErrorKind::unexpected_eof, 0, eof},
      {"OneLengthByte", {0x10}, ErrorKind::unexpected_eof, 0, eof},
      {"TwoLengthBytes", {0x10, 0x00}, ErrorKind::unexpected_eof, 0, eof},
      {"ThreeLengthBytes", {0x10, 0x00, 0x00}, ErrorKind::unexpected_eof, 0, eof},
      {"PayloadMissing", declared(5), ErrorKind::unexpected_eof, 4, eof},
      {"PayloadCutShort", declared(20, pattern_bytes(10)), ErrorKind::unexpected_eof, 4, eof},
      {"PayloadOneByteShort", declared(101, rest), ErrorKind::unexpected_eof, 4, eof},
      // Only the high byte set: read as little-endian this is 16 MiB, not 1.
      {"HighByteLength", declared(0x01000000, rest), ErrorKind::unexpected_eof, 4, eof},
      {"HugeLength", declared(0xFFFFFFFF, rest), ErrorKind::unexpected_eof, 4, eof},
      {"HugeLargePayloadCut", declared(0xFFFFFFFF, pattern_bytes(3 << 20)),
       ErrorKind::unexpected_eof, 4, eof},
  };
  // Declared lengths 0 through 3 cannot even cover the length field itself, so they are refused as
  // invalid_record_length at offset 0 even though 96 bytes follow.
  for (std::uint32_t length = 0; length < 4; ++length) {
    cases.push_back(
        {"Length" + std::to_string(length), declared(length, rest),
         ErrorKind::invalid_record_length, 0,
         "invalid SPD record length: " + std::to_string(length) + " bytes (minimum 4)"});
  }
  return cases;
}

// Each parameter pairs one source kind with one framing case; the Combine at instantiation crosses
// every kind with every case.
class ReadRecordFailureTest
    : public ::testing::TestWithParam<std::tuple<SourceKind, FramingFailure>> {};

TEST_P(ReadRecordFailureTest, FailsWithKindAndOffset) {
  const auto& [kind, c] = GetParam();
  // The second pass puts kLeadRecord in front, so the expected offset becomes the lead record's
  // size plus the case's own offset.
  for (const bool after_lead : {false, true}) {
    SCOPED_TRACE(after_lead ? "after a lead record" : "at the start of the input");
    const Bytes& lead = after_lead ? kLeadRecord : Bytes{};
    TestSource source(kind, concat({lead, c.input}));
    RecordReader reader(source.get());
    if (after_lead) {
      // The lead record must be consumed first so the failing read starts at the lead record's end
      // rather than at zero.
      ASSERT_TRUE(reader.read_record("NET").ok());
    }
    expect_error(reader.read_record("SPD"), c.kind, lead.size() + c.offset, c.message);
  }
}

// Builds a unique test name from the source kind's name, obtained through source_kind_name with
// the parameter index, followed by the case name.
std::string failure_name(
    const ::testing::TestParamInfo<std::tuple<SourceKind, FramingFailure>>& info) {
  return testing::source_kind_name({std::get<0>(info.param), info.index}) +
         std::get<1>(info.param).name;
}

// Crosses every source kind with every framing case.
INSTANTIATE_TEST_SUITE_P(AllSources, ReadRecordFailureTest,
                         ::testing::Combine(testing::kAllSourceKinds,
                                            ::testing::ValuesIn(framing_failures())),
                         failure_name);

// --- read_record successes and the tag check --------------------------------------------------

class RecordReaderTest : public ::testing::TestWithParam<SourceKind> {};

// The input holds a 10-byte NET record, a 4-byte record with an empty payload, a 20004-byte
// record, kEndRecord, and trailing bytes that must never be counted.
TEST_P(RecordReaderTest, ReadsRecordsBackToBackAndNothingAfterEnd) {
  const Bytes big = pattern_bytes(20000);
  const Bytes input = concat({framed(to_bytes("NET x\n")), declared(4), framed(big), kEndRecord,
                              to_bytes("trailing junk \xFF")});
  TestSource source(GetParam(), input);
  RecordReader reader(source.get());

  auto net = reader.read_record("NET");
  ASSERT_TRUE(net.ok());
  EXPECT_EQ(as_bytes(net->bytes()), to_bytes("NET x\n"));
  // 4 length bytes plus 6 payload bytes.
  EXPECT_EQ(reader.consumed(), 10u);

  // The name passed to read_record only labels error messages, as the failure cases show. It is
  // not matched against the payload, which is why a record with an empty payload reads under "ID".
  auto empty = reader.read_record("ID");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
  // 10 plus the 4-byte length field of the empty record.
  EXPECT_EQ(reader.consumed(), 14u);

  auto large = reader.read_record("NOD");
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(as_bytes(large->bytes()), big);

  auto end = reader.read_record("END");
  ASSERT_TRUE(end.ok());
  // The tag is checked separately from the read. The offset argument is only used in the error
  // this would return.
  EXPECT_TRUE(expect_tag(end->bytes(), kEndTag, reader.consumed()).ok());
  // 14 plus 20000 + 4 for the large record plus 8 for kEndRecord. The trailing junk after END is
  // not included.
  EXPECT_EQ(reader.consumed(), 14u + 20004u + 8u);
}

// Framed, these payloads are 8191, 8192 and 8196 bytes in total, then just over 1 MiB and exactly
// 3 MiB of payload.
TEST_P(RecordReaderTest, PayloadsOfEverySizeArriveIntact) {
  // Around the read buffer, and past the first step of the file payload buffer's growth.
  for (const std::size_t size : {std::size_t{8187}, std::size_t{8188}, std::size_t{8192},
                                 std::size_t{(1 << 20) + 5}, std::size_t{3 << 20}}) {
    SCOPED_TRACE("payload of " + std::to_string(size));
    const Bytes payload = pattern_bytes(size);
    TestSource source(GetParam(), concat({framed(payload), kEndRecord}));
    RecordReader reader(source.get());
    auto record = reader.read_record("LNK");
    ASSERT_TRUE(record.ok());
    // Compares the multi-megabyte payloads in place instead of copying them into another vector.
    EXPECT_TRUE(std::ranges::equal(record->bytes(), payload));
    EXPECT_EQ(reader.consumed(), size + 4);
  }
}

// The second record's payload starts with four bytes that are not the NOD tag, but read_record
// still succeeds because it does not check tags.
TEST_P(RecordReaderTest, WrongTagPointsJustPastTheRecord) {
  const Bytes input = concat({kLeadRecord, framed(to_bytes(std::string_view("NOX\0rows", 8)))});
  TestSource source(GetParam(), input);
  RecordReader reader(source.get());
  ASSERT_TRUE(reader.read_record("NET").ok());
  auto nod = reader.read_record("NOD");
  ASSERT_TRUE(nod.ok());
  // The offset passed in is consumed() after both records, which equals input.size(), so the error
  // points just past the offending record.
  expect_error(expect_tag(nod->bytes(), kNodTag, reader.consumed()),
               ErrorKind::unexpected_record_tag, input.size(),
               "unexpected record tag: expected NOD, got [0x4E, 0x4F, 0x58, 0x00]");
}

#ifdef KORV_TEST_ALLOCATION_HOOKS
// Atomic because the sanitizer calls the hook from whichever thread allocates.
std::atomic<std::size_t> largest_allocation{0};

// Raises largest_allocation to size if size is larger. A failed compare_exchange_weak reloads
// seen, and the loop ends once size is no longer larger. For example, with seen at 100, a 50-byte
// allocation makes no exchange.
void note_allocation(const volatile void*, std::size_t size) {
  std::size_t seen = largest_allocation.load();
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
}

// Frees are not tracked; only the largest single allocation matters.
void note_free(const volatile void*) {}

// The static local installs the hooks once per process, and a nonzero return is taken as success.
// The hooks stay installed afterwards, so the peak is reset before each measured run so that
// earlier allocations do not count.
std::size_t largest_allocation_during(const std::function<void()>& run) {
  static const bool installed =
      __sanitizer_install_malloc_and_free_hooks(note_allocation, note_free) != 0;
  EXPECT_TRUE(installed);
  largest_allocation = 0;
  run();
  return largest_allocation.load();
}
#endif

// The length field declares 0xFFFFFFFF but only 96 bytes follow. Any single allocation of 16 MiB
// or more during the failing read fails the test, so the reader must not reserve the declared size
// in advance.
TEST_P(RecordReaderTest, HugeDeclaredLengthAllocatesOnlyWhatArrives) {
#ifndef KORV_TEST_ALLOCATION_HOOKS
  GTEST_SKIP() << "allocations are watched through the AddressSanitizer runtime";
#else
  TestSource source(GetParam(), declared(0xFFFFFFFF, pattern_bytes(96)));
  RecordReader reader(source.get());
  const std::size_t largest = largest_allocation_during([&] {
    expect_error(reader.read_record("NOD"), ErrorKind::unexpected_eof, 4u,
                 "unexpected end of file");
  });
  EXPECT_LT(largest, std::size_t{16} << 20);
#endif
}

INSTANTIATE_TEST_SUITE_P(AllSources, RecordReaderTest, testing::kAllSourceKinds,
                         testing::source_kind_name);

// tags and expected are parallel arrays. Each expected row is the four bytes the matching tag must
// equal, and its last byte is the padding byte.
TEST(ExpectTagTest, AcceptsEachTagWithItsPaddingByte) {
  const RecordTag* tags[] = {&kSpdTag, &kCapTag, &kNvrTag, &kLvrTag, &kNodTag, &kLnkTag, &kEndTag};
  const Bytes expected[] = {
      {0x53, 0x50, 0x44, 0x00}, {0x43, 0x41, 0x50, 0x00}, {0x4E, 0x56, 0x52, 0x20},
      {0x4C, 0x56, 0x52, 0x20}, {0x4E, 0x4F, 0x44, 0x00}, {0x4C, 0x4E, 0x4B, 0x00},
      {0x45, 0x4E, 0x44, 0x00},
  };
  for (std::size_t i = 0; i < std::size(tags); ++i) {
    SCOPED_TRACE(tags[i]->name);
    EXPECT_EQ(as_bytes(tags[i]->bytes), expected[i]);
    // Bytes after the four tag bytes are ignored.
    EXPECT_TRUE(expect_tag(concat({expected[i], pattern_bytes(3)}), *tags[i], 0).ok());
    // A payload of exactly the four tag bytes is enough.
    EXPECT_TRUE(expect_tag(expected[i], *tags[i], 0).ok());
  }
}

TEST(ExpectTagTest, FoundBytesArePaddedWithZeros) {
  struct Case {
    Bytes payload;
    const RecordTag* tag;
    std::string message;
  };
  const Case cases[] = {
      {{}, &kNodTag, "unexpected record tag: expected NOD, got [0x00, 0x00, 0x00, 0x00]"},
      {{0x41, 0x42}, &kNodTag, "unexpected record tag: expected NOD, got [0x41, 0x42, 0x00, 0x00]"},
      // Three bytes that, padded, would look like the tag: still too short.
      {{0x4E, 0x4F, 0x44},
       &kNodTag,
       "unexpected record tag: expected NOD, got [0x4E, 0x4F, 0x44, 0x00]"},
      // The padding byte is part of the tag.
      {{0x4E, 0x56, 0x52, 0x00, 0x01},
       &kNvrTag,
       "unexpected record tag: expected NVR, got [0x4E, 0x56, 0x52, 0x00]"},
      {{0x53, 0x50, 0x44, 0x20},
       &kSpdTag,
       "unexpected record tag: expected SPD, got [0x53, 0x50, 0x44, 0x20]"},
      {{0xFF, 0xEE, 0xDD, 0xCC, 0xBB},
       &kEndTag,
       "unexpected record tag: expected END, got [0xFF, 0xEE, 0xDD, 0xCC]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The offset passed in is returned unchanged in the error. The message shows only the first
    // four payload bytes, padded with zeros when fewer arrive.
    expect_error(expect_tag(c.payload, *c.tag, 123456), ErrorKind::unexpected_record_tag, 123456u,
                 c.message);
  }
}

// text_payload returns the bytes before the first NUL, or all of them when there is none. The last
// case has invalid bytes after its NUL and is still accepted, so only the text before the NUL is
// checked as UTF-8.
TEST(TextPayloadTest, TextUpToTheFirstNul) {
  struct Case {
    std::string_view payload;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {std::string_view("\0", 1), ""},
      {"PAR Zones=1", "PAR Zones=1"},
      {std::string_view("ID=R7\0", 6), "ID=R7"},
      {std::string_view("NET caf\xC3\xA9\n\0\xFF\xFE\0\xC0", 15), "NET caf\xC3\xA9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.payload)));
    const Bytes payload = to_bytes(c.payload);
    auto text = text_payload(payload, "NET");
    ASSERT_TRUE(text.ok()) << text.error().display_text();
    EXPECT_EQ(*text, c.text);
  }
}

// The bytes before the NUL hold, in turn, a bare 0xFF, a two-byte sequence cut short by the NUL,
// and an encoded surrogate. The name passed in appears in the message, and these errors carry no
// offset.
TEST(TextPayloadTest, InvalidUtf8BeforeTheNulIsRefused) {
  for (const std::string_view payload :
       {std::string_view("NET \xFF"), std::string_view("ID=\xC3\0", 5),
        std::string_view("PAR \xED\xA0\x80\0ok", 10)}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(payload)));
    expect_error(text_payload(to_bytes(payload), "PAR"), ErrorKind::invalid_text_record,
                 std::nullopt, "invalid PAR record: payload is not valid UTF-8");
  }
}

// --- the output buffer and write_record ------------------------------------------------------

// Records every write that reaches it, or refuses every write.
class RecordingSink : public ByteSink {
 public:
  // With fail set, every write is refused and nothing is recorded.
  explicit RecordingSink(bool fail = false) : fail_(fail) {}
  Status write(std::span<const std::uint8_t> bytes) override {
    // The expected text of this error is shown in the sink-failure test.
    if (fail_) return NetworkError::from_errno(ENOSPC);
    // Each write is kept as a separate element so tests can check where the sink's write
    // boundaries fell.
    writes.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::size_t> write_sizes() const {
    std::vector<std::size_t> sizes;
    for (const Bytes& w : writes) sizes.push_back(w.size());
    return sizes;
  }
  Bytes joined() const {
    Bytes out;
    for (const Bytes& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }

  std::vector<Bytes> writes;

 private:
  bool fail_;
};

// The cases fix an 8192-byte buffer. A write that fits the space left is copied in. Otherwise a
// non-empty buffer is flushed first, and then a write under 8192 bytes is copied in while a larger
// one goes straight to the sink. For example, {9000, 4, 9000, 4}: 9000 passes through, 4 is
// buffered, the buffered 4 is flushed, 9000 passes through, and the last 4 stays buffered.
TEST(OutputBufferTest, GathersSmallWritesAndPassesLargeOnesThrough) {
  struct Case {
    std::vector<std::size_t> writes;
    std::vector<std::size_t> reaching_sink;  // before the final flush
    std::size_t left_in_buffer;
  };
  const Case cases[] = {
      {{4, 10, 100}, {}, 114},
      {{0, 0}, {}, 0},
      {{8192}, {}, 8192},         // fits the empty buffer exactly
      {{8190, 2, 3}, {8192}, 3},  // a full buffer goes out when the next write does not fit
      {{8192, 1}, {8192}, 1},
      {{8000, 500}, {8000}, 500},
      {{10, 8191}, {10}, 8191},     // smaller than the buffer: copied after the flush
      {{10, 8192}, {10, 8192}, 0},  // not smaller: passed straight through
      {{9000}, {9000}, 0},          // an empty buffer is not flushed
      {{9000, 4, 9000, 4}, {9000, 4, 9000}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.writes));
    RecordingSink sink;
    OutputBuffer out(sink);
    Bytes written;
    for (const std::size_t n : c.writes) {
      // Each piece is the slice of a longer pattern that starts at its own stream position, so
      // joined() must equal written, which holds the pieces in write order.
      const Bytes chunk = pattern_bytes(written.size() + n);
      const std::span<const std::uint8_t> piece(chunk.data() + written.size(), n);
      ASSERT_TRUE(out.write(piece).ok());
      written.insert(written.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(sink.write_sizes(), c.reaching_sink);
    ASSERT_TRUE(out.flush().ok());
    std::vector<std::size_t> all = c.reaching_sink;
    // An empty buffer reaches the sink as no write at all, so {0, 0} expects nothing.
    if (c.left_in_buffer > 0) all.push_back(c.left_in_buffer);
    EXPECT_EQ(sink.write_sizes(), all);
    EXPECT_EQ(sink.joined(), written);
  }
}

// The 10-byte write only fills the buffer, so it succeeds. The error first appears at flush, and
// it is returned with the same kind and message when a later write has to reach the sink.
TEST(OutputBufferTest, SinkFailureIsReturnedUnchanged) {
  const std::string message = "I/O error: No space left on device (os error 28)";
  RecordingSink sink(/*fail=*/true);
  OutputBuffer out(sink);
  ASSERT_TRUE(out.write(pattern_bytes(10)).ok());
  expect_error(out.flush(), ErrorKind::io, std::nullopt, message);
  expect_error(out.write(pattern_bytes(9000)), ErrorKind::io, std::nullopt, message);
}

// The length field is the payload size plus 4, in little-endian order. For example, 70000 + 4 =
// 70004 = 0x011174, which is written as 74 11 01 00.
TEST(RecordWriterTest, LengthFieldCountsItselfLittleEndian) {
  struct Case {
    std::size_t payload_size;
    Bytes length_field;
  };
  const Case cases[] = {
      {0, {0x04, 0x00, 0x00, 0x00}},
      {3, {0x07, 0x00, 0x00, 0x00}},
      {0x1233, {0x37, 0x12, 0x00, 0x00}},
      {70000, {0x74, 0x11, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("payload of " + std::to_string(c.payload_size));
    RecordingSink sink;
    OutputBuffer out(sink);
    RecordWriter writer(out);
    const Bytes payload = pattern_bytes(c.payload_size);
    ASSERT_TRUE(writer.write_record(payload, "NOD").ok());
    ASSERT_TRUE(out.flush().ok());
    EXPECT_EQ(sink.joined(), concat({c.length_field, payload}));
  }
}

// The payloads include an empty one, one with an embedded NUL, a large one, and a whole record
// used as a payload. All are written under one name and must read back byte for byte.
TEST(RecordWriterTest, WrittenRecordsReadBack) {
  const std::vector<Bytes> payloads = {
      {}, to_bytes(std::string_view("NET x\n\0", 7)), pattern_bytes(20000), kEndRecord};
  RecordingSink sink;
  OutputBuffer out(sink);
  RecordWriter writer(out);
  for (const Bytes& payload : payloads) ASSERT_TRUE(writer.write_record(payload, "NET").ok());
  ASSERT_TRUE(out.flush().ok());

  for (const SourceKind kind : {SourceKind::kFile, SourceKind::kBytes, SourceKind::kView}) {
    TestSource source(kind, sink.joined());
    RecordReader reader(source.get());
    for (const Bytes& payload : payloads) {
      auto record = reader.read_record("NET");
      ASSERT_TRUE(record.ok()) << record.error().display_text();
      EXPECT_EQ(as_bytes(record->bytes()), payload);
    }
    // The reader consumes exactly what the writer produced, with nothing left over or missing.
    EXPECT_EQ(reader.consumed(), sink.joined().size());
  }
}

}  // namespace
}  // namespace korvante
