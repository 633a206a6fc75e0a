// The reading of a producer's Arrow C data interface structures, without Python. The schema and
// the arrays are taken over and released together; every field a consumer can check is checked
// before a value is read (lengths, offsets and their sums, buffer and child counts, null
// pointers, string offsets, string views, dictionary indexes); values are then copied or packed
// into memory the caller provides. What no consumer can check is the size of a buffer: it is
// trusted to hold what the array's own length, offset and offsets say.
//
// The extension turns the columns into NumPy arrays (arrow_import.cpp); the fuzz target drives
// the same code over structures it builds from its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "arrow_abi.hpp"

namespace korvante::arrow {

// Why an import stops: the producer's structures break the interface (malformed), or its stream
// reported an error.
class Refusal : public std::runtime_error {
 public:
  enum class Kind { malformed, stream_failed };
  Refusal(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// What an import took over: the schema and every batch, released when this goes (views on the
// producer's buffers keep it alive).
class Imported {
 public:
  Imported() = default;
  Imported(const Imported&) = delete;
  Imported& operator=(const Imported&) = delete;
  ~Imported();

  ArrowSchema schema{};
  std::vector<ArrowArray> batches;
};

// Reads the stream's schema and every batch into `into`; the stream is released on return.
void read_stream(ArrowArrayStream stream, Imported& into);

enum class Kind { int_, uint_, float_, boolean, string, null, other };
const char* kind_name(Kind kind);  // "int", "uint", "float", "bool", "string", "null", "other"

// One chunk of a column: the producer's array seen at an offset (its own plus its parent's).
struct Chunk {
  const ArrowArray* array;
  std::int64_t offset;
  std::int64_t length;
};

// A column of the import, checked. `format` is the schema's, or "dictionary<FORMAT>".
struct Column {
  std::string name;
  Kind kind = Kind::other;
  std::string format;
  char number_code = 0;   // the format character of a number column
  std::size_t width = 0;  // its bytes per value
  const ArrowSchema* schema = nullptr;
  std::vector<Chunk> chunks;
  std::int64_t rows = 0;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// The columns of an import (a field of a struct each, or the one array), every column of a
// kind the package reads checked in full; a column of another kind is only named. Throws a
// Refusal naming the column.
std::vector<Column> checked_columns(const Imported& imported);

// A number column's values where they lie, when it is one chunk of at least one row.
const std::byte* numbers_in_place(const Column& column);
// The values of a number column into `rows * width` bytes.
void copy_numbers(const Column& column, std::byte* out);
// The values of a bool column into `rows` entries.
void unpack_booleans(const Column& column, bool* out);
// Whether the column may hold a null row (a null column of any length, a validity buffer with
// nulls counted, or a dictionary that holds null entries).
bool may_have_nulls(const Column& column);
// The null rows of a column into `rows` entries.
void fill_nulls(const Column& column, bool* out);

// Strings as one packed column (nulls as empty values), with the first row that is not UTF-8.
struct PackedStrings {
  std::vector<std::uint64_t> offsets{0};
  std::vector<char> bytes;
  std::int64_t bad_utf8_row = -1;
};
PackedStrings pack_strings(const Column& column);

// A large-utf8 column of one chunk, where it lies: `rows + 1` offsets into `bytes`.
struct StringsInPlace {
  const std::int64_t* offsets;
  const char* bytes;
  std::int64_t bad_utf8_row;
};
std::optional<StringsInPlace> strings_in_place(const Column& column);

}  // namespace korvante::arrow
