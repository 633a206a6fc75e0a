// Building blocks of the module's classes: an object that keeps its C++ state behind one
// pointer, the noexcept entry points the method tables point at, and class creation.
#pragma once

#include <Python.h>

#include <memory>

#include "owned_ref.hpp"

namespace korvante::py {

// Every class of the module: the C++ state lives on the heap, created before the object and
// deleted with it.
template <typename State>
struct Boxed {
  PyObject ob_base;  // what PyObject_HEAD declares
  State* state;
};

template <typename State>
State& unbox(PyObject* self) {
  return *reinterpret_cast<Boxed<State>*>(self)->state;
}

template <typename State>
void boxed_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<Boxed<State>*>(self)->state;
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DecRef(reinterpret_cast<PyObject*>(type));  // instances of heap types own their type
}

// A new instance of `type` holding `state`; the classes cannot be called from Python, so this is
// how their instances come to be.
template <typename State>
OwnedRef box(PyTypeObject* type, std::unique_ptr<State> state) {
  auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  OwnedRef object = checked(allocate(type, 0));
  reinterpret_cast<Boxed<State>*>(object.get())->state = state.release();
  return object;
}

using MethodBody = OwnedRef (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
using UnaryBody = OwnedRef (*)(PyObject* self);

template <MethodBody Body>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
  return guarded([&] { return Body(self, args, nargs, kwnames); });
}

template <UnaryBody Body>
PyObject* unary_entry(PyObject* self) noexcept {
  return guarded([&] { return Body(self); });
}

template <UnaryBody Body>
PyObject* getter_entry(PyObject* self, void*) noexcept {
  return guarded([&] { return Body(self); });
}

// A fast-call method (METH_FASTCALL | METH_KEYWORDS) as the method table stores it.
template <MethodBody Body>
PyCFunction fast_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<Body>));
}

constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;
constexpr int kStaticFastCall = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
// The module's classes cannot be changed from Python, nor (except FieldDef) called.
constexpr unsigned long kClassFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
constexpr unsigned long kProducedClassFlags = kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION;

inline PyTypeObject* create_class(PyType_Spec& type_spec) {
  return reinterpret_cast<PyTypeObject*>(checked(PyType_FromSpec(&type_spec)).release());
}

}  // namespace korvante::py
