// The one error value of the core: a kind from a closed list, the details its message needs,
// and an optional byte offset into the input. Depends on nothing else in the core.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvante {

enum class ErrorKind : std::uint8_t {
  io,
  unexpected_eof,
  invalid_record_length,
  invalid_banner,
  invalid_text_record,
  invalid_par,
  unexpected_record_tag,
  invalid_schema,
  invalid_spdcap,
  invalid_rle,
  invalid_tag,
  sub_record_overflow,
  field_not_found,
  field_type_mismatch,
  invalid_structural_id,
  column_length_mismatch,
  missing_structural_column,
  row_count_mismatch,
  duplicate_field_name,
  reserved_field_name,
  value_out_of_range,
};

inline constexpr std::size_t kErrorKindCount = 21;

enum class ErrorCategory : std::uint8_t { io, parse, validation };

// Kind name as Python sees it ("unexpected_record_tag"), and the kind's category.
std::string_view kind_name(ErrorKind kind);
ErrorCategory category_of(ErrorKind kind);

class NetworkError {
 public:
  // One constructor per kind, each taking all of that kind's details; the offset starts absent.
  static NetworkError io(std::string text);
  static NetworkError from_errno(int code);  // "{strerror} (os error {code})"
  // An operating-system path cannot hold a NUL byte; one that does is refused, never cut short.
  static NetworkError nul_in_path();
  static NetworkError unexpected_eof();
  static NetworkError invalid_record_length(std::string_view record, std::uint32_t length);
  static NetworkError invalid_banner();
  static NetworkError invalid_text_record(std::string_view record, std::string detail);
  static NetworkError invalid_par(std::string detail);
  static NetworkError unexpected_record_tag(std::string_view expected,
                                            std::array<std::uint8_t, 4> found);
  static NetworkError invalid_schema(std::string_view record, std::string detail);
  static NetworkError invalid_spdcap(std::string detail);
  static NetworkError invalid_rle(std::string detail);
  static NetworkError invalid_tag(std::uint8_t byte);
  static NetworkError sub_record_overflow(std::uint64_t declared, std::uint64_t consumed);
  static NetworkError field_not_found(std::string name);
  static NetworkError field_type_mismatch(std::string name, std::string_view expected,
                                          std::string_view actual);
  static NetworkError invalid_structural_id(std::string_view column, std::string detail);
  static NetworkError column_length_mismatch(std::string column, std::uint64_t expected,
                                             std::uint64_t actual);
  static NetworkError missing_structural_column(std::string_view column);
  static NetworkError row_count_mismatch(std::string_view record, std::uint64_t expected,
                                         std::uint64_t actual);
  static NetworkError duplicate_field_name(std::string name);
  static NetworkError reserved_field_name(std::string name);
  static NetworkError value_out_of_range(std::string detail);

  NetworkError&& at(std::uint64_t offset) && {
    offset_ = offset;
    return std::move(*this);
  }
  void set_offset(std::uint64_t offset) { offset_ = offset; }

  ErrorKind kind() const { return kind_; }
  std::string_view kind_name() const { return korvante::kind_name(kind_); }
  ErrorCategory category() const { return category_of(kind_); }
  std::optional<std::uint64_t> offset() const { return offset_; }
  // Only for invalid_tag: the offending byte (the data-record decoder turns some into type errors).
  std::uint8_t tag_byte() const { return bytes_[0]; }

  std::string message() const;
  // "at byte offset {offset}: {message}" when the offset is known, else the message alone.
  std::string display_text() const;

 private:
  explicit NetworkError(ErrorKind kind) : kind_(kind) {}

  ErrorKind kind_;
  std::optional<std::uint64_t> offset_;
  // Details, by kind: text_ is the record, field or column name; detail_ a detail text or a
  // second name; third_ the actual type name; a_ and b_ the numbers; bytes_ the raw bytes.
  std::string text_;
  std::string detail_;
  std::string third_;
  std::uint64_t a_ = 0;
  std::uint64_t b_ = 0;
  std::array<std::uint8_t, 4> bytes_{};
};

// "0x" and two upper-case hexadecimal digits: the byte form of every message.
std::string hex_byte(std::uint8_t byte);
// The text between double quotation marks, verbatim: how messages name fields and columns.
std::string in_quotes(std::string_view text);

}  // namespace korvante
