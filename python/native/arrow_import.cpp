// Columns taken from any Arrow producer through the C stream interface (pyarrow, polars, DuckDB,
// pandas, nanoarrow, ...). Each column comes out as plain NumPy arrays that the package checks
// and converts: numbers in their own type (a view on the producer's memory when the column is
// one chunk), booleans unpacked, and every string layout (utf8, large utf8, utf8 view, strings
// behind a dictionary) as int64 offsets and bytes. The producer's buffers are only read within
// the bounds its own offsets and sizes give.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arg_binder.hpp"
#include "array_bridge.hpp"
#include "arrow_abi.hpp"
#include "conversions.hpp"
#include "exceptions.hpp"
#include "package_io.hpp"
#include "text.hpp"

namespace korvante::py {
namespace {

// Every batch of one import; the producer's memory lives until the last view on it goes.
class Batches {
 public:
  Batches() = default;
  Batches(const Batches&) = delete;
  Batches& operator=(const Batches&) = delete;
  ~Batches() {
    for (ArrowArray& batch : batches_) {
      if (batch.release != nullptr) batch.release(&batch);
    }
  }
  std::vector<ArrowArray>& list() { return batches_; }

 private:
  std::vector<ArrowArray> batches_;
};

constexpr const char* kBatchesCapsule = "korvante.arrow_batches";

void free_batches(PyObject* capsule) {
  delete static_cast<std::shared_ptr<Batches>*>(PyCapsule_GetPointer(capsule, kBatchesCapsule));
}

OwnedRef batches_owner(const std::shared_ptr<Batches>& batches) {
  auto holder = std::make_unique<std::shared_ptr<Batches>>(batches);
  OwnedRef capsule = checked(PyCapsule_New(holder.get(), kBatchesCapsule, free_batches));
  holder.release();
  return capsule;
}

class SchemaGuard {
 public:
  ArrowSchema schema{};
  ~SchemaGuard() {
    if (schema.release != nullptr) schema.release(&schema);
  }
};

class StreamGuard {
 public:
  explicit StreamGuard(ArrowArrayStream stream) : stream_(stream) {}
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;
  ~StreamGuard() {
    if (stream_.release != nullptr) stream_.release(&stream_);
  }
  ArrowArrayStream* get() { return &stream_; }

 private:
  ArrowArrayStream stream_;
};

[[noreturn]] void raise_stream_error(ArrowArrayStream* stream, int code) {
  const char* text = stream->get_last_error ? stream->get_last_error(stream) : nullptr;
  raise(PyExc_RuntimeError, "the Arrow stream failed: " +
                                std::string(text ? text : "no reason given") + " (error " +
                                std::to_string(code) + ")");
}

[[noreturn]] void raise_malformed(std::string_view column, std::string_view what) {
  raise(PyExc_ValueError,
        "Arrow column \"" + std::string(column) + "\" is malformed: " + std::string(what));
}

// One chunk of a column: the producer's array seen at an offset (its own plus its parent's).
struct Chunk {
  const ArrowArray* array;
  std::int64_t offset;
  std::int64_t length;
};

bool bit_set(const void* bitmap, std::int64_t index) {
  const auto* bytes = static_cast<const std::uint8_t*>(bitmap);
  return (bytes[index >> 3] >> (index & 7)) & 1;
}

bool chunk_has_nulls(const Chunk& chunk) {
  return chunk.array->n_buffers > 0 && chunk.array->buffers[0] != nullptr &&
         chunk.array->null_count != 0;
}

bool is_null(const Chunk& chunk, std::int64_t row) {
  return chunk_has_nulls(chunk) && !bit_set(chunk.array->buffers[0], chunk.offset + row);
}

std::optional<Element> primitive_element(std::string_view format) {
  if (format.size() != 1) return std::nullopt;
  switch (format[0]) {
    case 'c': return Element::int8;
    case 's': return Element::int16;
    case 'i': return Element::int32;
    case 'l': return Element::int64;
    case 'C': return Element::uint8;
    case 'S': return Element::uint16;
    case 'I': return Element::uint32;
    case 'L': return Element::uint64;
    case 'e': return Element::float16;
    case 'f': return Element::float32;
    case 'g': return Element::float64;
    default: return std::nullopt;
  }
}

const char* primitive_kind(std::string_view format) {
  switch (format[0]) {
    case 'c': case 's': case 'i': case 'l': return "int";
    case 'C': case 'S': case 'I': case 'L': return "uint";
    default: return "float";
  }
}

bool is_string_format(std::string_view format) {
  return format == "u" || format == "U" || format == "vu";
}

std::int64_t total_rows(const std::vector<Chunk>& chunks) {
  std::int64_t rows = 0;
  for (const Chunk& chunk : chunks) rows += chunk.length;
  return rows;
}

void require_buffers(const Chunk& chunk, std::int64_t count, std::string_view column) {
  if (chunk.array->n_buffers < count || chunk.array->buffers == nullptr) {
    raise_malformed(column, "too few buffers");
  }
  for (std::int64_t i = 1; i < count; ++i) {
    if (chunk.array->buffers[i] == nullptr && chunk.length > 0) {
      raise_malformed(column, "a missing buffer");
    }
  }
}

// The null mask of the column, or None when no row is null.
OwnedRef null_mask(const std::vector<Chunk>& chunks, bool all_null) {
  bool any = all_null && total_rows(chunks) > 0;
  for (const Chunk& chunk : chunks) any = any || chunk_has_nulls(chunk);
  if (!any) return OwnedRef::borrow(Py_None);
  void* memory = nullptr;
  OwnedRef mask = new_array(static_cast<std::size_t>(total_rows(chunks)), Element::boolean, &memory);
  auto* out = static_cast<bool*>(memory);
  for (const Chunk& chunk : chunks) {
    for (std::int64_t row = 0; row < chunk.length; ++row) *out++ = all_null || is_null(chunk, row);
  }
  return mask;
}

OwnedRef primitive_values(const std::vector<Chunk>& chunks, Element element,
                          const std::shared_ptr<Batches>& batches, std::string_view column) {
  const std::size_t size = element_size(element);
  for (const Chunk& chunk : chunks) require_buffers(chunk, 2, column);
  if (chunks.size() == 1 && chunks[0].length > 0) {
    const auto* data = static_cast<const std::byte*>(chunks[0].array->buffers[1]);
    return array_over(data + chunks[0].offset * static_cast<std::int64_t>(size),
                      static_cast<std::size_t>(chunks[0].length), element, batches_owner(batches));
  }
  void* memory = nullptr;
  OwnedRef values = new_array(static_cast<std::size_t>(total_rows(chunks)), element, &memory);
  auto* out = static_cast<std::byte*>(memory);
  for (const Chunk& chunk : chunks) {
    if (chunk.length == 0) continue;
    const auto* data = static_cast<const std::byte*>(chunk.array->buffers[1]);
    const std::size_t bytes = static_cast<std::size_t>(chunk.length) * size;
    std::memcpy(out, data + chunk.offset * static_cast<std::int64_t>(size), bytes);
    out += bytes;
  }
  return values;
}

OwnedRef boolean_values(const std::vector<Chunk>& chunks, std::string_view column) {
  for (const Chunk& chunk : chunks) require_buffers(chunk, 2, column);
  void* memory = nullptr;
  OwnedRef values = new_array(static_cast<std::size_t>(total_rows(chunks)), Element::boolean, &memory);
  auto* out = static_cast<bool*>(memory);
  for (const Chunk& chunk : chunks) {
    for (std::int64_t row = 0; row < chunk.length; ++row) {
      *out++ = bit_set(chunk.array->buffers[1], chunk.offset + row);
    }
  }
  return values;
}

// The values of one chunk of strings in any of the three layouts, each checked against the
// bounds the chunk itself declares.
class StringChunk {
 public:
  StringChunk(std::string_view format, const Chunk& chunk, std::string_view column)
      : format_(format), chunk_(chunk), column_(column) {
    if (format == "vu") {
      // The views, then any data buffers, then their sizes (which may be absent with none).
      require_buffers(chunk, 2, column);
      data_buffers_ = std::max<std::int64_t>(chunk.array->n_buffers - 3, 0);
      sizes_ = static_cast<const std::int64_t*>(chunk.array->buffers[chunk.array->n_buffers - 1]);
      if (data_buffers_ > 0 && sizes_ == nullptr) raise_malformed(column, "no buffer sizes");
    } else {
      require_buffers(chunk, 3, column);
    }
  }

  // Value `row` of the chunk (nulls read as their stored, possibly empty, value).
  std::string_view value(std::int64_t row) const {
    const std::int64_t index = chunk_.offset + row;
    const void* const* buffers = chunk_.array->buffers;
    if (format_ == "vu") return view_value(static_cast<const std::uint8_t*>(buffers[1]) + index * 16);
    std::int64_t begin, end;
    if (format_ == "u") {
      const auto* offsets = static_cast<const std::int32_t*>(buffers[1]);
      begin = offsets[index];
      end = offsets[index + 1];
    } else {
      const auto* offsets = static_cast<const std::int64_t*>(buffers[1]);
      begin = offsets[index];
      end = offsets[index + 1];
    }
    if (begin < 0 || end < begin) raise_malformed(column_, "offsets out of order");
    return {static_cast<const char*>(buffers[2]) + begin, static_cast<std::size_t>(end - begin)};
  }

 private:
  // A 16-byte view: the length, then up to 12 bytes inline, or a prefix, buffer index, offset.
  std::string_view view_value(const std::uint8_t* view) const {
    std::int32_t length, buffer, offset;
    std::memcpy(&length, view, 4);
    if (length < 0) raise_malformed(column_, "a negative string length");
    if (length <= 12) return {reinterpret_cast<const char*>(view + 4), static_cast<std::size_t>(length)};
    std::memcpy(&buffer, view + 8, 4);
    std::memcpy(&offset, view + 12, 4);
    if (buffer < 0 || buffer >= data_buffers_ || offset < 0 ||
        static_cast<std::int64_t>(offset) + length > sizes_[buffer]) {
      raise_malformed(column_, "a string view outside its buffer");
    }
    const auto* data = static_cast<const char*>(chunk_.array->buffers[2 + buffer]);
    return {data + offset, static_cast<std::size_t>(length)};
  }

  std::string_view format_;
  Chunk chunk_;
  std::string_view column_;
  std::int64_t data_buffers_ = 0;
  const std::int64_t* sizes_ = nullptr;
};

std::optional<std::int64_t> dictionary_index(std::string_view format, const Chunk& chunk,
                                             std::int64_t row) {
  const void* data = chunk.array->buffers[1];
  const std::int64_t i = chunk.offset + row;
  switch (format[0]) {
    case 'c': return static_cast<const std::int8_t*>(data)[i];
    case 's': return static_cast<const std::int16_t*>(data)[i];
    case 'i': return static_cast<const std::int32_t*>(data)[i];
    case 'l': return static_cast<const std::int64_t*>(data)[i];
    case 'C': return static_cast<const std::uint8_t*>(data)[i];
    case 'S': return static_cast<const std::uint16_t*>(data)[i];
    case 'I': return static_cast<const std::uint32_t*>(data)[i];
    case 'L': {
      const std::uint64_t value = static_cast<const std::uint64_t*>(data)[i];
      if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<std::int64_t>(value);
    }
    default: return std::nullopt;
  }
}

struct PackedStrings {
  std::vector<std::uint64_t> offsets{0};
  std::vector<char> bytes;
  std::int64_t bad_utf8_row = -1;

  void append(std::string_view value, std::int64_t row) {
    if (bad_utf8_row < 0 && !is_valid_utf8(value)) bad_utf8_row = row;
    bytes.insert(bytes.end(), value.begin(), value.end());
    offsets.push_back(bytes.size());
  }
};

// Strings in any layout, as one packed column: nulls become empty values (the mask reports them).
PackedStrings pack_strings(const ArrowSchema& schema, const std::vector<Chunk>& chunks,
                           std::string_view column) {
  PackedStrings packed;
  packed.offsets.reserve(static_cast<std::size_t>(total_rows(chunks)) + 1);
  std::int64_t row = 0;
  for (const Chunk& chunk : chunks) {
    if (schema.dictionary == nullptr) {
      const StringChunk values(schema.format, chunk, column);
      for (std::int64_t i = 0; i < chunk.length; ++i, ++row) {
        packed.append(is_null(chunk, i) ? std::string_view() : values.value(i), row);
      }
      continue;
    }
    require_buffers(chunk, 2, column);
    const ArrowArray* dictionary = chunk.array->dictionary;
    if (dictionary == nullptr) raise_malformed(column, "no dictionary values");
    const Chunk entries{dictionary, dictionary->offset, dictionary->length};
    const StringChunk values(schema.dictionary->format, entries, column);
    for (std::int64_t i = 0; i < chunk.length; ++i, ++row) {
      if (is_null(chunk, i)) {
        packed.append({}, row);
        continue;
      }
      const std::optional<std::int64_t> index = dictionary_index(schema.format, chunk, i);
      if (!index || *index < 0 || *index >= entries.length) {
        raise_malformed(column, "a dictionary index out of range");
      }
      packed.append(is_null(entries, *index) ? std::string_view() : values.value(*index), row);
    }
  }
  return packed;
}

// One large-utf8 chunk is handed over as it is: views on its offsets and bytes.
bool is_plain_large_utf8(const ArrowSchema& schema, const std::vector<Chunk>& chunks) {
  return schema.dictionary == nullptr && std::string_view(schema.format) == "U" &&
         chunks.size() == 1 && chunks[0].length > 0;
}

OwnedRef string_columns(const ArrowSchema& schema, const std::vector<Chunk>& chunks,
                        const std::shared_ptr<Batches>& batches, std::string_view column,
                        std::int64_t& bad_utf8_row) {
  if (is_plain_large_utf8(schema, chunks)) {
    const Chunk& chunk = chunks[0];
    require_buffers(chunk, 3, column);
    const auto* offsets = static_cast<const std::int64_t*>(chunk.array->buffers[1]) + chunk.offset;
    const auto* bytes = static_cast<const char*>(chunk.array->buffers[2]);
    for (std::int64_t row = 0; row < chunk.length; ++row) {
      if (offsets[row] < 0 || offsets[row + 1] < offsets[row]) {
        raise_malformed(column, "offsets out of order");
      }
      const std::string_view value(bytes + offsets[row],
                                   static_cast<std::size_t>(offsets[row + 1] - offsets[row]));
      if (bad_utf8_row < 0 && !is_null(chunk, row) && !is_valid_utf8(value)) bad_utf8_row = row;
    }
    OwnedRef offset_view = array_over(offsets, static_cast<std::size_t>(chunk.length) + 1,
                                      Element::int64, batches_owner(batches));
    OwnedRef byte_view = array_over(bytes, static_cast<std::size_t>(offsets[chunk.length]),
                                    Element::uint8, batches_owner(batches));
    return checked(PyTuple_Pack(2, offset_view.get(), byte_view.get()));
  }
  PackedStrings packed = pack_strings(schema, chunks, column);
  bad_utf8_row = packed.bad_utf8_row;
  OwnedRef offsets = offsets_array(std::move(packed.offsets));
  OwnedRef bytes = byte_array(std::move(packed.bytes));
  return checked(PyTuple_Pack(2, offsets.get(), bytes.get()));
}

OwnedRef int_object(std::int64_t value) { return checked(PyLong_FromLongLong(value)); }

// A field's metadata block as a dict of str (producers write it as int32 counts and lengths).
OwnedRef metadata_dict(const char* block) {
  if (block == nullptr) return OwnedRef::borrow(Py_None);
  auto read_int32 = [&block] {
    std::int32_t value;
    std::memcpy(&value, block, sizeof value);
    block += sizeof value;
    return value;
  };
  auto read_text = [&](std::int32_t length) {
    if (length < 0) raise(PyExc_ValueError, "Arrow field metadata is malformed");
    OwnedRef text = checked(PyUnicode_DecodeUTF8(block, length, "replace"));
    block += length;
    return text;
  };
  OwnedRef dict = checked(PyDict_New());
  for (std::int32_t pairs = read_int32(); pairs > 0; --pairs) {
    OwnedRef key = read_text(read_int32());
    OwnedRef value = read_text(read_int32());
    check_status(PyDict_SetItem(dict.get(), key.get(), value.get()));
  }
  return dict;
}

bool is_dictionary_of_strings(const ArrowSchema& schema) {
  const std::string_view format = schema.format;
  return schema.dictionary != nullptr && schema.dictionary->format != nullptr &&
         is_string_format(schema.dictionary->format) && primitive_element(format) &&
         std::string_view(primitive_kind(format)) != "float";
}

// (name, kind, values, offsets, bytes, nulls, format, bad_utf8_row, metadata) for one column;
// kind is "int", "uint", "float", "bool", "string", "null" or "other" (a type the package refuses).
OwnedRef import_column(const ArrowSchema& schema, const std::vector<Chunk>& chunks,
                       const std::shared_ptr<Batches>& batches) {
  const std::string_view format = schema.format;
  const std::string name = schema.name ? schema.name : "";
  const bool plain = schema.dictionary == nullptr;
  std::string kind = "other";
  OwnedRef values = OwnedRef::borrow(Py_None);
  OwnedRef strings = OwnedRef::borrow(Py_None);
  OwnedRef nulls = OwnedRef::borrow(Py_None);
  std::int64_t bad_utf8_row = -1;
  if (plain && primitive_element(format)) {
    kind = primitive_kind(format);
    values = primitive_values(chunks, *primitive_element(format), batches, name);
  } else if (plain && format == "b") {
    kind = "bool";
    values = boolean_values(chunks, name);
  } else if ((plain && is_string_format(format)) || is_dictionary_of_strings(schema)) {
    kind = "string";
    strings = string_columns(schema, chunks, batches, name, bad_utf8_row);
  } else if (plain && format == "n") {
    kind = "null";
  }
  if (kind != "other") nulls = null_mask(chunks, kind == "null");
  const bool packed = PyTuple_Check(strings.get());
  const std::string shown_format =
      plain || schema.dictionary->format == nullptr
          ? std::string(format)
          : "dictionary<" + std::string(schema.dictionary->format) + ">";
  return checked(PyTuple_Pack(
      9, str_object(name).get(), str_object(kind).get(), values.get(),
      packed ? PyTuple_GetItem(strings.get(), 0) : Py_None,
      packed ? PyTuple_GetItem(strings.get(), 1) : Py_None, nulls.get(),
      str_object(shown_format).get(), int_object(bad_utf8_row).get(),
      metadata_dict(schema.metadata).get()));
}

std::int64_t struct_null_count(const ArrowArray& batch) {
  if (batch.n_buffers == 0 || batch.buffers == nullptr || batch.buffers[0] == nullptr) return 0;
  std::int64_t nulls = 0;
  for (std::int64_t row = 0; row < batch.length; ++row) {
    nulls += !bit_set(batch.buffers[0], batch.offset + row);
  }
  return nulls;
}

const Param kImportParams[] = {{"stream"}};
const Signature kImportSignature{"korvante._native.import_arrow", kImportParams, 1};

}  // namespace

namespace {

// Takes the struct out of its capsule, which is left holding a released one, as the PyCapsule
// interface asks of a consumer.
template <typename Struct>
Struct take_from_capsule(PyObject* capsule, const char* name) {
  auto* source = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
  if (source == nullptr) throw PythonError{};
  if (source->release == nullptr) raise(PyExc_ValueError, "the Arrow data was already consumed");
  Struct taken = *source;
  source->release = nullptr;
  return taken;
}

void read_stream(PyObject* capsule, SchemaGuard& schema, Batches& batches) {
  StreamGuard stream(take_from_capsule<ArrowArrayStream>(capsule, "arrow_array_stream"));
  if (int code = stream.get()->get_schema(stream.get(), &schema.schema); code != 0) {
    raise_stream_error(stream.get(), code);
  }
  for (;;) {
    ArrowArray batch{};
    if (int code = stream.get()->get_next(stream.get(), &batch); code != 0) {
      raise_stream_error(stream.get(), code);
    }
    if (batch.release == nullptr) break;
    batches.list().push_back(batch);
  }
}

}  // namespace

OwnedRef import_arrow_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  auto values = bind<1>(kImportSignature, args, nargs, kwnames);
  SchemaGuard schema;
  auto batches = std::make_shared<Batches>();
  if (PyTuple_Check(values[0]) && PyTuple_Size(values[0]) == 2) {
    // An (arrow_schema, arrow_array) pair, as __arrow_c_array__ gives it: one batch.
    schema.schema = take_from_capsule<ArrowSchema>(PyTuple_GetItem(values[0], 0), "arrow_schema");
    batches->list().push_back(
        take_from_capsule<ArrowArray>(PyTuple_GetItem(values[0], 1), "arrow_array"));
  } else {
    read_stream(values[0], schema, *batches);
  }

  const bool table = schema.schema.format != nullptr && std::string_view(schema.schema.format) == "+s";
  for (const ArrowArray& batch : batches->list()) {
    if (table && batch.n_children != schema.schema.n_children) {
      raise(PyExc_ValueError, "an Arrow batch does not match its schema");
    }
    if (table && batch.null_count != 0 && struct_null_count(batch) > 0) {
      raise(PyExc_ValueError, "an Arrow batch holds null rows");
    }
  }
  const std::int64_t column_count = table ? schema.schema.n_children : 1;
  OwnedRef result = checked(PyList_New(0));
  for (std::int64_t c = 0; c < column_count; ++c) {
    const ArrowSchema& column = table ? *schema.schema.children[c] : schema.schema;
    if (column.format == nullptr) raise(PyExc_ValueError, "an Arrow column has no format");
    std::vector<Chunk> chunks;
    for (const ArrowArray& batch : batches->list()) {
      if (table) {
        const ArrowArray* child = batch.children[c];
        if (child == nullptr || child->length < batch.offset + batch.length) {
          raise_malformed(column.name ? column.name : "", "a child shorter than its batch");
        }
        chunks.push_back({child, child->offset + batch.offset, batch.length});
      } else {
        chunks.push_back({&batch, batch.offset, batch.length});
      }
    }
    check_status(PyList_Append(result.get(), import_column(column, chunks, batches).get()));
  }
  return result;
}

}  // namespace korvante::py
