// Packed strings to and from Python str objects, for the NumPy and pandas paths that hold
// strings as objects: one pass in C instead of one Python-level call per value.
#include <cstdint>
#include <cstring>
#include <vector>

#include "arg_binder.hpp"
#include "array_bridge.hpp"
#include "conversions.hpp"
#include "exceptions.hpp"
#include "package_io.hpp"

namespace korvante::py {
namespace {

const Param kDecodeParams[] = {{"offsets"}, {"bytes"}};
const Signature kDecodeSignature{"korvante._native.decode_strings", kDecodeParams, 2};
const Param kEncodeParams[] = {{"sequence"}};
const Signature kEncodeSignature{"korvante._native.encode_strings", kEncodeParams, 1};

}  // namespace

OwnedRef decode_strings(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto values = bind<2>(kDecodeSignature, args, nargs, kwnames);
  auto offsets = contiguous_memory(values[0], Element::int64);
  auto bytes = contiguous_memory(values[1], Element::uint8);
  if (!offsets || !bytes || offsets->empty()) {
    raise(PyExc_TypeError, "decode_strings takes int64 offsets and uint8 bytes");
  }
  const std::size_t rows = offsets->size() / sizeof(std::int64_t) - 1;
  const auto* ends = reinterpret_cast<const std::int64_t*>(offsets->data());
  const auto* text = reinterpret_cast<const char*>(bytes->data());
  void* memory = nullptr;
  OwnedRef result = new_array(rows, Element::object, &memory);
  auto* slots = static_cast<PyObject**>(memory);
  for (std::size_t row = 0; row < rows; ++row) {
    const std::int64_t begin = ends[row];
    const std::int64_t end = ends[row + 1];
    if (begin < 0 || end < begin || static_cast<std::uint64_t>(end) > bytes->size()) {
      raise(PyExc_ValueError, "string offsets out of order");
    }
    // The new array's slots start as NULL references, which NumPy skips when it frees them.
    slots[row] = str_object({text + begin, static_cast<std::size_t>(end - begin)}).release();
  }
  return result;
}

OwnedRef encode_strings(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto values = bind<1>(kEncodeSignature, args, nargs, kwnames);
  OwnedRef items = checked(PySequence_List(values[0]));
  const Py_ssize_t count = PyList_Size(items.get());
  std::vector<std::uint64_t> offsets;
  offsets.reserve(static_cast<std::size_t>(count) + 1);
  offsets.push_back(0);
  std::vector<char> bytes;
  Py_ssize_t bad_row = -1;
  for (Py_ssize_t row = 0; row < count; ++row) {
    PyObject* item = PyList_GetItem(items.get(), row);  // borrowed
    Py_ssize_t size = 0;
    const char* data = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
    if (data == nullptr) {
      // Not a str, or a str that UTF-8 cannot hold (a lone surrogate): the caller reports it.
      if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw PythonError{};
        PyErr_Clear();
      }
      bad_row = row;
      break;
    }
    bytes.insert(bytes.end(), data, data + size);
    offsets.push_back(bytes.size());
  }
  if (bad_row >= 0) offsets.assign(1, 0), bytes.clear();
  OwnedRef offset_array = read_only_array(offsets_array(std::move(offsets)));
  OwnedRef byte_values = read_only_array(byte_array(std::move(bytes)));
  OwnedRef bad = checked(PyLong_FromSsize_t(bad_row));
  return checked(PyTuple_Pack(3, offset_array.get(), byte_values.get(), bad.get()));
}

}  // namespace korvante::py
