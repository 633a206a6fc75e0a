// Tagged values, the encoding of every number and string in a data record. One tag byte decides
// a value's kind and its encoded size, so a value can be stepped over without knowing its field.
// Positions are indexes into the byte range given; no read goes at or beyond its end. The
// number and skip paths are inline because they run once per value of every record; errors
// are built only on failure.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "field.hpp"
#include "result.hpp"
#include "table.hpp"

namespace korvante {

enum class TagKind : std::uint8_t { invalid, number, string };

struct TagInfo {
  TagKind kind = TagKind::invalid;
  // Total encoded size, tag included. For 0xFF only the tag and its length byte are counted:
  // the string bytes that follow are given by that length byte.
  std::uint8_t size = 0;
};

namespace detail {

constexpr std::array<TagInfo, 256> make_tag_table() {
  std::array<TagInfo, 256> table{};
  for (unsigned tag = 0; tag < 256; ++tag) {
    const auto number = [](unsigned size) { return TagInfo{TagKind::number, std::uint8_t(size)}; };
    if (tag < 0x48) {
      table[tag] = number(1);
    } else if (tag < 0x80) {
      // Integer forms: bits 3..4 give the payload width, bits 0..2 the top of the magnitude.
      table[tag] = number(1 + ((tag >> 3) & 3));
    } else if (tag <= 0x88) {
      table[tag] = number(1 + (tag - 0x80));
    } else if (tag >= 0x90 && tag <= 0x9F) {
      table[tag] = number(2 + (tag & 3));
    } else if (tag == 0xA4) {
      table[tag] = number(5);
    } else if (tag >= 0xC0) {
      table[tag] = {TagKind::string, std::uint8_t(tag == 0xFF ? 2 : 1 + (tag - 0xC0))};
    }
  }
  return table;
}

// Errors of the inline paths, built out of line so the hot code stays small.
[[gnu::cold]] std::unique_ptr<NetworkError> end_of_data();
[[gnu::cold]] std::unique_ptr<NetworkError> bad_tag(std::uint8_t tag);

// The eight bytes at bytes as a little-endian integer.
[[gnu::always_inline]] inline std::uint64_t load_le64(const std::uint8_t* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// A mask of the low n bytes (n from 0 to 7).
[[gnu::always_inline]] constexpr std::uint64_t low_bytes(unsigned n) {
  return (std::uint64_t{1} << (8 * n)) - 1;
}

// The magnitude of an integer form (tags 0x48 to 0x7F) from the eight bytes starting at its tag:
// bits 3..4 of the tag give the payload width, bits 0..2 the top of the magnitude.
[[gnu::always_inline]] constexpr std::uint64_t integer_magnitude(std::uint64_t word) {
  const auto tag = static_cast<unsigned>(word & 0xFF);
  const unsigned width = (tag >> 3) & 3;
  return (std::uint64_t{tag & 7u} << (8 * width)) | ((word >> 8) & low_bytes(width));
}

}  // namespace detail

// The longest encoding of a number, tag included.
inline constexpr std::size_t kMaxNumberSize = 9;

inline constexpr std::array<TagInfo, 256> kTagTable = detail::make_tag_table();

// The number encoded at v, whose first byte is a numeric tag, when kMaxNumberSize bytes can be
// read from v whatever the value's own size: the payload of every form up to eight bytes long
// is then taken from one eight-byte load, without a branch on its width.
[[gnu::always_inline]] inline double number_at_padded(const std::uint8_t* v) {
  const std::uint64_t word = detail::load_le64(v);
  const auto tag = static_cast<unsigned>(word & 0xFF);
  const std::uint64_t payload = word >> 8;
  if (tag < 0x48) return tag;
  if (tag < 0x80) {
    const auto magnitude = static_cast<double>(detail::integer_magnitude(word));
    // Negation sets the sign, so a zero magnitude in a negative form reads as -0.0.
    return tag >= 0x60 ? -magnitude : magnitude;
  }
  if (tag >= 0x90 && tag <= 0x9F) {
    static constexpr double kDivisor[4] = {10.0, 100.0, 1000.0, 10000.0};
    const std::uint64_t n = payload & detail::low_bytes((tag & 3) + 1);
    return static_cast<double>(n) / kDivisor[(tag >> 2) & 3];
  }
  if (tag == 0x88) return std::bit_cast<double>(detail::load_le64(v + 1));
  if (tag == 0xA4) return std::bit_cast<float>(static_cast<std::uint32_t>(payload));
  // Tags 0x80 to 0x87: the n payload bytes are the most significant bytes of the float64.
  const unsigned n = tag - 0x80;
  if (n == 0) return 0.0;
  return std::bit_cast<double>((payload & detail::low_bytes(n)) << (8 * (8 - n)));
}

// The number encoded in the size bytes at v (its tag's size), read through a padded copy.
inline double number_at(const std::uint8_t* v, std::size_t size) {
  std::uint8_t padded[kMaxNumberSize] = {};
  std::memcpy(padded, v, size);
  return number_at_padded(padded);
}

struct NumericValue {
  double value;
  std::size_t next;  // position after the value
};

struct StringValue {
  std::string_view bytes;  // exactly as stored, a view into the decoded range
  std::size_t next;
};

// A number at p. A string tag fails as invalid_tag before any length check.
[[gnu::always_inline]] inline Result<NumericValue> decode_numeric(
    std::span<const std::uint8_t> bytes, std::size_t p) {
  if (p >= bytes.size()) [[unlikely]] {
    return Result<NumericValue>(detail::end_of_data());
  }
  const std::uint8_t tag = bytes[p];
  const TagInfo info = kTagTable[tag];
  if (info.kind != TagKind::number) [[unlikely]] {
    return Result<NumericValue>(detail::bad_tag(tag));
  }
  if (info.size > bytes.size() - p) [[unlikely]] {
    return Result<NumericValue>(detail::end_of_data());
  }
  return NumericValue{number_at(bytes.data() + p, info.size), p + info.size};
}

// A byte string at p, returned as stored.
inline Result<StringValue> decode_string(std::span<const std::uint8_t> bytes, std::size_t p) {
  if (p >= bytes.size()) [[unlikely]] {
    return Result<StringValue>(detail::end_of_data());
  }
  const std::uint8_t tag = bytes[p];
  if (tag < 0xC0) [[unlikely]] {
    return Result<StringValue>(detail::bad_tag(tag));
  }
  std::size_t start = p + 1;
  std::size_t length = tag - 0xC0u;
  if (tag == 0xFF) {
    if (bytes.size() - p < 2) [[unlikely]] {
      return Result<StringValue>(detail::end_of_data());
    }
    start = p + 2;
    length = bytes[p + 1];
  }
  if (length > bytes.size() - start) [[unlikely]] {
    return Result<StringValue>(detail::end_of_data());
  }
  return StringValue{{reinterpret_cast<const char*>(bytes.data()) + start, length}, start + length};
}

// The position after any valid value at p; nothing is decoded or examined beyond its size.
[[gnu::always_inline]] inline Result<std::size_t> skip_value(std::span<const std::uint8_t> bytes,
                                                             std::size_t p) {
  if (p >= bytes.size()) [[unlikely]] {
    return Result<std::size_t>(detail::end_of_data());
  }
  const std::uint8_t tag = bytes[p];
  const TagInfo info = kTagTable[tag];
  if (info.kind == TagKind::invalid) [[unlikely]] {
    return Result<std::size_t>(detail::bad_tag(tag));
  }
  std::size_t size = info.size;
  if (tag == 0xFF) {
    if (bytes.size() - p < 2) [[unlikely]] {
      return Result<std::size_t>(detail::end_of_data());
    }
    size += bytes[p + 1];
  }
  if (size > bytes.size() - p) [[unlikely]] {
    return Result<std::size_t>(detail::end_of_data());
  }
  return p + size;
}

// The error of a numeric field whose value failed to decode: a string tag becomes a type
// mismatch naming the field; any other failure is kept.
std::unique_ptr<NetworkError> numeric_field_error(const FieldDef& field,
                                                  std::unique_ptr<NetworkError> error);

// Decodes the value at p for a numeric field and appends it to the field's column.
[[gnu::always_inline]] inline Result<std::size_t> decode_field_value(
    const FieldDef& field, std::span<const std::uint8_t> bytes, std::size_t p,
    NumericColumn& column) {
  auto value = decode_numeric(bytes, p);
  if (!value.ok()) [[unlikely]] {
    return Result<std::size_t>(numeric_field_error(field, value.take_error()));
  }
  column.values.push_back(value->value);
  return value->next;
}

// Decodes the value at p for a string field: trailing blanks and NULs are trimmed, ill-formed
// UTF-8 is repaired, and the result must fit the field's max_size before it is appended. The
// position returned is past the stored value. On failure the column is left unchanged.
Result<std::size_t> decode_field_value(const FieldDef& field, std::span<const std::uint8_t> bytes,
                                       std::size_t p, StringColumn& column);

namespace detail {
[[gnu::cold]] std::unique_ptr<NetworkError> string_too_long(std::size_t size);
}  // namespace detail

// The longest encoding of a string, tag and length byte included.
inline constexpr std::size_t kMaxStringValueSize = 2 + kMaxStringBytes;

// Writes the encoded string as held (nothing trimmed or re-encoded) at out, which has room for
// kMaxStringValueSize bytes, and returns the position after it; a value over 255 bytes fails
// with value_out_of_range and writes nothing.
inline Result<std::uint8_t*> encode_string_to(std::string_view value, std::uint8_t* out) {
  const std::size_t n = value.size();
  if (n > kMaxStringBytes) [[unlikely]] {
    return Result<std::uint8_t*>(detail::string_too_long(n));
  }
  if (n <= 62) {
    *out++ = static_cast<std::uint8_t>(0xC0 + n);
  } else {
    *out++ = 0xFF;
    *out++ = static_cast<std::uint8_t>(n);
  }
  if (n > 0) std::memcpy(out, value.data(), n);
  return out + n;
}

// Appends the encoded string as encode_string_to writes it; on failure appends nothing.
Status encode_string(std::string_view value, std::vector<std::uint8_t>& out);

}  // namespace korvante
