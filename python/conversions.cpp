/*
 * Converts Python argument objects into C++ values, with the module's TypeError and OverflowError
 * texts, and turns C++ strings and byte blocks back into Python objects. Argument readers fail in
 * one of two ways. They raise through raise_argument_type or raise, or they throw PythonError when
 * a Python call already set an exception. The optional readers treat an unbound slot (null) or
 * None as no value. The integer readers share unsigned_argument, which repeats the interpreter's
 * own overflow messages.
 */
#include "conversions.hpp"

#include <cstring>
#include <limits>

#include "array_bridge.hpp"
#include "exceptions.hpp"
#include "huge_pages.hpp"

namespace korvante::py {
namespace {

std::string bytes_content(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  // data points into the bytes object's buffer, so the content is copied into the string while the
  // object is still alive.
  check_status(PyBytes_AsStringAndSize(bytes, &data, &size));
  return std::string(data, static_cast<std::size_t>(size));
}

// An int in 0..max, with the interpreter's overflow texts for values outside.
std::uint64_t unsigned_argument(const char* name, PyObject* value, long long max,
                                const char* too_large) {
  if (!PyLong_Check(value)) raise_argument_type(name, value, "int");
  // overflow reports values beyond long long by their sign, so huge negative and huge positive
  // ints still get the right message.
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
  // -1 is both a valid result and the error marker, so PyErr_Occurred tells the two apart.
  if (number == -1 && PyErr_Occurred()) throw PythonError{};
  // Example with max 65535: -1 gives "can't convert negative int to unsigned", and 65536 gives the
  // too_large text.
  if (overflow < 0 || number < 0)
    raise(PyExc_OverflowError, "can't convert negative int to unsigned");
  if (overflow > 0 || number > max) raise(PyExc_OverflowError, too_large);
  return static_cast<std::uint64_t>(number);
}

}  // namespace

std::string utf8_of(PyObject* text) {
  // Encoding fails for a str holding lone surrogates, which UTF-8 cannot represent, raising
  // UnicodeEncodeError.
  OwnedRef bytes = checked(PyUnicode_AsUTF8String(text));
  return bytes_content(bytes.get());
}

OwnedRef str_object(std::string_view utf8) {
  // A null errors argument means strict decoding, so invalid UTF-8 raises instead of being
  // replaced.
  return checked(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr));
}

OwnedRef string_list(const StringColumn& strings) {
  // The list is created at full length with empty slots, and each slot is filled in row order.
  OwnedRef list = checked(PyList_New(static_cast<Py_ssize_t>(strings.size())));
  for (std::size_t row = 0; row < strings.size(); ++row) {
    // PyList_SetItem steals the new str, even when it fails.
    check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(row),
                                str_object(strings.at(row)).release()));
  }
  return list;
}

OwnedRef bytes_from_blocks(ByteBlocks blocks) {
  OwnedRef bytes =
      checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(blocks.size())));
  char* out = PyBytes_AsString(bytes.get());
  if (out == nullptr) throw PythonError{};
  // The new object is not shared yet, so it can be filled without the lock; a large one is
  // advised to be backed by huge pages before its first byte is written.
  AllowThreads unlocked;
  advise_huge_pages(out, blocks.size());
  // Blocks are copied in order while out advances; an empty block skips memcpy, whose pointers
  // must not be null even for size zero.
  blocks.drain([&](std::span<const std::uint8_t> block) {
    if (!block.empty()) std::memcpy(out, block.data(), block.size());
    out += block.size();
  });
  return bytes;
}

std::string text_argument(const char* name, PyObject* value) {
  if (!PyUnicode_Check(value)) raise_argument_type(name, value, "str");
  return utf8_of(value);
}

std::optional<std::string> optional_text_argument(const char* name, PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return text_argument(name, value);
}

std::string path_argument(PyObject* value) {
  // os.fspath's own TypeError texts are replaced by the module's argument message.
  OwnedRef path = OwnedRef::steal(PyOS_FSPath(value));
  if (!path) {
    // Any other exception, for example one raised inside an __fspath__ method, stays pending and
    // is thrown as is.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
    PyErr_Clear();
    raise_argument_type("path", value, "str");
  }
  // os.fspath may return bytes; these are refused here, and the message names the returned
  // object's type.
  if (!PyUnicode_Check(path.get())) raise_argument_type("path", path.get(), "str");
  // The filesystem encoding and its error handler give the byte path the operating system would
  // receive.
  OwnedRef encoded = checked(PyUnicode_EncodeFSDefault(path.get()));
  // A NUL stays in: opening such a path fails in the core as an io error, at the moment the
  // file would have been opened.
  return bytes_content(encoded.get());
}

std::span<const std::uint8_t> bytes_argument(PyObject* value) {
  if (!PyBytes_Check(value)) raise_argument_type("bytes", value, "bytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  check_status(PyBytes_AsStringAndSize(value, &data, &size));
  // The span borrows the bytes object's buffer and stays valid only while the caller keeps that
  // object alive.
  return {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

std::optional<std::uint32_t> optional_u32_argument(const char* name, PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return static_cast<std::uint32_t>(unsigned_argument(name, value,
                                                      std::numeric_limits<std::uint32_t>::max(),
                                                      "Python int too large for C unsigned int"));
}

std::optional<std::uint32_t> optional_index_u32_argument(const char* name, PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  // Checking PyIndex_Check first means an object without __index__ gets the module's message
  // rather than PyNumber_Index's.
  OwnedRef number = OwnedRef::steal(PyIndex_Check(value) ? PyNumber_Index(value) : nullptr);
  if (!number) {
    // A refusing __index__ (a NumPy boolean scalar's) gets the module's message too.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_TypeError)) throw PythonError{};
    PyErr_Clear();
    raise_argument_type(name, value, "int");
  }
  // The __index__ result is a plain int, so the u32 range checks and their messages apply as they
  // do to a direct int.
  return optional_u32_argument(name, number.get());
}

std::optional<std::uint16_t> optional_u16_argument(const char* name, PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  return static_cast<std::uint16_t>(unsigned_argument(name, value,
                                                      std::numeric_limits<std::uint16_t>::max(),
                                                      "Python int too large for C unsigned short"));
}

std::optional<std::uint16_t> u16_value(PyObject* value) {
  // Unlike the argument readers, this raises nothing for a wrong type or range: 70000, -1 or a str
  // all give nothing.
  if (!PyLong_Check(value)) return std::nullopt;
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (number == -1 && PyErr_Occurred()) throw PythonError{};
  if (overflow != 0 || number < 0 || number > std::numeric_limits<std::uint16_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(number);
}

bool bool_argument(const char* name, PyObject* value, bool fallback) {
  if (value == nullptr) return fallback;
  // True and False are singletons, so identity gives the value; a plain int such as 1 is not
  // accepted as a bool.
  if (PyBool_Check(value)) return value == Py_True;
  if (std::optional<bool> numpy_value = numpy_bool_value(value)) return *numpy_value;
  raise_argument_type(name, value, "bool");
}

std::vector<std::string> name_list_argument(const char* name, PyObject* value) {
  // A str is itself a sequence of str, so without this check "ab" would bind as the two names "a"
  // and "b".
  if (PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a str is not accepted as a sequence of names",
                 name);
    throw PythonError{};
  }
  if (!PySequence_Check(value)) raise_argument_type(name, value, "Sequence");
  const Py_ssize_t count = PySequence_Size(value);
  // PySequence_Size returns -1 with an exception set when the sequence has no usable length.
  if (count < 0) throw PythonError{};
  std::vector<std::string> names;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Each item is converted before the next one is fetched, so the first item that is not a str
    // stops the loop with the argument's type error.
    OwnedRef item = checked(PySequence_GetItem(value, i));
    names.push_back(text_argument(name, item.get()));
  }
  return names;
}

}  // namespace korvante::py
