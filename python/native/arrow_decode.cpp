/*
 * Checks streams received through the Arrow C data interface before any of their buffers is read,
 * then copies or points into their values. read_stream pulls the schema and every batch into an
 * Imported, which releases them when it is destroyed. checked_columns turns each field into a
 * Column: a kind taken from its format, plus one chunk per batch, each a window (offset, length)
 * into an array. It also checks every chunk's counts, buffers, offsets, views and dictionary
 * indexes, refusing with a message that names the column. The readers further down index buffers
 * with no bounds checks of their own, so they rely on checked_columns having passed.
 */
#include "arrow_decode.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "text.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace korvante::arrow {
namespace {

// Bounds the uint64 dictionary indexes that can be used as int64, and the last row of a chunk
// before its offsets are counted.
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

// a + b, or nothing when the sum leaves int64.
std::optional<std::int64_t> sum(std::int64_t a, std::int64_t b) {
  // For example, a = kMaxInt64 and b = 1 gives nothing rather than a wrapped negative value.
  std::int64_t result;
  if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
  return result;
}

// Every check below fails through this, so all refusals of malformed input are of Kind::malformed.
[[noreturn]] void refuse(const std::string& message) {
  throw Refusal(Refusal::Kind::malformed, message);
}

// Whether the page holding `address` is mapped. A buffer's size is not part of the interface, so
// an offset that points far outside its buffer (to memory never mapped) is caught only this way.
bool is_mapped(const void* address) {
#if defined(__unix__) || defined(__APPLE__)
  // The page size is read once. The mask needs it to be a power of two: with 4096, an address of
  // 0x12345 rounds down to 0x12000.
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) & ~(page - 1));
#if defined(__APPLE__)
  char residency;
#else
  unsigned char residency;
#endif
  return mincore(start, 1, &residency) == 0;  // fails with ENOMEM on an unmapped page
#else
  (void)address;
  // Where mincore is not available, every address counts as mapped.
  return true;
#endif
}

// Checks of one column (or of a batch), each naming it in its refusal.
class Checker {
 public:
  // The subject starts every refusal, giving messages such as: Arrow column "speed" is malformed:
  // a negative length.
  explicit Checker(std::string subject) : subject_(std::move(subject)) {}

  static Checker column(std::string_view name) {
    return Checker("Arrow column \"" + std::string(name) + "\"");
  }

  void require(bool holds, std::string_view what) const {
    if (!holds) refuse(subject_ + " is malformed: " + std::string(what));
  }

  // The fields of any array that go together: counts, their pointers, and offset + length.
  void array_fields(const ArrowArray& array) const {
    // Once these hold, offset + length fits in int64, so the end of a chunk can later be computed
    // without overflow. A null count of -1 is allowed because the interface uses it for "unknown".
    require(array.length >= 0, "a negative length");
    require(array.offset >= 0, "a negative offset");
    require(sum(array.offset, array.length).has_value(), "an offset and length beyond 64 bits");
    require(array.null_count >= -1, "a negative null count");
    require(array.n_buffers >= 0, "a negative buffer count");
    require(array.n_buffers == 0 || array.buffers != nullptr, "a missing buffer list");
    require(array.n_children >= 0, "a negative child count");
    require(array.n_children == 0 || array.children != nullptr, "a missing child list");
  }

  // `count` items of `width` bytes, as a byte count that int64 holds.
  std::int64_t bytes_of(std::int64_t count, std::int64_t width) const {
    // For example, 13 values of width 4 give 52 bytes. A product beyond int64 is refused rather
    // than wrapped.
    std::int64_t bytes;
    require(!__builtin_mul_overflow(count, width, &bytes), "an offset and length beyond 64 bits");
    return bytes;
  }

  // A buffer of which the first `bytes` are read: present unless nothing is read (the interface
  // lets a buffer of size zero be NULL), within the address space, and mapped at both ends.
  void buffer(const void* data, std::int64_t bytes) const {
    // Only the pages of the first and the last byte read are probed. A read counts from the
    // buffer's start, which is why callers pass offset + length rather than length alone.
    if (bytes == 0) return;
    require(data != nullptr, "a missing buffer");
    const auto first = reinterpret_cast<std::uintptr_t>(data);
    // Rules out an address that wraps around, which would otherwise make the computed last byte
    // lie below the first.
    require(first <= std::numeric_limits<std::uintptr_t>::max() - static_cast<std::uint64_t>(bytes),
            "a buffer beyond the address space");
    require(is_mapped(data) && is_mapped(reinterpret_cast<const void*>(
                                   first + static_cast<std::uint64_t>(bytes) - 1)),
            "a buffer beyond mapped memory");
  }

 private:
  std::string subject_;
};

// The bytes of a bitmap of `bits` bits.
std::int64_t bitmap_bytes(std::int64_t bits) {
  // Rounds up to whole bytes: 10 bits need 1 + 1 = 2 bytes, 16 bits need 2.
  return bits / 8 + (bits % 8 != 0);
}

bool bit_set(const void* bitmap, std::int64_t index) {
  const auto* bytes = static_cast<const std::uint8_t*>(bitmap);
  // Arrow bitmaps are least-significant-bit first, so index 10 is bit 2 of byte 1.
  return (bytes[index >> 3] >> (index & 7)) & 1;
}

// Whether the chunk's validity buffer is to be read: present, with nulls counted (or unknown).
bool has_validity(const ArrowArray& array) {
  // A null count of 0 means the bitmap may be ignored even when it is present. A count of -1
  // (unknown) still has it read.
  return array.n_buffers > 0 && array.buffers[0] != nullptr && array.null_count != 0;
}

bool is_null(const Chunk& chunk, std::int64_t row) {
  // `row` counts from the chunk's start; chunk.offset is added to reach the absolute bit in the
  // array.
  return has_validity(*chunk.array) && !bit_set(chunk.array->buffers[0], chunk.offset + row);
}

// One Arrow primitive format: its one-character code, its kind and its byte width.
struct NumberFormat {
  char code;
  Kind kind;
  std::size_t width;
};

// These are the Arrow codes: lowercase for signed, uppercase for unsigned, and e/f/g for floats of
// 2, 4 and 8 bytes.
constexpr NumberFormat kNumberFormats[] = {
    {'c', Kind::int_, 1},   {'s', Kind::int_, 2},   {'i', Kind::int_, 4},   {'l', Kind::int_, 8},
    {'C', Kind::uint_, 1},  {'S', Kind::uint_, 2},  {'I', Kind::uint_, 4},  {'L', Kind::uint_, 8},
    {'e', Kind::float_, 2}, {'f', Kind::float_, 4}, {'g', Kind::float_, 8},
};

// Every numeric format is a single character, so longer formats such as "vu" or "+s" are never
// numbers.
const NumberFormat* number_format(std::string_view format) {
  if (format.size() != 1) return nullptr;
  for (const NumberFormat& number : kNumberFormats) {
    if (number.code == format[0]) return &number;
  }
  return nullptr;
}

// "u" is utf8 with int32 offsets, "U" is large utf8 with int64 offsets, and "vu" is the
// string-view layout.
bool is_string_format(std::string_view format) {
  return format == "u" || format == "U" || format == "vu";
}

// The index at `i` of a dictionary's index buffer, or nothing for a uint64 beyond int64.
std::optional<std::int64_t> dictionary_index(char code, const void* data, std::int64_t i) {
  // describe hands over only integer index codes here, never float. The default branch is
  // therefore 'L', where a value of 2^63 or above gives nothing and is later refused as out of
  // range.
  switch (code) {
    case 'c':
      return static_cast<const std::int8_t*>(data)[i];
    case 's':
      return static_cast<const std::int16_t*>(data)[i];
    case 'i':
      return static_cast<const std::int32_t*>(data)[i];
    case 'l':
      return static_cast<const std::int64_t*>(data)[i];
    case 'C':
      return static_cast<const std::uint8_t*>(data)[i];
    case 'S':
      return static_cast<const std::uint16_t*>(data)[i];
    case 'I':
      return static_cast<const std::uint32_t*>(data)[i];
    default: {
      const std::uint64_t value = static_cast<const std::uint64_t*>(data)[i];
      if (value > static_cast<std::uint64_t>(kMaxInt64)) return std::nullopt;
      return static_cast<std::int64_t>(value);
    }
  }
}

// A 16-byte string view: the length, then up to 12 bytes inline, or a prefix, the index of a
// data buffer and an offset in it.
struct View {
  // For a string of 12 bytes or fewer, buffer and offset hold inline bytes; at() reads them only
  // when the length is above 12.
  std::int32_t length, buffer, offset;
  const std::uint8_t* inline_bytes;
};

// Byte layout: length at 0–3, inline bytes from 4, buffer index at 8–11 and offset at 12–15.
// memcpy is used because the views buffer need not be aligned for int32 reads.
View view_at(const void* views, std::int64_t index) {
  const auto* view = static_cast<const std::uint8_t*>(views) + index * 16;
  View out{};
  std::memcpy(&out.length, view, 4);
  std::memcpy(&out.buffer, view + 8, 4);
  std::memcpy(&out.offset, view + 12, 4);
  out.inline_bytes = view + 4;
  return out;
}

// The data buffers of a string-view array: those between the views and the sizes buffer, which
// is the last one (a producer with no data buffers may leave the sizes buffer out).
std::int64_t view_data_buffers(const ArrowArray& array) {
  // Five buffers (validity, views, two data buffers, sizes) give 2. Two or three buffers give 0.
  return std::max<std::int64_t>(array.n_buffers - 3, 0);
}

const std::int64_t* view_buffer_sizes(const ArrowArray& array) {
  return array.n_buffers >= 3 ? static_cast<const std::int64_t*>(array.buffers[array.n_buffers - 1])
                              : nullptr;
}

// The validity buffer of a chunk: it must be there when nulls are counted.
void check_validity(const Checker& check, const Chunk& chunk) {
  // A NULL bitmap with a null count of -1 is allowed, and has_validity then treats the chunk as
  // having no nulls. A bitmap that is present must cover offset + length bits.
  const ArrowArray& array = *chunk.array;
  check.require(array.n_buffers > 0, "too few buffers");
  check.require(array.null_count <= 0 || array.buffers[0] != nullptr,
                "nulls counted without a validity buffer");
  if (has_validity(array))
    check.buffer(array.buffers[0], bitmap_bytes(chunk.offset + chunk.length));
}

// Fixed-width values (numbers, or a dictionary's indexes) and booleans (width 0: bits).
void check_fixed_width(const Checker& check, const Chunk& chunk, std::size_t width) {
  // A width of 0 means booleans, whose values are bits. For offset 3 and length 10 (end 13), this
  // reads 2 bytes of bitmap or 52 bytes of int32.
  check.require(chunk.array->n_buffers == 2, "not the two buffers of its format");
  check_validity(check, chunk);
  if (chunk.length == 0) return;
  const std::int64_t end = chunk.offset + chunk.length;
  check.buffer(
      chunk.array->buffers[1],
      width == 0 ? bitmap_bytes(end) : check.bytes_of(end, static_cast<std::int64_t>(width)));
}

// A chunk needs end + 1 offsets: offset 2 and length 3 read offsets[2..5], which is 6 int32 values
// or 24 bytes. Requiring end < kMaxInt64 keeps end + 1 from overflowing.
template <typename Offset>
void check_offsets(const Checker& check, const Chunk& chunk) {
  const ArrowArray& array = *chunk.array;
  check.require(array.n_buffers == 3, "not the three buffers of its format");
  check_validity(check, chunk);
  if (chunk.length == 0) return;
  const std::int64_t end = chunk.offset + chunk.length;
  check.require(end < kMaxInt64, "an offset and length beyond 64 bits");
  check.buffer(array.buffers[1], check.bytes_of(end + 1, sizeof(Offset)));
  const auto* offsets = static_cast<const Offset*>(array.buffers[1]);
  // A non-negative first offset combined with the ordering below makes every offset in the window
  // non-negative, and every string length non-negative.
  check.require(offsets[chunk.offset] >= 0, "a negative string offset");
  for (std::int64_t i = chunk.offset; i < end; ++i) {
    check.require(offsets[i + 1] >= offsets[i], "string offsets out of order");
  }
  // A chunk of empty strings may have no data buffer at all; any other is seen up to its last
  // offset (a large-utf8 column of one chunk is handed over from the buffer's start).
  if (offsets[end] > offsets[chunk.offset] || array.buffers[2] != nullptr) {
    check.buffer(array.buffers[2], offsets[end]);
  }
}

// The data buffers and their sizes are checked even for an empty chunk. A non-null view longer
// than 12 bytes must then lie inside the data buffer it names; the sum is taken in int64 so that
// offset + length cannot overflow int32.
void check_views(const Checker& check, const Chunk& chunk) {
  const ArrowArray& array = *chunk.array;
  check.require(array.n_buffers >= 2, "too few buffers");
  check_validity(check, chunk);
  const std::int64_t data_buffers = view_data_buffers(array);
  const std::int64_t* sizes = view_buffer_sizes(array);
  if (data_buffers > 0) {
    check.require(sizes != nullptr, "no buffer sizes");
    check.buffer(sizes, check.bytes_of(data_buffers, 8));
    for (std::int64_t b = 0; b < data_buffers; ++b) {
      check.require(sizes[b] >= 0, "a negative buffer size");
      check.buffer(array.buffers[2 + b], sizes[b]);
    }
  }
  if (chunk.length == 0) return;
  const std::int64_t end = chunk.offset + chunk.length;
  check.buffer(array.buffers[1], check.bytes_of(end, 16));
  for (std::int64_t row = 0; row < chunk.length; ++row) {
    if (is_null(chunk, row)) continue;  // a null's view is never read
    const View view = view_at(array.buffers[1], chunk.offset + row);
    check.require(view.length >= 0, "a negative string length");
    if (view.length <= 12) continue;
    check.require(view.buffer >= 0 && view.buffer < data_buffers && view.offset >= 0 &&
                      std::int64_t{view.offset} + view.length <= sizes[view.buffer],
                  "a string view outside its buffer");
  }
}

// describe and is_string_format admit only "u", "U" and "vu", so whatever reaches check_views is
// "vu".
void check_strings(const Checker& check, std::string_view format, const Chunk& chunk) {
  if (format == "u") return check_offsets<std::int32_t>(check, chunk);
  if (format == "U") return check_offsets<std::int64_t>(check, chunk);
  check_views(check, chunk);
}

// A dictionary's values, then every index that is not null.
void check_dictionary(const Checker& check, const Column& column, const Chunk& chunk) {
  // The whole dictionary window is checked, since any entry can be indexed. Indexes are relative
  // to the dictionary's own offset, which readers add later.
  const ArrowArray* dictionary = chunk.array->dictionary;
  check.require(dictionary != nullptr, "no dictionary values");
  check.array_fields(*dictionary);
  check.require(dictionary->n_children == 0 && dictionary->dictionary == nullptr,
                "dictionary values with children or a dictionary");
  // describe sets Kind::string for a dictionary column only when the dictionary's format is a
  // string format, so this dispatch always finds a layout it knows.
  check_strings(check, column.schema->dictionary->format,
                {dictionary, dictionary->offset, dictionary->length});
  for (std::int64_t row = 0; row < chunk.length; ++row) {
    if (is_null(chunk, row)) continue;
    const auto index =
        dictionary_index(column.number_code, chunk.array->buffers[1], chunk.offset + row);
    check.require(index && *index >= 0 && *index < dictionary->length,
                  "a dictionary index out of range");
  }
}

// One chunk of a column of a kind the package reads, checked in full.
void check_chunk(const Checker& check, const Column& column, const Chunk& chunk) {
  // Columns of Kind::other never reach here (checked_columns skips them). For a dictionary string
  // column, the chunk's own buffer holds integer indexes of the index width.
  const ArrowArray& array = *chunk.array;
  check.require(array.n_children == 0, "children where its format has none");
  const bool dictionary = column.schema->dictionary != nullptr;
  check.require(dictionary || array.dictionary == nullptr,
                "dictionary values where its format has none");
  switch (column.kind) {
    // A null column has no buffers to read; every row is null.
    case Kind::null:
      return;  // nothing is read
    case Kind::boolean:
      return check_fixed_width(check, chunk, 0);
    case Kind::string:
      if (!dictionary) return check_strings(check, column.format, chunk);
      check_fixed_width(check, chunk, column.width);
      return check_dictionary(check, column, chunk);
    default:
      return check_fixed_width(check, chunk, column.width);
  }
}

// The kind of a field, from its format (and its dictionary's).
Column describe(const ArrowSchema& field) {
  // A format that none of the branches recognises leaves kind at the Column's default. Such a
  // column is still listed, but its buffers are never checked.
  Column column;
  column.name = field.name ? field.name : "";
  column.schema = &field;
  const std::string_view format = field.format;
  const NumberFormat* number = number_format(format);
  if (const ArrowSchema* dictionary = field.dictionary; dictionary != nullptr) {
    // For a dictionary field, the format shown is the dictionary's, as in "dictionary<u>". The
    // index format is kept only when the dictionary has no format.
    column.format = dictionary->format == nullptr
                        ? std::string(format)
                        : "dictionary<" + std::string(dictionary->format) + ">";
    // Only string dictionaries with integer indexes and no nested dictionary become readable
    // strings. Index format "i" with dictionary "u" gives Kind::string with an index width of 4.
    if (dictionary->format != nullptr && is_string_format(dictionary->format) && number &&
        number->kind != Kind::float_ && dictionary->dictionary == nullptr) {
      column.kind = Kind::string;
      column.number_code = number->code;
      column.width = number->width;
    }
    return column;
  }
  column.format = format;
  if (number) {
    column.kind = number->kind;
    column.number_code = number->code;
    column.width = number->width;
  } else if (format == "b") {
    column.kind = Kind::boolean;
  } else if (is_string_format(format)) {
    column.kind = Kind::string;
  } else if (format == "n") {
    column.kind = Kind::null;
  }
  return column;
}

// A field's metadata block: an int32 count of pairs, then each key and value as an int32 length
// and its bytes. Its size is not given, so only its lengths can be checked.
std::vector<std::pair<std::string, std::string>> field_metadata(const char* block,
                                                                const Checker& check) {
  // A NULL block means the field has no metadata and yields no pairs.
  std::vector<std::pair<std::string, std::string>> pairs;
  if (block == nullptr) return pairs;
  auto read_int32 = [&block] {
    std::int32_t value;
    // memcpy because the block gives no alignment for int32 reads.
    std::memcpy(&value, block, sizeof value);
    block += sizeof value;
    return value;
  };
  auto read_text = [&] {
    const std::int32_t length = read_int32();
    check.require(length >= 0, "a negative length in its field metadata");
    std::string text(block, static_cast<std::size_t>(length));
    block += length;
    return text;
  };
  // One pair with a 3-byte key and a 2-byte value takes 4 + 4 + 3 + 4 + 2 = 17 bytes.
  const std::int32_t count = read_int32();
  check.require(count >= 0, "a negative count in its field metadata");
  for (std::int32_t i = 0; i < count; ++i) {
    std::string key = read_text();
    pairs.emplace_back(std::move(key), read_text());
  }
  return pairs;
}

// A record batch (a struct array): its fields, its children, and no null rows.
void check_batch(const ArrowSchema& schema, const ArrowArray& batch) {
  // The child count is compared with the schema before checked_columns indexes batch.children by
  // field position. A null row of the struct would leave every column's value in that row
  // undefined, so null rows are refused.
  const Checker check("an Arrow batch");
  check.array_fields(batch);
  if (batch.n_children != schema.n_children) refuse("an Arrow batch does not match its schema");
  check.require(batch.n_buffers == 1, "not the one buffer of a struct");
  check.require(batch.null_count <= 0 || batch.buffers[0] != nullptr,
                "nulls counted without a validity buffer");
  if (!has_validity(batch)) return;
  check.buffer(batch.buffers[0], bitmap_bytes(batch.offset + batch.length));
  for (std::int64_t row = 0; row < batch.length; ++row) {
    if (!bit_set(batch.buffers[0], batch.offset + row)) refuse("an Arrow batch holds null rows");
  }
}

// The fields of the schema: its children for a struct (a table), else the schema itself.
std::vector<const ArrowSchema*> schema_fields(const ArrowSchema& schema, bool table) {
  // A stream whose schema is not a struct is read as a single column, each batch being that
  // column's array.
  if (!table) return {&schema};
  const Checker check("the Arrow schema");
  check.require(schema.n_children >= 0, "a negative field count");
  check.require(schema.n_children == 0 || schema.children != nullptr, "a missing field list");
  std::vector<const ArrowSchema*> fields;
  for (std::int64_t c = 0; c < schema.n_children; ++c) {
    check.require(schema.children[c] != nullptr, "a missing field");
    fields.push_back(schema.children[c]);
  }
  return fields;
}

}  // namespace

// A released structure has a NULL release callback, so each batch and the schema is released at
// most once here. Batches are released before the schema.
Imported::~Imported() {
  for (ArrowArray& batch : batches) {
    if (batch.release != nullptr) batch.release(&batch);
  }
  if (schema.release != nullptr) schema.release(&schema);
}

void read_stream(ArrowArrayStream stream, Imported& into) {
  // Releases the stream on every exit, throws included. Schema and batches already taken into
  // `into` stay owned by it.
  struct Guard {
    ArrowArrayStream& stream;
    ~Guard() {
      if (stream.release != nullptr) stream.release(&stream);
    }
  } guard{stream};
  if (stream.get_schema == nullptr || stream.get_next == nullptr) {
    refuse("the Arrow stream is malformed: a missing callback");
  }
  // Throwing from inside the Guard's scope means get_last_error runs before the stream is
  // released.
  auto failed = [&stream](int code) {
    const char* text = stream.get_last_error ? stream.get_last_error(&stream) : nullptr;
    throw Refusal(Refusal::Kind::stream_failed,
                  "the Arrow stream failed: " + std::string(text ? text : "no reason given") +
                      " (error " + std::to_string(code) + ")");
  };
  if (int code = stream.get_schema(&stream, &into.schema); code != 0) failed(code);
  for (;;) {
    // Each slot is value-initialised, so its release stays NULL unless the producer fills it. A
    // released array marks the end of the stream and is popped, so Imported never holds an empty
    // slot. On an error code, a filled slot is kept and released by ~Imported.
    into.batches.emplace_back();
    const int code = stream.get_next(&stream, &into.batches.back());
    const bool ended = into.batches.back().release == nullptr;
    if (ended) into.batches.pop_back();
    if (code != 0) failed(code);
    if (ended) return;
  }
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::int_:
      return "int";
    case Kind::uint_:
      return "uint";
    case Kind::float_:
      return "float";
    case Kind::boolean:
      return "bool";
    case Kind::string:
      return "string";
    case Kind::null:
      return "null";
    default:
      return "other";
  }
}

// Steps in order: every field must have a format, then a table's batches are checked, then each
// column is built. For each column, chunks are collected, rows summed with overflow checked, each
// chunk checked and metadata read. "+s" is the struct format of a table.
std::vector<Column> checked_columns(const Imported& imported) {
  const ArrowSchema& schema = imported.schema;
  if (schema.format == nullptr) refuse("an Arrow column has no format");
  const bool table = std::string_view(schema.format) == "+s";
  const std::vector<const ArrowSchema*> fields = schema_fields(schema, table);
  for (const ArrowSchema* field : fields) {
    if (field->format == nullptr) refuse("an Arrow column has no format");
  }
  if (table) {
    for (const ArrowArray& batch : imported.batches) check_batch(schema, batch);
  }
  std::vector<Column> columns;
  for (std::size_t c = 0; c < fields.size(); ++c) {
    Column column = describe(*fields[c]);
    const Checker check = Checker::column(column.name);
    for (const ArrowArray& batch : imported.batches) {
      if (!table) {
        check.array_fields(batch);
        column.chunks.push_back({&batch, batch.offset, batch.length});
        continue;
      }
      // check_batch has matched each batch's child count to the schema's, so index c is in range.
      const ArrowArray* child = batch.children[c];
      check.require(child != nullptr, "a missing child array");
      check.array_fields(*child);
      check.require(child->length >= batch.offset + batch.length, "a child shorter than its batch");
      // For batch offset 2 and length 5 over a child with offset 10 and length 7 or more, the
      // chunk is offset 12 and length 5.
      column.chunks.push_back({child, child->offset + batch.offset, batch.length});
    }
    for (const Chunk& chunk : column.chunks) {
      const auto rows = sum(column.rows, chunk.length);
      check.require(rows.has_value(), "more rows than 64 bits count");
      column.rows = *rows;
    }
    // Columns of Kind::other are described but never checked, so none of the readers below may be
    // given one.
    if (column.kind != Kind::other) {
      for (const Chunk& chunk : column.chunks) check_chunk(check, column, chunk);
    }
    column.metadata = field_metadata(fields[c]->metadata, check);
    columns.push_back(std::move(column));
  }
  return columns;
}

// Points into the producer's memory, valid while the Imported lives. It needs exactly one
// non-empty chunk: with offset 3 and width 8, it starts 24 bytes into the values buffer.
const std::byte* numbers_in_place(const Column& column) {
  if (column.chunks.size() != 1 || column.rows == 0) return nullptr;
  const Chunk& chunk = column.chunks[0];
  return static_cast<const std::byte*>(chunk.array->buffers[1]) +
         chunk.offset * static_cast<std::int64_t>(column.width);
}

// `out` must hold rows × width bytes. The chunks are written back to back in batch order.
void copy_numbers(const Column& column, std::byte* out) {
  for (const Chunk& chunk : column.chunks) {
    if (chunk.length == 0) continue;
    const auto* data = static_cast<const std::byte*>(chunk.array->buffers[1]);
    const std::size_t bytes = static_cast<std::size_t>(chunk.length) * column.width;
    std::memcpy(out, data + chunk.offset * static_cast<std::int64_t>(column.width), bytes);
    out += bytes;
  }
}

// One bool per row, taken from the values bitmap. Null rows still get whatever bit the producer
// stored; fill_nulls reports the nulls.
void unpack_booleans(const Column& column, bool* out) {
  for (const Chunk& chunk : column.chunks) {
    for (std::int64_t row = 0; row < chunk.length; ++row) {
      *out++ = bit_set(chunk.array->buffers[1], chunk.offset + row);
    }
  }
}

// May report nulls where there are none, since a bitmap being present does not prove any bit is
// clear. A non-empty null column is all nulls.
bool may_have_nulls(const Column& column) {
  if (column.kind == Kind::null) return column.rows > 0;
  const bool dictionary = column.schema->dictionary != nullptr;
  return std::any_of(column.chunks.begin(), column.chunks.end(), [dictionary](const Chunk& chunk) {
    return has_validity(*chunk.array) || (dictionary && has_validity(*chunk.array->dictionary));
  });
}

// `out` takes one bool per row. For a dictionary column, a row is also null when its index selects
// a null dictionary entry. check_dictionary proved every non-null row's index present and in
// range, so it is dereferenced unchecked.
void fill_nulls(const Column& column, bool* out) {
  const bool dictionary = column.schema->dictionary != nullptr;
  for (const Chunk& chunk : column.chunks) {
    for (std::int64_t row = 0; row < chunk.length; ++row) {
      bool null = column.kind == Kind::null || is_null(chunk, row);
      if (!null && dictionary) {
        const ArrowArray* entries = chunk.array->dictionary;
        const auto index =
            dictionary_index(column.number_code, chunk.array->buffers[1], chunk.offset + row);
        // The index counts from the dictionary's window start; is_null adds entries.offset to it.
        null = is_null({entries, entries->offset, entries->length}, *index);
      }
      *out++ = null;
    }
  }
}

namespace {

// The values of a checked chunk of strings in any of the three layouts, by absolute index.
class StringValues {
 public:
  // Indexes passed to at() are absolute, already including the chunk's or the dictionary's offset.
  StringValues(std::string_view format, const ArrowArray& array) : format_(format), array_(array) {}

  std::string_view at(std::int64_t index) const {
    const void* const* buffers = array_.buffers;
    if (format_ == "u") return between(static_cast<const std::int32_t*>(buffers[1]), index);
    if (format_ == "U") return between(static_cast<const std::int64_t*>(buffers[1]), index);
    const View view = view_at(buffers[1], index);
    if (view.length <= 12) {
      return {reinterpret_cast<const char*>(view.inline_bytes),
              static_cast<std::size_t>(view.length)};
    }
    return {static_cast<const char*>(buffers[2 + view.buffer]) + view.offset,
            static_cast<std::size_t>(view.length)};
  }

 private:
  template <typename Offset>
  std::string_view between(const Offset* offsets, std::int64_t index) const {
    // With offsets 0, 3, 3, 8, index 1 is empty and index 2 is bytes 3 to 8 of the data buffer.
    const std::size_t length = static_cast<std::size_t>(offsets[index + 1] - offsets[index]);
    if (length == 0) return {};  // the data buffer may be NULL
    return {static_cast<const char*>(array_.buffers[2]) + offsets[index], length};
  }

  std::string_view format_;
  const ArrowArray& array_;
};

// Only the first row that is not valid UTF-8 is recorded. Offsets are cumulative, one pushed per
// value, so a null or empty value repeats the previous offset.
void append(PackedStrings& packed, std::string_view value, std::int64_t row) {
  if (packed.bad_utf8_row < 0 && !is_valid_utf8(value)) packed.bad_utf8_row = row;
  packed.bytes.insert(packed.bytes.end(), value.begin(), value.end());
  packed.offsets.push_back(packed.bytes.size());
}

}  // namespace

// Copies every row into one byte array with running offsets, in batch order. A null row, or a row
// whose dictionary entry is null, becomes an empty string.
PackedStrings pack_strings(const Column& column) {
  PackedStrings packed;
  // Every row has an offset, view or index in the producer's memory, which the checks have read.
  packed.offsets.reserve(static_cast<std::size_t>(column.rows) + 1);
  const ArrowSchema* dictionary = column.schema->dictionary;
  std::int64_t row = 0;
  for (const Chunk& chunk : column.chunks) {
    if (dictionary == nullptr) {
      const StringValues values(column.format, *chunk.array);
      for (std::int64_t i = 0; i < chunk.length; ++i, ++row) {
        append(packed, is_null(chunk, i) ? std::string_view() : values.at(chunk.offset + i), row);
      }
      continue;
    }
    const ArrowArray& entries = *chunk.array->dictionary;
    const Chunk entry_chunk{&entries, entries.offset, entries.length};
    const StringValues values(dictionary->format, entries);
    for (std::int64_t i = 0; i < chunk.length; ++i, ++row) {
      std::string_view value;
      if (!is_null(chunk, i)) {
        const auto index =
            *dictionary_index(column.number_code, chunk.array->buffers[1], chunk.offset + i);
        // The index is relative to the dictionary, so entries.offset is added to reach the
        // absolute index.
        if (!is_null(entry_chunk, index)) value = values.at(entries.offset + index);
      }
      append(packed, value, row);
    }
  }
  return packed;
}

// Views the values without copying, and only for a single-chunk large utf8 column. Its offsets are
// absolute from the data buffer's start, as check_offsets checked them. The UTF-8 scan skips null
// rows, whose bytes are not read as values, and stops at the first bad row.
std::optional<StringsInPlace> strings_in_place(const Column& column) {
  if (column.kind != Kind::string || column.schema->dictionary != nullptr || column.format != "U" ||
      column.chunks.size() != 1 || column.rows == 0) {
    return std::nullopt;
  }
  const Chunk& chunk = column.chunks[0];
  // The pointer starts at the chunk's first row, so offsets[row] and offsets[row + 1] bound row
  // `row` of the chunk.
  const auto* offsets = static_cast<const std::int64_t*>(chunk.array->buffers[1]) + chunk.offset;
  const auto* bytes = static_cast<const char*>(chunk.array->buffers[2]);
  if (bytes == nullptr) return std::nullopt;  // empty strings only: packing them costs nothing
  StringsInPlace strings{offsets, bytes, -1};
  for (std::int64_t row = 0; row < chunk.length && strings.bad_utf8_row < 0; ++row) {
    const std::string_view value(bytes + offsets[row],
                                 static_cast<std::size_t>(offsets[row + 1] - offsets[row]));
    if (!is_null(chunk, row) && !is_valid_utf8(value)) strings.bad_utf8_row = row;
  }
  return strings;
}

}  // namespace korvante::arrow
