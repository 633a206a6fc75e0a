/*
 * Converts the 891-cell speed and capacity tables to and from record payloads. A payload holds the
 * tag, a little-endian 16-bit sub-record length, three fixed header bytes, then the run stream of
 * each raw value's low bytes followed by the stream of its high bytes. Encoding scales speeds by
 * 10, then rounds, clamps and splits each cell before run-encoding both planes. Decoding checks
 * the fixed bytes, then decodes the high stream from where the low one ended.
 */
#include "spdcap.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "record.hpp"

namespace korvante {
namespace {

constexpr std::array<std::uint8_t, 3> kHeaderBytes{0x20, 0x80, 0xC0};
// Payload offset of the first header byte: run-decoding offsets count from here.
constexpr std::size_t kBodyOffset = 6;
// When set in a run header, the low 15 bits are a repeat count and one value byte follows. When
// clear, the header is the length of a literal run.
constexpr std::uint16_t kConstantRunBit = 0x8000;

// The nearest integer to v, halves away from zero, clamped to 0..65535; NaN gives 0.
std::uint16_t raw_cell(double v) {
  if (!(v > 0)) return 0;
  if (v >= 65535) return 65535;
  // For example, a speed of 3.25 scales to 32.5 and rounds to 33, and 70000 clamps to 65535.
  return static_cast<std::uint16_t>(std::round(v));
}

void append_u16le(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

}  // namespace

Result<LookupTable> decode_lookup_table(std::span<const std::uint8_t> payload, bool scale_speed) {
  // Each check names the first part the payload cannot hold: 4 tag bytes, the length at offsets
  // 4..5, and the 3 header bytes from offset 6. Nine bytes is the least that passes.
  if (payload.size() <= 3) return NetworkError::invalid_spdcap("payload too short for tag");
  if (payload.size() <= 5) {
    return NetworkError::invalid_spdcap("payload too short for sub-record length");
  }
  if (payload.size() <= 8) return NetworkError::invalid_spdcap("payload too short for header");
  const auto body = payload.subspan(kBodyOffset);
  if (!std::equal(kHeaderBytes.begin(), kHeaderBytes.end(), body.begin())) {
    return NetworkError::invalid_spdcap("invalid header bytes: [" + hex_byte(body[0]) + ", " +
                                        hex_byte(body[1]) + ", " + hex_byte(body[2]) +
                                        "], expected [0x20, 0x80, 0xC0]");
  }
  // The sub-record length field is not trusted for anything: the streams delimit themselves.
  KORV_ASSIGN_OR_RETURN(const DecodedRuns low, decode_table_runs(body, kHeaderBytes.size()));
  KORV_ASSIGN_OR_RETURN(const DecodedRuns high,
                        decode_table_runs(body, kHeaderBytes.size() + low.size));

  LookupTable table;
  for (std::size_t i = 0; i < kLookupCells; ++i) {
    // For example, high byte 1 and low byte 44 give raw 300, which is a speed of 30.0 or a
    // capacity of 300.
    const double raw = static_cast<double>(high.plane[i] * 256 + low.plane[i]);
    table.cells[i] = scale_speed ? raw / 10 : raw;
  }
  return table;
}

Result<DecodedRuns> decode_table_runs(std::span<const std::uint8_t> body, std::size_t start) {
  DecodedRuns out{};
  std::size_t filled = 0;
  std::size_t p = start;
  const auto remaining = [&] { return p < body.size() ? body.size() - p : 0; };
  // Counts are checked before anything is written, so the fixed plane is never overrun.
  const auto too_many = [](std::size_t count) {
    return NetworkError::invalid_rle("RLE produced " + std::to_string(count) +
                                     " values, expected " + std::to_string(kLookupCells));
  };
  // Runs are read until exactly 891 cells are filled, and a stream that stops short ends in a
  // truncation error. A zero-length run only consumes its bytes.
  while (true) {
    if (remaining() < 2) {
      return NetworkError::invalid_rle("truncated RLE header at offset " + std::to_string(p) +
                                       ": need 2 bytes, have " + std::to_string(remaining()));
    }
    // For example, bytes 0x7B 0x83 give 0x837B: a constant run of 891 cells that fills the whole
    // plane from one value byte.
    const auto h = static_cast<std::uint16_t>(body[p] | (body[p + 1] << 8));
    p += 2;
    if (h & kConstantRunBit) {
      if (remaining() == 0) {
        return NetworkError::invalid_rle("truncated constant run: missing value byte");
      }
      const std::size_t count = h & 0x7FFF;
      if (filled + count > kLookupCells) return too_many(filled + count);
      std::fill_n(out.plane.begin() + filled, count, body[p]);
      filled += count;
      p += 1;
    } else {
      if (remaining() < h) {
        return NetworkError::invalid_rle("truncated literal run at offset " + std::to_string(p) +
                                         ": need " + std::to_string(h) + " bytes, have " +
                                         std::to_string(remaining()));
      }
      if (filled + h > kLookupCells) return too_many(filled + h);
      std::copy_n(body.begin() + p, h, out.plane.begin() + filled);
      filled += h;
      p += h;
    }
    if (filled == kLookupCells) {
      // This is counted from start, so it is the stream's length in bytes.
      out.size = p - start;
      return out;
    }
  }
}

std::vector<std::uint8_t> encode_lookup_table(const LookupTable& table, bool scale_speed) {
  Plane low;
  Plane high;
  for (std::size_t i = 0; i < kLookupCells; ++i) {
    const double cell = table.cells[i];
    const std::uint16_t raw = raw_cell(scale_speed ? cell * 10 : cell);
    low[i] = static_cast<std::uint8_t>(raw & 0xFF);
    high[i] = static_cast<std::uint8_t>(raw >> 8);
  }
  const std::vector<std::uint8_t> a = encode_table_runs(low);
  const std::vector<std::uint8_t> b = encode_table_runs(high);

  const RecordTag& tag = scale_speed ? kSpdTag : kCapTag;
  // A plane byte costs at most 3 stream bytes, so the length always fits its 16 bits.
  const std::size_t sub_record_length = 2 + kHeaderBytes.size() + a.size() + b.size();
  std::vector<std::uint8_t> payload;
  payload.reserve(tag.bytes.size() + sub_record_length);
  payload.insert(payload.end(), tag.bytes.begin(), tag.bytes.end());
  append_u16le(payload, sub_record_length);
  payload.insert(payload.end(), kHeaderBytes.begin(), kHeaderBytes.end());
  payload.insert(payload.end(), a.begin(), a.end());
  payload.insert(payload.end(), b.begin(), b.end());
  return payload;
}

// Constant runs for every repetition of three or more equal bytes; literal runs cover everything
// up to the next such repetition or the end of the plane.
std::vector<std::uint8_t> encode_table_runs(const Plane& plane) {
  constexpr std::size_t n = kLookupCells;
  std::vector<std::uint8_t> out;
  out.reserve(n);
  std::size_t p = 0;
  while (p < n) {
    if (p + 2 <= n) {
      std::size_t run = 1;
      while (p + run < n && plane[p + run] == plane[p]) ++run;
      // Three or more equal bytes become a 3-byte constant run, while a pair stays inside a
      // literal.
      if (run >= 3) {
        append_u16le(out, run | kConstantRunBit);
        out.push_back(plane[p]);
        p += run;
        continue;
      }
    }
    // The literal ends where the next triple starts; for example, 7 8 9 9 9 gives the literal 7 8
    // and then a constant run of 9s. Its length is 1..891, so the marker bit is never set in its
    // header.
    std::size_t q = p;
    while (q + 3 <= n && !(plane[q] == plane[q + 1] && plane[q] == plane[q + 2])) ++q;
    // Fewer than three bytes remain, so no triple can start and the literal takes the rest.
    if (q + 3 > n) q = n;
    append_u16le(out, q - p);
    out.insert(out.end(), plane.begin() + p, plane.begin() + q);
    p = q;
  }
  return out;
}

}  // namespace korvante
