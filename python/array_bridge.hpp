// The bridge to NumPy: arrays made over storage the module hands over, the reading of caller
// arrays, and the recognition of NumPy values among arguments. NumPy's C API is located at first
// use, never at import; this bridge is the only code that includes NumPy's headers.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "assemble.hpp"
#include "owned_ref.hpp"
#include "spdcap.hpp"

namespace korvante::py {

// A one-dimensional, C-contiguous, writeable array that owns `values` through a capsule base:
// no copy is made, and the storage is freed when the array goes.
OwnedRef int32_array(std::vector<std::int32_t> values);
OwnedRef float64_array(std::vector<double> values);

// A new (9, 99) float64 array, row-major, holding a copy of the table's cells.
OwnedRef lookup_table_array(const LookupTable& table);

// Caller arrays. Each accepts only a NumPy array of the given rank whose dtype is the given type
// in native byte order, and returns nothing for any other object. Values are read element by
// element through the array's strides, so any layout works (non-contiguous, negative or
// unaligned strides). No Python code runs while an array is read.
bool is_int32_vector(PyObject* object);
std::optional<std::vector<std::int32_t>> int32_vector(PyObject* object);
std::optional<std::vector<double>> float64_vector(PyObject* object);
// The memory of a two-dimensional float64 array, valid while the array is alive and no Python
// code runs.
std::optional<MatrixView> float64_matrix(PyObject* object);

// The value of a NumPy boolean scalar, or nothing for any other object. Imports nothing: when
// NumPy is not loaded yet, no such scalar can exist.
std::optional<bool> numpy_bool_value(PyObject* object);

}  // namespace korvante::py
