#include "array_bridge.hpp"

#include <cstring>
#include <memory>
#include <utility>

// The only translation unit that sees NumPy: PyArray_API stays private to it.
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>
#include <numpy/npy_2_compat.h>

namespace korvante::py {
namespace {

// Finds NumPy's C API on first use (numpy._core on NumPy 2, numpy.core on NumPy 1).
void require_numpy() {
  if (PyArray_ImportNumPyAPI() < 0) throw PythonError{};
}

constexpr const char* kStorageCapsule = "_korvante.storage";

template <typename T>
void free_storage(PyObject* capsule) {
  delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, kStorageCapsule));
}

template <typename T>
OwnedRef owning_array(std::vector<T> values, int type_number) {
  require_numpy();
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  if (values.empty()) return checked(PyArray_SimpleNew(1, dims, type_number));

  auto storage = std::make_unique<std::vector<T>>(std::move(values));
  void* data = storage->data();
  OwnedRef capsule = checked(PyCapsule_New(storage.get(), kStorageCapsule, free_storage<T>));
  storage.release();  // the capsule frees it from now on
  OwnedRef array = checked(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(type_number),
                                                1, dims, nullptr, data, NPY_ARRAY_CARRAY, nullptr));
  // Setting the base steals the capsule even when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) < 0) {
    throw PythonError{};
  }
  return array;
}

bool numpy_loaded() {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  return PyDict_GetItemString(modules, "numpy") != nullptr;
}

}  // namespace

OwnedRef int32_array(std::vector<std::int32_t> values) {
  return owning_array(std::move(values), NPY_INT32);
}

OwnedRef float64_array(std::vector<double> values) {
  return owning_array(std::move(values), NPY_FLOAT64);
}

OwnedRef lookup_table_array(const LookupTable& table) {
  require_numpy();
  npy_intp dims[2] = {static_cast<npy_intp>(kLookupRows), static_cast<npy_intp>(kLookupColumns)};
  OwnedRef array = checked(PyArray_SimpleNew(2, dims, NPY_FLOAT64));
  std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), table.cells.data(),
              sizeof(table.cells));
  return array;
}

std::optional<bool> numpy_bool_value(PyObject* object) {
  if (!numpy_loaded()) return std::nullopt;
  require_numpy();
  if (!PyObject_TypeCheck(object, &PyBoolArrType_Type)) return std::nullopt;
  const int truth = PyObject_IsTrue(object);
  check_status(truth);
  return truth == 1;
}

}  // namespace korvante::py
