/*
 * Converts between the module's C++ storage and NumPy arrays, loading NumPy's C API through
 * require_numpy before any NumPy call. An outgoing array can take one of three forms. It can adopt
 * a moved-in vector through a capsule that deletes the vector with the array (owning_array), wrap
 * memory that a given owner object keeps alive (array_over), or be a fresh zeroed allocation the
 * caller fills. Incoming objects pass through typed_array, which accepts only arrays of an
 * already-loaded NumPy with the asked rank and a native-order, equivalent dtype. Those arrays are
 * then copied out or exposed as raw memory views. Element values map to NumPy type numbers through
 * type_number_of.
 */
#include "array_bridge.hpp"

#include <cstddef>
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
  // A failed import leaves its Python exception set, which the thrown PythonError stands for.
  if (PyArray_ImportNumPyAPI() < 0) throw PythonError{};
}

constexpr const char* kStorageCapsule = "_korvante.storage";

template <typename Vector>
void free_storage(PyObject* capsule) {
  // The name must match kStorageCapsule, or PyCapsule_GetPointer returns null instead of the
  // stored vector.
  delete static_cast<Vector*>(PyCapsule_GetPointer(capsule, kStorageCapsule));
}

template <typename Vector>
OwnedRef owning_array(Vector values, int type_number) {
  require_numpy();
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  // An empty vector gets a plain NumPy allocation instead of a capsule, since data() of an empty
  // vector may be null.
  if (values.empty()) return checked(PyArray_SimpleNew(1, dims, type_number));

  auto storage = std::make_unique<Vector>(std::move(values));
  // Moving into the heap object keeps the same buffer, so this pointer stays valid for as long as
  // the capsule owns the vector.
  void* data = storage->data();
  OwnedRef capsule = checked(PyCapsule_New(storage.get(), kStorageCapsule, free_storage<Vector>));
  // The release comes only after PyCapsule_New succeeded: had it thrown, the unique_ptr would
  // still free the vector.
  storage.release();  // the capsule frees it from now on
  // NPY_ARRAY_CARRAY marks the array C-contiguous, aligned and writeable over the vector's buffer;
  // if this call throws, the capsule held in OwnedRef is released and frees the storage.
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
  // PyDict_GetItemString reports absence as null without raising, so null here simply means NumPy
  // was never imported.
  return PyDict_GetItemString(modules, "numpy") != nullptr;
}

// The object as an array of `rank` dimensions holding `type_number` in native byte order, or
// null. Without NumPy loaded no array can exist, so nothing is imported then.
PyArrayObject* typed_array(PyObject* object, int type_number, int rank) {
  if (!numpy_loaded()) return nullptr;
  require_numpy();
  if (!PyArray_Check(object)) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  // EquivTypenums compares by equivalence, so a different type number describing the same kind and
  // size is still accepted.
  if (PyArray_NDIM(array) != rank || !PyArray_EquivTypenums(PyArray_TYPE(array), type_number) ||
      !PyArray_ISNOTSWAPPED(array)) {
    return nullptr;
  }
  return array;
}

// The values of a one-dimensional array in view order. A stride may be negative or leave the
// elements unaligned, so each element is copied out bytewise.
template <typename T>
std::optional<ColumnValues<T>> vector_of(PyObject* object, int type_number) {
  PyArrayObject* array = typed_array(object, type_number, 1);
  if (array == nullptr) return std::nullopt;
  const auto count = static_cast<std::size_t>(PyArray_DIM(array, 0));
  const npy_intp stride = PyArray_STRIDE(array, 0);
  const auto* data = static_cast<const std::byte*>(PyArray_DATA(array));
  // A stride equal to the element size is the packed case, copied in one pass; zero, negative or
  // padded strides take the loop.
  if (stride == static_cast<npy_intp>(sizeof(T))) {
    return values_from<T>(std::span<const std::byte>(data, count * sizeof(T)));
  }
  ColumnValues<T> values(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Example: a reversed view of four doubles has stride -8, so element i is read at data - 8*i,
    // with data pointing at the view's first element.
    std::memcpy(&values[i], data + static_cast<npy_intp>(i) * stride, sizeof(T));
  }
  return values;
}

}  // namespace

OwnedRef int32_array(ColumnValues<std::int32_t> values) {
  return owning_array(std::move(values), NPY_INT32);
}

OwnedRef float64_array(ColumnValues<double> values) {
  return owning_array(std::move(values), NPY_FLOAT64);
}

OwnedRef read_only_array(OwnedRef array) {
  PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(array.get()), NPY_ARRAY_WRITEABLE);
  return array;
}

OwnedRef offsets_array(std::vector<std::uint64_t> offsets) {
  // The assertion guarantees that the vector's element size matches the int64 array its storage is
  // shown as.
  static_assert(sizeof(std::uint64_t) == sizeof(npy_int64));
  return owning_array(std::move(offsets), NPY_INT64);
}

OwnedRef byte_array(std::vector<char> bytes) {
  return owning_array(std::move(bytes), NPY_UINT8);
}

namespace {

int type_number_of(Element element) {
  switch (element) {
    case Element::int8: return NPY_INT8;
    case Element::int16: return NPY_INT16;
    case Element::int32: return NPY_INT32;
    case Element::int64: return NPY_INT64;
    case Element::uint8: return NPY_UINT8;
    case Element::uint16: return NPY_UINT16;
    case Element::uint32: return NPY_UINT32;
    case Element::uint64: return NPY_UINT64;
    case Element::float16: return NPY_FLOAT16;
    case Element::float32: return NPY_FLOAT32;
    case Element::float64: return NPY_FLOAT64;
    case Element::boolean: return NPY_BOOL;
    case Element::object: return NPY_OBJECT;
  }
  // Reached only for a value outside the enum.
  return NPY_VOID;
}

// The order matters: vector_element returns the first entry whose type number is equivalent to the
// array's.
constexpr Element kAllElements[] = {
    Element::int8,    Element::int16,   Element::int32,   Element::int64,   Element::uint8,
    Element::uint16,  Element::uint32,  Element::uint64,  Element::float16, Element::float32,
    Element::float64, Element::boolean, Element::object};

}  // namespace

std::size_t element_size(Element element) {
  switch (element) {
    case Element::int8: case Element::uint8: case Element::boolean: return 1;
    case Element::int16: case Element::uint16: case Element::float16: return 2;
    case Element::int32: case Element::uint32: case Element::float32: return 4;
    case Element::int64: case Element::uint64: case Element::float64: return 8;
    // An object array holds one PyObject pointer per element.
    case Element::object: return sizeof(PyObject*);
  }
  return 0;
}

OwnedRef array_over(const void* data, std::size_t count, Element element, OwnedRef owner) {
  require_numpy();
  npy_intp dims[1] = {static_cast<npy_intp>(count)};
  // NumPy never writes through a read-only array, so the const can go for its constructor.
  OwnedRef array = checked(PyArray_NewFromDescr(
      &PyArray_Type, PyArray_DescrFromType(type_number_of(element)), 1, dims, nullptr,
      const_cast<void*>(data), NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
  // Setting the base steals the owner even when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) {
    throw PythonError{};
  }
  return array;
}

OwnedRef new_array(std::size_t count, Element element, void** data) {
  require_numpy();
  npy_intp dims[1] = {static_cast<npy_intp>(count)};
  // The caller writes through *data into zero-filled memory; *data is set only after the array
  // exists, so a failure leaves it untouched.
  OwnedRef array = checked(PyArray_ZEROS(1, dims, type_number_of(element), 0));
  *data = PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get()));
  return array;
}

std::optional<std::span<const std::byte>> contiguous_memory(PyObject* object, Element element) {
  PyArrayObject* array = typed_array(object, type_number_of(element), 1);
  // Unlike the vector readers, this refuses strided views, because the span must cover the
  // elements back to back; NBYTES is count times element size.
  if (array == nullptr || !PyArray_IS_C_CONTIGUOUS(array)) return std::nullopt;
  const auto* data = static_cast<const std::byte*>(PyArray_DATA(array));
  return std::span<const std::byte>(data, static_cast<std::size_t>(PyArray_NBYTES(array)));
}

std::optional<Element> vector_element(PyObject* object) {
  if (!numpy_loaded()) return std::nullopt;
  require_numpy();
  if (!PyArray_Check(object)) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(array) != 1 || !PyArray_ISNOTSWAPPED(array)) return std::nullopt;
  for (Element element : kAllElements) {
    if (PyArray_EquivTypenums(PyArray_TYPE(array), type_number_of(element))) return element;
  }
  return std::nullopt;
}

OwnedRef lookup_table_array(const LookupTable& table) {
  require_numpy();
  npy_intp dims[2] = {static_cast<npy_intp>(kLookupRows), static_cast<npy_intp>(kLookupColumns)};
  OwnedRef array = checked(PyArray_SimpleNew(2, dims, NPY_FLOAT64));
  // sizeof(table.cells) copies the whole cell array, which must hold exactly kLookupRows times
  // kLookupColumns doubles to fill the new array.
  std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())), table.cells.data(),
              sizeof(table.cells));
  return array;
}

bool is_int32_vector(PyObject* object) {
  return typed_array(object, NPY_INT32, 1) != nullptr;
}

std::optional<ColumnValues<std::int32_t>> int32_vector(PyObject* object) {
  return vector_of<std::int32_t>(object, NPY_INT32);
}

std::optional<ColumnValues<double>> float64_vector(PyObject* object) {
  return vector_of<double>(object, NPY_FLOAT64);
}

std::optional<MatrixView> float64_matrix(PyObject* object) {
  PyArrayObject* array = typed_array(object, NPY_FLOAT64, 2);
  if (array == nullptr) return std::nullopt;
  MatrixView view;
  view.data = static_cast<const std::byte*>(PyArray_DATA(array));
  for (int axis = 0; axis < 2; ++axis) {
    // Shape and strides are taken as NumPy reports them, strides in bytes, so the view can
    // describe non-contiguous or negative layouts.
    view.shape[axis] = static_cast<std::size_t>(PyArray_DIM(array, axis));
    view.strides[axis] = static_cast<std::ptrdiff_t>(PyArray_STRIDE(array, axis));
  }
  return view;
}

std::optional<bool> numpy_bool_value(PyObject* object) {
  if (!numpy_loaded()) return std::nullopt;
  require_numpy();
  if (!PyObject_TypeCheck(object, &PyBoolArrType_Type)) return std::nullopt;
  // PyObject_IsTrue gives -1 on error, which check_status turns into a thrown exception; otherwise
  // it gives 0 or 1.
  const int truth = PyObject_IsTrue(object);
  check_status(truth);
  return truth == 1;
}

}  // namespace korvante::py
