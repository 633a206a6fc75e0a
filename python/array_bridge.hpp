// The bridge to NumPy: arrays made over storage the module hands over, and the recognition of
// NumPy values among arguments. NumPy's C API is located at first use, never at import; this
// bridge is the only code that includes NumPy's headers.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "owned_ref.hpp"
#include "spdcap.hpp"

namespace korvante::py {

// A one-dimensional, C-contiguous, writeable array that owns `values` through a capsule base:
// no copy is made, and the storage is freed when the array goes.
OwnedRef int32_array(std::vector<std::int32_t> values);
OwnedRef float64_array(std::vector<double> values);

// A new (9, 99) float64 array, row-major, holding a copy of the table's cells.
OwnedRef lookup_table_array(const LookupTable& table);

// The value of a NumPy boolean scalar, or nothing for any other object. Imports nothing: when
// NumPy is not loaded yet, no such scalar can exist.
std::optional<bool> numpy_bool_value(PyObject* object);

}  // namespace korvante::py
