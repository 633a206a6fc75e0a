// The bridge to NumPy: arrays made over storage the module hands over, the reading of caller
// arrays, and the recognition of NumPy values among arguments. NumPy's C API is located at first
// use, never at import; this bridge is the only code that includes NumPy's headers.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "assemble.hpp"
#include "column_values.hpp"
#include "owned_ref.hpp"
#include "spdcap.hpp"

namespace korvante::py {

// A one-dimensional, C-contiguous, writeable array that owns `values` through a capsule base:
// no copy is made, and the storage is freed when the array goes.
OwnedRef int32_array(ColumnValues<std::int32_t> values);
OwnedRef float64_array(ColumnValues<double> values);

// The same array with its writeable flag cleared, for memory handed out as immutable. Its
// capsule base gives no buffer, so NumPy refuses to make it writeable again.
OwnedRef read_only_array(OwnedRef array);

// Storage of other element types handed over the same way: string offsets (stored unsigned,
// shown as int64, the type Arrow's large strings use) and string bytes (shown as uint8).
OwnedRef offsets_array(std::vector<std::uint64_t> offsets);
OwnedRef byte_array(std::vector<char> bytes);

// The element types the package exchanges with NumPy beyond the module's own.
enum class Element : std::uint8_t {
  int8, int16, int32, int64, uint8, uint16, uint32, uint64, float16, float32, float64, boolean,
  object
};
std::size_t element_size(Element element);

// A copy of contiguous memory holding values of type T (aligned for T or not), in one pass: the
// new column is not filled first, so the copy is the first to touch its fresh pages, whole huge
// pages for a large one (column_values.hpp).
template <typename T>
ColumnValues<T> values_from(std::span<const std::byte> memory) {
  const std::size_t count = memory.size() / sizeof(T);
  ColumnValues<T> values(count);
  if (count > 0) std::memcpy(values.data(), memory.data(), count * sizeof(T));
  return values;
}

// A one-dimensional, read-only array over memory that `owner` keeps alive (a capsule or any
// object): no copy is made.
OwnedRef array_over(const void* data, std::size_t count, Element element, OwnedRef owner);
// A new, zero-filled, one-dimensional array; `data` receives its memory.
OwnedRef new_array(std::size_t count, Element element, void** data);
// The memory of a one-dimensional, C-contiguous array of the element type in native byte order,
// or nothing for any other object. Valid while the array is alive and no Python code runs.
std::optional<std::span<const std::byte>> contiguous_memory(PyObject* object, Element element);
// The element type of a one-dimensional array, or nothing for another object or dtype.
std::optional<Element> vector_element(PyObject* object);

// A new (9, 99) float64 array, row-major, holding a copy of the table's cells.
OwnedRef lookup_table_array(const LookupTable& table);

// Caller arrays. Each accepts only a NumPy array of the given rank whose dtype is the given type
// in native byte order, and returns nothing for any other object. Values are read element by
// element through the array's strides, so any layout works (non-contiguous, negative or
// unaligned strides). No Python code runs while an array is read.
bool is_int32_vector(PyObject* object);
std::optional<ColumnValues<std::int32_t>> int32_vector(PyObject* object);
std::optional<ColumnValues<double>> float64_vector(PyObject* object);
// The memory of a two-dimensional float64 array, valid while the array is alive and no Python
// code runs.
std::optional<MatrixView> float64_matrix(PyObject* object);

// The value of a NumPy boolean scalar, or nothing for any other object. Imports nothing: when
// NumPy is not loaded yet, no such scalar can exist.
std::optional<bool> numpy_bool_value(PyObject* object);

}  // namespace korvante::py
