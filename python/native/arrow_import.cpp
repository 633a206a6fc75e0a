// Columns taken from any Arrow producer through the C stream interface (pyarrow, polars, DuckDB,
// pandas, nanoarrow, ...), as plain NumPy arrays that the package checks and converts: numbers
// in their own type (a view on the producer's memory when the column is one chunk), booleans
// unpacked, and every string layout (utf8, large utf8, utf8 view, strings behind a dictionary)
// as int64 offsets and bytes. The producer's structures are checked and read by arrow_decode;
// this file makes the Python objects.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arg_binder.hpp"
#include "array_bridge.hpp"
#include "arrow_decode.hpp"
#include "conversions.hpp"
#include "exceptions.hpp"
#include "package_io.hpp"

namespace korvante::py {
namespace {

using arrow::Column;
using arrow::Imported;
using arrow::Kind;

constexpr const char* kImportedCapsule = "korvante.arrow_imported";

// Drops one hold on the producer's structures. A producer's release may run Python code (a
// Python producer's does), which must not start with an exception pending: one that is (the
// import's own refusal, or any error a view's owner goes with) is set aside meanwhile.
void drop(std::shared_ptr<Imported>& imported) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  imported.reset();
  PyErr_Restore(type, value, traceback);
}

void free_imported(PyObject* capsule) {
  std::unique_ptr<std::shared_ptr<Imported>> holder(
      static_cast<std::shared_ptr<Imported>*>(PyCapsule_GetPointer(capsule, kImportedCapsule)));
  drop(*holder);
}

// The import's own hold, dropped as above whichever way the import ends.
class ImportedHold {
 public:
  ImportedHold() : imported(std::make_shared<Imported>()) {}
  ImportedHold(const ImportedHold&) = delete;
  ImportedHold& operator=(const ImportedHold&) = delete;
  ~ImportedHold() { drop(imported); }
  std::shared_ptr<Imported> imported;
};

// The owner of views on the producer's buffers: they stay until the last view goes.
OwnedRef imported_owner(const std::shared_ptr<Imported>& imported) {
  auto holder = std::make_unique<std::shared_ptr<Imported>>(imported);
  OwnedRef capsule = checked(PyCapsule_New(holder.get(), kImportedCapsule, free_imported));
  holder.release();
  return capsule;
}

Element number_element(char code) {
  switch (code) {
    case 'c':
      return Element::int8;
    case 's':
      return Element::int16;
    case 'i':
      return Element::int32;
    case 'l':
      return Element::int64;
    case 'C':
      return Element::uint8;
    case 'S':
      return Element::uint16;
    case 'I':
      return Element::uint32;
    case 'L':
      return Element::uint64;
    case 'e':
      return Element::float16;
    case 'f':
      return Element::float32;
    default:
      return Element::float64;
  }
}

OwnedRef number_values(const Column& column, const std::shared_ptr<Imported>& imported) {
  const Element element = number_element(column.number_code);
  const auto rows = static_cast<std::size_t>(column.rows);
  if (const std::byte* data = arrow::numbers_in_place(column)) {
    return array_over(data, rows, element, imported_owner(imported));
  }
  void* memory = nullptr;
  OwnedRef values = new_array(rows, element, &memory);
  arrow::copy_numbers(column, static_cast<std::byte*>(memory));
  return values;
}

OwnedRef boolean_values(const Column& column) {
  void* memory = nullptr;
  OwnedRef values = new_array(static_cast<std::size_t>(column.rows), Element::boolean, &memory);
  arrow::unpack_booleans(column, static_cast<bool*>(memory));
  return values;
}

// The null mask of the column, or None when no row can be null.
OwnedRef null_mask(const Column& column) {
  if (!arrow::may_have_nulls(column)) return OwnedRef::borrow(Py_None);
  void* memory = nullptr;
  OwnedRef mask = new_array(static_cast<std::size_t>(column.rows), Element::boolean, &memory);
  arrow::fill_nulls(column, static_cast<bool*>(memory));
  return mask;
}

// (offsets, bytes): views on a large-utf8 column of one chunk, else the strings packed.
OwnedRef string_values(const Column& column, const std::shared_ptr<Imported>& imported,
                       std::int64_t& bad_utf8_row) {
  if (const auto strings = arrow::strings_in_place(column)) {
    bad_utf8_row = strings->bad_utf8_row;
    const auto rows = static_cast<std::size_t>(column.rows);
    OwnedRef offsets =
        array_over(strings->offsets, rows + 1, Element::int64, imported_owner(imported));
    OwnedRef bytes = array_over(strings->bytes, static_cast<std::size_t>(strings->offsets[rows]),
                                Element::uint8, imported_owner(imported));
    return checked(PyTuple_Pack(2, offsets.get(), bytes.get()));
  }
  arrow::PackedStrings packed = arrow::pack_strings(column);
  bad_utf8_row = packed.bad_utf8_row;
  OwnedRef offsets = offsets_array(std::move(packed.offsets));
  OwnedRef bytes = byte_array(std::move(packed.bytes));
  return checked(PyTuple_Pack(2, offsets.get(), bytes.get()));
}

// A field's metadata as a dict of str, or None.
OwnedRef metadata_dict(const ArrowSchema& field, const Column& column) {
  if (field.metadata == nullptr) return OwnedRef::borrow(Py_None);
  OwnedRef dict = checked(PyDict_New());
  for (const auto& [key, value] : column.metadata) {
    OwnedRef key_text =
        checked(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace"));
    OwnedRef value_text = checked(
        PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
    check_status(PyDict_SetItem(dict.get(), key_text.get(), value_text.get()));
  }
  return dict;
}

OwnedRef int_object(std::int64_t value) {
  return checked(PyLong_FromLongLong(value));
}

// (name, kind, values, offsets, bytes, nulls, format, bad_utf8_row, metadata) for one column;
// kind is "int", "uint", "float", "bool", "string", "null" or "other" (a type the package refuses).
OwnedRef column_tuple(const Column& column, const std::shared_ptr<Imported>& imported) {
  OwnedRef values = OwnedRef::borrow(Py_None);
  OwnedRef strings = OwnedRef::borrow(Py_None);
  std::int64_t bad_utf8_row = -1;
  switch (column.kind) {
    case Kind::int_:
    case Kind::uint_:
    case Kind::float_:
      values = number_values(column, imported);
      break;
    case Kind::boolean:
      values = boolean_values(column);
      break;
    case Kind::string:
      strings = string_values(column, imported, bad_utf8_row);
      break;
    default:
      break;
  }
  OwnedRef nulls = column.kind == Kind::other ? OwnedRef::borrow(Py_None) : null_mask(column);
  const bool packed = PyTuple_Check(strings.get());
  return checked(PyTuple_Pack(9, str_object(column.name).get(),
                              str_object(arrow::kind_name(column.kind)).get(), values.get(),
                              packed ? PyTuple_GetItem(strings.get(), 0) : Py_None,
                              packed ? PyTuple_GetItem(strings.get(), 1) : Py_None, nulls.get(),
                              str_object(column.format).get(), int_object(bad_utf8_row).get(),
                              metadata_dict(*column.schema, column).get()));
}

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

const Param kImportParams[] = {{"stream"}};
const Signature kImportSignature{"korvante._native.import_arrow", kImportParams, 1};

}  // namespace

OwnedRef import_arrow_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  auto values = bind<1>(kImportSignature, args, nargs, kwnames);
  ImportedHold hold;
  const std::shared_ptr<Imported>& imported = hold.imported;
  try {
    if (PyTuple_Check(values[0]) && PyTuple_Size(values[0]) == 2) {
      // An (arrow_schema, arrow_array) pair, as __arrow_c_array__ gives it: one batch.
      imported->batches.reserve(1);
      imported->schema =
          take_from_capsule<ArrowSchema>(PyTuple_GetItem(values[0], 0), "arrow_schema");
      imported->batches.push_back(
          take_from_capsule<ArrowArray>(PyTuple_GetItem(values[0], 1), "arrow_array"));
    } else {
      arrow::read_stream(take_from_capsule<ArrowArrayStream>(values[0], "arrow_array_stream"),
                         *imported);
    }
    OwnedRef result = checked(PyList_New(0));
    for (const Column& column : arrow::checked_columns(*imported)) {
      check_status(PyList_Append(result.get(), column_tuple(column, imported).get()));
    }
    return result;
  } catch (const arrow::Refusal& refusal) {
    raise(refusal.kind() == arrow::Refusal::Kind::stream_failed ? PyExc_RuntimeError
                                                                : PyExc_ValueError,
          refusal.what());
  }
}

}  // namespace korvante::py
