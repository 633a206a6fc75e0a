// Tables handed to Arrow consumers through the C data interface, without copying their values:
// every buffer points into the caller's NumPy arrays, which stay alive until the consumer
// releases the last array that refers to them. Only boolean columns are copied, since Arrow
// packs them into bits; and string columns, when asked for as string views (the layout polars
// keeps its strings in), get the views made for them, over the same bytes.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "arg_binder.hpp"
#include "array_bridge.hpp"
#include "arrow_abi.hpp"
#include "conversions.hpp"
#include "exceptions.hpp"
#include "package_io.hpp"
#include "worker_pool.hpp"

namespace korvante::py {
namespace {

// The Python objects that own exported memory. Consumers may release their arrays on any
// thread, with or without the interpreter lock, so the references are dropped under a lock
// taken here (never after the interpreter has finished).
class Keepalive {
 public:
  Keepalive() = default;
  Keepalive(const Keepalive&) = delete;
  Keepalive& operator=(const Keepalive&) = delete;
  ~Keepalive() {
    if (objects_.empty() || !Py_IsInitialized()) return;
    const PyGILState_STATE state = PyGILState_Ensure();
    for (PyObject* object : objects_) Py_DecRef(object);
    PyGILState_Release(state);
  }

  void hold(PyObject* object) {
    objects_.reserve(objects_.size() + 1);
    Py_IncRef(object);
    objects_.push_back(object);
  }
  // Storage made for the export (packed booleans, string views), not filled; freed with the
  // rest.
  std::uint8_t* own(std::size_t bytes) {
    owned_.push_back(
        std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(bytes, 1)));
    return owned_.back().get();
  }

 private:
  std::vector<PyObject*> objects_;
  std::vector<std::unique_ptr<std::uint8_t[]>> owned_;
};

struct ExportColumn {
  std::string name;
  std::string format;
  std::string metadata;               // the encoded key/value block, or empty for none
  std::vector<const void*> buffers;   // the validity buffer (always null) first
};

struct ExportTable {
  std::vector<ExportColumn> columns;
  std::int64_t rows = 0;
  std::shared_ptr<Keepalive> keepalive = std::make_shared<Keepalive>();
};

// How string columns are exported: as large strings (offsets and bytes, as they are held), or
// as string views made on at most view_threads threads.
struct StringLayout {
  bool views = false;
  std::uint32_t view_threads = 1;
};

const char* format_of(Element element) {
  switch (element) {
    case Element::int8: return "c";
    case Element::int16: return "s";
    case Element::int32: return "i";
    case Element::int64: return "l";
    case Element::uint8: return "C";
    case Element::uint16: return "S";
    case Element::uint32: return "I";
    case Element::uint64: return "L";
    case Element::float16: return "e";
    case Element::float32: return "f";
    case Element::float64: return "g";
    case Element::boolean: return "b";
    case Element::object: break;
  }
  return nullptr;
}

void append_int32(std::string& out, std::size_t value) {
  const auto v = static_cast<std::int32_t>(value);
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Arrow's metadata block: the pair count, then each key and value, all with int32 lengths.
std::string encode_metadata(PyObject* mapping) {
  if (mapping == Py_None) return {};
  if (!PyDict_Check(mapping)) raise(PyExc_TypeError, "column metadata must be a dict or None");
  std::string out;
  append_int32(out, static_cast<std::size_t>(PyDict_Size(mapping)));
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(mapping, &position, &key, &value)) {
    for (PyObject* text : {key, value}) {
      const std::string bytes = text_argument("metadata", text);
      append_int32(out, bytes.size());
      out += bytes;
    }
  }
  return out;
}

// Arrow's views index their data buffers with 32-bit offsets, so the bytes are handed over as
// buffers that start every 2 GiB of them (each reaching to the end of the bytes).
constexpr std::int64_t kViewBufferStride = std::int64_t{1} << 31;
constexpr std::int64_t kInlineViewBytes = 12;
constexpr std::size_t kViewRowsPerTask = std::size_t{1} << 16;

// The string views of rows [first, last): each 16 bytes, the value's length, then the value
// itself when it has at most 12 bytes (zero-padded), else its first 4 bytes, the index of the
// data buffer holding it and its offset there. Returns false at offsets out of order or beyond
// the bytes.
bool make_views(const std::int64_t* offsets, const std::uint8_t* bytes, std::int64_t size,
                std::uint8_t* views, std::size_t first, std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    const std::int64_t start = offsets[i];
    const std::int64_t length = offsets[i + 1] - start;
    if (start < 0 || length < 0 || length > size - start || length > INT32_MAX) return false;
    std::uint8_t* view = views + 16 * i;
    std::memset(view, 0, 16);
    const auto length32 = static_cast<std::int32_t>(length);
    std::memcpy(view, &length32, 4);
    if (length <= kInlineViewBytes) {
      if (length > 0) std::memcpy(view + 4, bytes + start, static_cast<std::size_t>(length));
      continue;
    }
    std::memcpy(view + 4, bytes + start, 4);
    const auto buffer = static_cast<std::int32_t>(start / kViewBufferStride);
    const auto offset = static_cast<std::int32_t>(start % kViewBufferStride);
    std::memcpy(view + 8, &buffer, 4);
    std::memcpy(view + 12, &offset, 4);
  }
  return true;
}

// A string column as views over its bytes: buffers of validity (none), views, the data buffers
// and their sizes. The views are made without the interpreter lock, on the package's threads.
void export_views(ExportTable& table, ExportColumn& out, std::span<const std::byte> offsets,
                  std::span<const std::byte> bytes, std::size_t rows, std::uint32_t threads) {
  static const std::int64_t kNoBytes = 0;
  const auto* ends = reinterpret_cast<const std::int64_t*>(offsets.data());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto size = static_cast<std::int64_t>(bytes.size());
  std::uint8_t* views = table.keepalive->own(16 * rows);
  const std::size_t tasks = (rows + kViewRowsPerTask - 1) / kViewRowsPerTask;
  std::vector<char> made(tasks, 1);
  {
    AllowThreads unlocked;
    const Parallelism parallelism = parallelism_for(threads, std::nullopt);
    const auto task = [&](std::size_t t) {
      made[t] = make_views(ends, data, size, views, t * kViewRowsPerTask,
                           std::min(rows, (t + 1) * kViewRowsPerTask));
    };
    if (parallelism.parallel()) {
      parallelism.runner->run(tasks, parallelism.threads, task);
    } else {
      for (std::size_t t = 0; t < tasks; ++t) task(t);
    }
  }
  if (std::find(made.begin(), made.end(), 0) != made.end()) {
    raise(PyExc_ValueError, "a string column has offsets out of order or beyond its bytes");
  }
  const std::int64_t buffers = std::max<std::int64_t>(1, (size + kViewBufferStride - 1) /
                                                             kViewBufferStride);
  auto* sizes = reinterpret_cast<std::int64_t*>(
      table.keepalive->own(static_cast<std::size_t>(buffers) * sizeof(std::int64_t)));
  out.buffers.push_back(views);
  for (std::int64_t b = 0; b < buffers; ++b) {
    out.buffers.push_back(size == 0 ? static_cast<const void*>(&kNoBytes)
                                    : data + b * kViewBufferStride);
    sizes[b] = size - b * kViewBufferStride;
  }
  out.buffers.push_back(sizes);
  out.format = "vu";
}

// One column: a 1-D contiguous array, or an (int64 offsets, uint8 bytes) pair for strings.
ExportColumn export_column(ExportTable& table, std::string name, PyObject* column,
                           PyObject* metadata, const StringLayout& layout, std::size_t& rows) {
  ExportColumn out{std::move(name), {}, encode_metadata(metadata), {nullptr}};
  if (PyTuple_Check(column) && PyTuple_Size(column) == 2) {
    PyObject* offsets = PyTuple_GetItem(column, 0);
    PyObject* bytes = PyTuple_GetItem(column, 1);
    auto offset_memory = contiguous_memory(offsets, Element::int64);
    auto byte_memory = contiguous_memory(bytes, Element::uint8);
    if (!offset_memory || !byte_memory || offset_memory->empty()) {
      raise(PyExc_TypeError, "a string column must be an (int64 offsets, uint8 bytes) pair");
    }
    rows = offset_memory->size() / sizeof(std::int64_t) - 1;
    table.keepalive->hold(offsets);
    table.keepalive->hold(bytes);
    if (layout.views) {
      export_views(table, out, *offset_memory, *byte_memory, rows, layout.view_threads);
      return out;
    }
    out.format = "U";
    // A consumer reads a buffer's address even when it holds no byte.
    static const std::int64_t kNoBytes = 0;
    out.buffers.push_back(offset_memory->data());
    out.buffers.push_back(byte_memory->empty() ? static_cast<const void*>(&kNoBytes)
                                               : byte_memory->data());
    return out;
  }
  const std::optional<Element> element = vector_element(column);
  const char* format = element ? format_of(*element) : nullptr;
  const auto memory = format ? contiguous_memory(column, *element) : std::nullopt;
  if (!memory) {
    raise(PyExc_TypeError, "a column must be a 1-D contiguous numeric or boolean array");
  }
  out.format = format;
  rows = memory->size() / element_size(*element);
  const std::byte* data = memory->data();
  if (*element == Element::boolean) {
    std::uint8_t* bits = table.keepalive->own((rows + 7) / 8);
    std::memset(bits, 0, (rows + 7) / 8);
    for (std::size_t i = 0; i < rows; ++i) {
      if (data[i] != std::byte{0}) bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    out.buffers.push_back(bits);
  } else {
    static const std::int64_t kNoValues = 0;
    out.buffers.push_back(rows == 0 ? static_cast<const void*>(&kNoValues) : data);
    table.keepalive->hold(column);
  }
  return out;
}

std::shared_ptr<const ExportTable> export_table(PyObject* names, PyObject* columns,
                                                PyObject* metadata,
                                                const StringLayout& layout = {}) {
  OwnedRef name_list = checked(PySequence_List(names));
  OwnedRef column_list = checked(PySequence_List(columns));
  OwnedRef metadata_list = checked(PySequence_List(metadata));
  const Py_ssize_t count = PyList_Size(name_list.get());
  if (PyList_Size(column_list.get()) != count || PyList_Size(metadata_list.get()) != count) {
    raise(PyExc_ValueError, "names, columns and metadata must have the same length");
  }
  auto table = std::make_shared<ExportTable>();
  for (Py_ssize_t i = 0; i < count; ++i) {
    std::size_t rows = 0;
    table->columns.push_back(export_column(
        *table, text_argument("names", PyList_GetItem(name_list.get(), i)),
        PyList_GetItem(column_list.get(), i), PyList_GetItem(metadata_list.get(), i), layout,
        rows));
    if (i > 0 && static_cast<std::int64_t>(rows) != table->rows) {
      raise(PyExc_ValueError, "every column must have the same length");
    }
    table->rows = static_cast<std::int64_t>(rows);
  }
  return table;
}

// ---- schemas --------------------------------------------------------------------------------

struct SchemaNode {
  std::string format;
  std::string name;
  std::string metadata;
  std::vector<std::unique_ptr<ArrowSchema>> children;
  std::vector<ArrowSchema*> child_pointers;
};

void release_schema(ArrowSchema* schema) {
  auto* node = static_cast<SchemaNode*>(schema->private_data);
  for (auto& child : node->children) {
    if (child->release != nullptr) child->release(child.get());
  }
  delete node;
  schema->release = nullptr;
}

void fill_schema(ArrowSchema* out, std::unique_ptr<SchemaNode> node, std::int64_t flags) {
  out->format = node->format.c_str();
  out->name = node->name.c_str();
  out->metadata = node->metadata.empty() ? nullptr : node->metadata.data();
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(node->children.size());
  out->children = node->child_pointers.empty() ? nullptr : node->child_pointers.data();
  out->dictionary = nullptr;
  out->release = release_schema;
  out->private_data = node.release();
}

void export_schema(const ExportTable& table, ArrowSchema* out) {
  auto root = std::make_unique<SchemaNode>();
  root->format = "+s";
  for (const ExportColumn& column : table.columns) {
    auto node = std::make_unique<SchemaNode>();
    node->format = column.format;
    node->name = column.name;
    node->metadata = column.metadata;
    auto child = std::make_unique<ArrowSchema>();
    fill_schema(child.get(), std::move(node), ARROW_FLAG_NULLABLE);
    root->child_pointers.push_back(child.get());
    root->children.push_back(std::move(child));
  }
  fill_schema(out, std::move(root), 0);
}

// ---- arrays ---------------------------------------------------------------------------------

struct ArrayNode {
  std::shared_ptr<Keepalive> keepalive;
  std::vector<const void*> buffers;
  std::vector<std::unique_ptr<ArrowArray>> children;
  std::vector<ArrowArray*> child_pointers;
};

void release_array(ArrowArray* array) {
  auto* node = static_cast<ArrayNode*>(array->private_data);
  for (auto& child : node->children) {
    if (child->release != nullptr) child->release(child.get());
  }
  delete node;  // the last array to go drops the Python references
  array->release = nullptr;
}

void fill_array(ArrowArray* out, std::unique_ptr<ArrayNode> node, std::int64_t length) {
  out->length = length;
  out->null_count = 0;
  out->offset = 0;
  out->n_buffers = static_cast<std::int64_t>(node->buffers.size());
  out->n_children = static_cast<std::int64_t>(node->children.size());
  out->buffers = node->buffers.data();
  out->children = node->child_pointers.empty() ? nullptr : node->child_pointers.data();
  out->dictionary = nullptr;
  out->release = release_array;
  out->private_data = node.release();
}

void export_array(const ExportTable& table, ArrowArray* out) {
  auto root = std::make_unique<ArrayNode>();
  root->keepalive = table.keepalive;
  root->buffers = {nullptr};
  for (const ExportColumn& column : table.columns) {
    auto node = std::make_unique<ArrayNode>();
    node->keepalive = table.keepalive;
    node->buffers = column.buffers;
    auto child = std::make_unique<ArrowArray>();
    fill_array(child.get(), std::move(node), table.rows);
    root->child_pointers.push_back(child.get());
    root->children.push_back(std::move(child));
  }
  fill_array(out, std::move(root), table.rows);
}

// ---- the stream: one batch holding every row --------------------------------------------------

struct StreamState {
  std::shared_ptr<const ExportTable> table;
  bool done = false;
  std::string error;
};

StreamState* state_of(ArrowArrayStream* stream) {
  return static_cast<StreamState*>(stream->private_data);
}

int stream_get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
  try {
    export_schema(*state_of(stream)->table, out);
    return 0;
  } catch (const std::bad_alloc&) {
    state_of(stream)->error = "out of memory";
    return ENOMEM;
  }
}

int stream_get_next(ArrowArrayStream* stream, ArrowArray* out) {
  StreamState* state = state_of(stream);
  if (state->done) {
    std::memset(out, 0, sizeof *out);  // a released array marks the end of the stream
    return 0;
  }
  try {
    export_array(*state->table, out);
    state->done = true;
    return 0;
  } catch (const std::bad_alloc&) {
    state->error = "out of memory";
    return ENOMEM;
  }
}

const char* stream_get_last_error(ArrowArrayStream* stream) {
  const std::string& error = state_of(stream)->error;
  return error.empty() ? nullptr : error.c_str();
}

void stream_release(ArrowArrayStream* stream) {
  delete state_of(stream);
  stream->release = nullptr;
}

// ---- capsules -------------------------------------------------------------------------------

void schema_capsule_destructor(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  if (schema == nullptr) return PyErr_Clear();
  if (schema->release != nullptr) schema->release(schema);
  delete schema;
}

void stream_capsule_destructor(PyObject* capsule) {
  auto* stream =
      static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) return PyErr_Clear();
  if (stream->release != nullptr) stream->release(stream);
  delete stream;
}

const Param kSchemaParams[] = {{"names"}, {"columns"}, {"metadata"}};
const Param kStreamParams[] = {{"names"}, {"columns"}, {"metadata"}, {"view_threads", true}};
const Signature kSchemaSignature{"korvante._native.arrow_schema", kSchemaParams, 3};
const Signature kStreamSignature{"korvante._native.arrow_stream", kStreamParams, 4};

}  // namespace

OwnedRef arrow_schema_capsule(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  auto values = bind<3>(kSchemaSignature, args, nargs, kwnames);
  std::shared_ptr<const ExportTable> table = export_table(values[0], values[1], values[2]);
  auto schema = std::make_unique<ArrowSchema>();
  export_schema(*table, schema.get());
  OwnedRef capsule =
      OwnedRef::steal(PyCapsule_New(schema.get(), "arrow_schema", schema_capsule_destructor));
  if (!capsule) {
    schema->release(schema.get());
    throw PythonError{};
  }
  schema.release();  // the capsule owns it now
  return capsule;
}

OwnedRef arrow_stream_capsule(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  auto values = bind<4>(kStreamSignature, args, nargs, kwnames);
  const std::optional<std::uint32_t> view_threads =
      optional_u32_argument("view_threads", values[3]);
  const StringLayout layout{.views = view_threads.has_value(),
                            .view_threads = view_threads.value_or(1)};
  auto state = std::make_unique<StreamState>();
  state->table = export_table(values[0], values[1], values[2], layout);
  auto stream = std::make_unique<ArrowArrayStream>();
  stream->get_schema = stream_get_schema;
  stream->get_next = stream_get_next;
  stream->get_last_error = stream_get_last_error;
  stream->release = stream_release;
  stream->private_data = state.release();
  OwnedRef capsule = OwnedRef::steal(
      PyCapsule_New(stream.get(), "arrow_array_stream", stream_capsule_destructor));
  if (!capsule) {
    stream->release(stream.get());
    throw PythonError{};
  }
  stream.release();
  return capsule;
}

}  // namespace korvante::py
