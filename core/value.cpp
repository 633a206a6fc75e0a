#include "value.hpp"

#include <cassert>
#include <string>

#include "text.hpp"

namespace korvante {
namespace {

// Trailing blanks and NULs are padding of fixed-width writers, not part of the text.
std::string_view trim_padding(std::string_view bytes) {
  std::size_t n = bytes.size();
  while (n > 0 && (bytes[n - 1] == ' ' || bytes[n - 1] == '\0')) --n;
  return bytes.substr(0, n);
}

// Copies bytes to out, replacing each maximal ill-formed subsequence with U+FFFD (the Unicode
// Standard's recommended practice, as Python's "replace" error handler does). out must have
// room for three bytes per input byte. Returns the number of bytes written.
std::size_t repair_utf8(std::string_view bytes, char* out) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::size_t n = bytes.size();
  std::size_t w = 0;
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t lead = byte(i);
    std::size_t length = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the byte after the lead
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) lo = 0xA0;  // no overlong forms
      if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) lo = 0x90;  // no overlong forms
      if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    // k counts the bytes that still form the start of a well-formed sequence.
    std::size_t k = 1;
    while (k < length && i + k < n && byte(i + k) >= lo && byte(i + k) <= hi) {
      lo = 0x80;
      hi = 0xBF;
      ++k;
    }
    if (length != 0 && k == length) {
      for (std::size_t j = 0; j < k; ++j) out[w++] = bytes[i + j];
    } else {
      out[w++] = '\xEF';
      out[w++] = '\xBF';
      out[w++] = '\xBD';
    }
    i += k;
  }
  return w;
}

}  // namespace

namespace detail {

std::unique_ptr<NetworkError> end_of_data() {
  return std::make_unique<NetworkError>(NetworkError::unexpected_eof());
}

std::unique_ptr<NetworkError> bad_tag(std::uint8_t tag) {
  return std::make_unique<NetworkError>(NetworkError::invalid_tag(tag));
}

std::unique_ptr<NetworkError> string_too_long(std::size_t size) {
  return std::make_unique<NetworkError>(NetworkError::value_out_of_range(
      "string length " + std::to_string(size) + " exceeds maximum of 255 bytes"));
}

}  // namespace detail

std::unique_ptr<NetworkError> numeric_field_error(const FieldDef& field,
                                                  std::unique_ptr<NetworkError> error) {
  if (error->kind() == ErrorKind::invalid_tag &&
      kTagTable[error->tag_byte()].kind == TagKind::string) {
    return std::make_unique<NetworkError>(
        NetworkError::field_type_mismatch(field.name, "numeric", "string"));
  }
  return error;
}

Result<std::size_t> decode_field_value(const FieldDef& field, std::span<const std::uint8_t> bytes,
                                       std::size_t p, StringColumn& column) {
  auto value = decode_string(bytes, p);
  if (!value.ok()) {
    const NetworkError& error = value.error();
    if (error.kind() == ErrorKind::invalid_tag &&
        kTagTable[error.tag_byte()].kind == TagKind::number) {
      return NetworkError::field_type_mismatch(field.name, "string", "numeric");
    }
    return Result<std::size_t>(value.take_error());
  }
  std::string_view text = trim_padding(value->bytes);
  std::array<char, 3 * kMaxStringBytes> repaired;
  if (!is_valid_utf8(text)) text = {repaired.data(), repair_utf8(text, repaired.data())};
  assert(field.max_size);  // every string field of a stored schema has one
  const std::size_t max_size = field.max_size.value_or(0);
  if (text.size() > max_size) {
    return NetworkError::value_out_of_range(
        "field \"" + field.name + "\" contains " + std::to_string(text.size()) +
        " bytes, which exceeds max_size " + std::to_string(max_size));
  }
  column.push_back(text);
  return value->next;
}

Status encode_string(std::string_view value, std::vector<std::uint8_t>& out) {
  std::array<std::uint8_t, kMaxStringValueSize> bytes;
  auto end = encode_string_to(value, bytes.data());
  if (!end.ok()) return Status(end.take_error());
  out.insert(out.end(), bytes.data(), *end);
  return {};
}

}  // namespace korvante
