/*
 * Maps each error kind to its name and category through one table indexed by the kind's value,
 * builds a NetworkError per kind by filling only the detail fields that kind's message reads, and
 * renders the message from those fields. Each factory leaves the offset absent; display_text adds
 * it once a caller has set it. message picks text_, detail_, third_, a_, b_ or bytes_ by kind, so
 * a factory and its message case must agree on which field carries which detail.
 */
#include "error.hpp"

#include <array>
#include <cstring>

namespace korvante {
namespace {

// One table row: the text kind_name returns and the category category_of returns for the kind at
// that row's index.
struct KindInfo {
  std::string_view name;
  ErrorCategory category;
};

// Row i describes ErrorKind i; a test checks the table against the enumeration.
constexpr std::array<KindInfo, kErrorKindCount> kKinds{{
    {"io", ErrorCategory::io},
    {"unexpected_eof", ErrorCategory::parse},
    {"invalid_record_length", ErrorCategory::parse},
    {"invalid_banner", ErrorCategory::parse},
    {"invalid_text_record", ErrorCategory::parse},
    {"invalid_par", ErrorCategory::parse},
    {"unexpected_record_tag", ErrorCategory::parse},
    {"invalid_schema", ErrorCategory::parse},
    {"invalid_spdcap", ErrorCategory::parse},
    {"invalid_rle", ErrorCategory::parse},
    {"invalid_tag", ErrorCategory::parse},
    {"sub_record_overflow", ErrorCategory::parse},
    {"field_not_found", ErrorCategory::validation},
    {"field_type_mismatch", ErrorCategory::validation},
    {"invalid_structural_id", ErrorCategory::validation},
    {"column_length_mismatch", ErrorCategory::validation},
    {"missing_structural_column", ErrorCategory::validation},
    {"row_count_mismatch", ErrorCategory::parse},
    {"duplicate_field_name", ErrorCategory::validation},
    {"reserved_field_name", ErrorCategory::validation},
    {"value_out_of_range", ErrorCategory::validation},
}};

}  // namespace

// Reserves the text's size plus the two quotation marks, so the result is built in one allocation;
// quotation marks inside the text are copied as they are.
std::string in_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

// Indexes kKinds by the kind's numeric value, so the table's rows must stay in the enumeration's
// order.
std::string_view kind_name(ErrorKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].name;
}

// Same lookup as kind_name; row_count_mismatch is filed under parse, while the kinds listed around
// it are validation.
ErrorCategory category_of(ErrorKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].category;
}

// The high nibble picks the first digit and the low nibble the second: 200 gives 200 >> 4 = 12, so
// 'C', and 200 & 0x0F = 8, so "0xC8".
std::string hex_byte(std::uint8_t byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return std::string{'0', 'x', kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

// from_errno and nul_in_path both go through here, so every operating-system failure shares the io
// kind and the "I/O error: " prefix of its message.
NetworkError NetworkError::io(std::string text) {
  NetworkError e(ErrorKind::io);
  e.detail_ = std::move(text);
  return e;
}

NetworkError NetworkError::from_errno(int code) {
  // strerror_r in its GNU form may return a static string instead of filling the buffer.
  char buffer[256] = {};
  // The returned pointer is used rather than buffer for that reason; code 2, for example, yields
  // the system's text followed by " (os error 2)".
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return io(std::string(text) + " (os error " + std::to_string(code) + ")");
}

NetworkError NetworkError::nul_in_path() {
  return io("file name contained an unexpected NUL byte");
}

NetworkError NetworkError::unexpected_eof() {
  return NetworkError(ErrorKind::unexpected_eof);
}

// The length goes into a_, and the message reports it against the minimum of 4.
NetworkError NetworkError::invalid_record_length(std::string_view record, std::uint32_t length) {
  NetworkError e(ErrorKind::invalid_record_length);
  e.text_ = record;
  e.a_ = length;
  return e;
}

NetworkError NetworkError::invalid_banner() {
  return NetworkError(ErrorKind::invalid_banner);
}

NetworkError NetworkError::invalid_text_record(std::string_view record, std::string detail) {
  NetworkError e(ErrorKind::invalid_text_record);
  e.text_ = record;
  e.detail_ = std::move(detail);
  return e;
}

NetworkError NetworkError::invalid_par(std::string detail) {
  NetworkError e(ErrorKind::invalid_par);
  e.detail_ = std::move(detail);
  return e;
}

// All four found bytes are kept in bytes_; the message prints each of them with hex_byte.
NetworkError NetworkError::unexpected_record_tag(std::string_view expected,
                                                 std::array<std::uint8_t, 4> found) {
  NetworkError e(ErrorKind::unexpected_record_tag);
  e.text_ = expected;
  e.bytes_ = found;
  return e;
}

NetworkError NetworkError::invalid_schema(std::string_view record, std::string detail) {
  NetworkError e(ErrorKind::invalid_schema);
  e.text_ = record;
  e.detail_ = std::move(detail);
  return e;
}

NetworkError NetworkError::invalid_spdcap(std::string detail) {
  NetworkError e(ErrorKind::invalid_spdcap);
  e.detail_ = std::move(detail);
  return e;
}

NetworkError NetworkError::invalid_rle(std::string detail) {
  NetworkError e(ErrorKind::invalid_rle);
  e.detail_ = std::move(detail);
  return e;
}

// Only bytes_[0] is set; tag_byte reads it back.
NetworkError NetworkError::invalid_tag(std::uint8_t byte) {
  NetworkError e(ErrorKind::invalid_tag);
  e.bytes_[0] = byte;
  return e;
}

// a_ holds the declared size and b_ the consumed size, read in that order by the message.
NetworkError NetworkError::sub_record_overflow(std::uint64_t declared, std::uint64_t consumed) {
  NetworkError e(ErrorKind::sub_record_overflow);
  e.a_ = declared;
  e.b_ = consumed;
  return e;
}

NetworkError NetworkError::field_not_found(std::string name) {
  NetworkError e(ErrorKind::field_not_found);
  e.text_ = std::move(name);
  return e;
}

// The only kind that uses all three text fields: the name, the expected type and the actual type.
NetworkError NetworkError::field_type_mismatch(std::string name, std::string_view expected,
                                               std::string_view actual) {
  NetworkError e(ErrorKind::field_type_mismatch);
  e.text_ = std::move(name);
  e.detail_ = expected;
  e.third_ = actual;
  return e;
}

NetworkError NetworkError::invalid_structural_id(std::string_view column, std::string detail) {
  NetworkError e(ErrorKind::invalid_structural_id);
  e.text_ = column;
  e.detail_ = std::move(detail);
  return e;
}

NetworkError NetworkError::column_length_mismatch(std::string column, std::uint64_t expected,
                                                  std::uint64_t actual) {
  NetworkError e(ErrorKind::column_length_mismatch);
  e.text_ = std::move(column);
  e.a_ = expected;
  e.b_ = actual;
  return e;
}

NetworkError NetworkError::missing_structural_column(std::string_view column) {
  NetworkError e(ErrorKind::missing_structural_column);
  e.text_ = column;
  return e;
}

NetworkError NetworkError::row_count_mismatch(std::string_view record, std::uint64_t expected,
                                              std::uint64_t actual) {
  NetworkError e(ErrorKind::row_count_mismatch);
  e.text_ = record;
  e.a_ = expected;
  e.b_ = actual;
  return e;
}

NetworkError NetworkError::duplicate_field_name(std::string name) {
  NetworkError e(ErrorKind::duplicate_field_name);
  e.text_ = std::move(name);
  return e;
}

NetworkError NetworkError::reserved_field_name(std::string name) {
  NetworkError e(ErrorKind::reserved_field_name);
  e.text_ = std::move(name);
  return e;
}

NetworkError NetworkError::value_out_of_range(std::string detail) {
  NetworkError e(ErrorKind::value_out_of_range);
  e.detail_ = std::move(detail);
  return e;
}

// n writes numeric details in decimal. For example, row_count_mismatch("NOD", 5, 4) renders as
// "NOD row count mismatch: expected 5, got 4".
std::string NetworkError::message() const {
  const auto n = [](std::uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case ErrorKind::io:
      return "I/O error: " + detail_;
    case ErrorKind::unexpected_eof:
      return "unexpected end of file";
    case ErrorKind::invalid_record_length:
      return "invalid " + text_ + " record length: " + n(a_) + " bytes (minimum 4)";
    case ErrorKind::invalid_banner:
      return "invalid or missing banner record";
    case ErrorKind::invalid_text_record:
      return "invalid " + text_ + " record: " + detail_;
    case ErrorKind::invalid_par:
      return "invalid parameter record (PAR): " + detail_;
    case ErrorKind::unexpected_record_tag:
      return "unexpected record tag: expected " + text_ + ", got [" + hex_byte(bytes_[0]) + ", " +
             hex_byte(bytes_[1]) + ", " + hex_byte(bytes_[2]) + ", " + hex_byte(bytes_[3]) + "]";
    case ErrorKind::invalid_schema:
      return "invalid " + text_ + " schema record: " + detail_;
    case ErrorKind::invalid_spdcap:
      return "invalid SPD/CAP table: " + detail_;
    case ErrorKind::invalid_rle:
      return "invalid RLE stream: " + detail_;
    case ErrorKind::invalid_tag:
      return "invalid tag byte: " + hex_byte(bytes_[0]);
    case ErrorKind::sub_record_overflow:
      return "sub-record overflow: declared " + n(a_) + " bytes, consumed " + n(b_);
    case ErrorKind::field_not_found:
      return "field " + in_quotes(text_) + " not found in schema";
    case ErrorKind::field_type_mismatch:
      return "field " + in_quotes(text_) + " type mismatch: expected " + detail_ + ", got " + third_;
    case ErrorKind::invalid_structural_id:
      return "invalid structural ID in " + in_quotes(text_) + ": " + detail_;
    case ErrorKind::column_length_mismatch:
      return "column " + in_quotes(text_) + " length mismatch: expected " + n(a_) + " rows, got " +
             n(b_);
    case ErrorKind::missing_structural_column:
      return "missing required structural column: " + in_quotes(text_);
    case ErrorKind::row_count_mismatch:
      return text_ + " row count mismatch: expected " + n(a_) + ", got " + n(b_);
    case ErrorKind::duplicate_field_name:
      return "duplicate field name: " + in_quotes(text_);
    case ErrorKind::reserved_field_name:
      return in_quotes(text_) + " is a reserved structural field name";
    case ErrorKind::value_out_of_range:
      return "value out of range: " + detail_;
  }
  // Reached only by a kind value outside the enumeration, since every listed kind returns from the
  // switch.
  return "internal error: unknown error kind";
}

// With offset 12 set, unexpected_eof reads "at byte offset 12: unexpected end of file".
std::string NetworkError::display_text() const {
  if (!offset_) return message();
  return "at byte offset " + std::to_string(*offset_) + ": " + message();
}

}  // namespace korvante
