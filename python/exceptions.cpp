/*
 * Turns core errors and argument problems into raised Python exceptions. Each helper sets the
 * Python error indicator and then throws PythonError, so the C++ stack unwinds with the Python
 * error already in place. raise_network_error picks one of the module's classes by error category
 * and attaches `kind` and `offset` attributes to the instance before raising it.
 */
#include "exceptions.hpp"

#include <string>

#include "owned_ref.hpp"

namespace korvante::py {
namespace {

// A category with no case here falls through to the base class KorvanteError.
PyObject* class_for(ErrorCategory category) {
  const ExceptionClasses& all = exception_classes();
  switch (category) {
    case ErrorCategory::io:
      return all.io;
    case ErrorCategory::parse:
      return all.parse;
    case ErrorCategory::validation:
      return all.validation;
  }
  return all.base;
}

OwnedRef text_object(std::string_view text) {
  // Messages may quote bytes taken from a file: never fail on them.
  return checked(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

}  // namespace

void raise_network_error(const NetworkError& error) {
  PyObject* type = class_for(error.category());
  OwnedRef text = text_object(error.display_text());
  // The instance is built directly, rather than letting PyErr_SetObject build it, so that
  // attributes can be set on it before it is raised.
  OwnedRef instance = checked(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
  // Attribute failures are dropped: the exception is raised all the same.
  OwnedRef kind = OwnedRef::steal(PyUnicode_FromStringAndSize(
      error.kind_name().data(), static_cast<Py_ssize_t>(error.kind_name().size())));
  if (!kind || PyObject_SetAttrString(instance.get(), "kind", kind.get()) < 0) PyErr_Clear();
  // `offset` is None when the error has no offset, so the attribute is present in every case.
  OwnedRef offset = error.offset() ? OwnedRef::steal(PyLong_FromUnsignedLongLong(*error.offset()))
                                   : OwnedRef::borrow(Py_None);
  if (!offset || PyObject_SetAttrString(instance.get(), "offset", offset.get()) < 0) {
    PyErr_Clear();
  }
  PyErr_SetObject(type, instance.get());
  throw PythonError{};
}

void raise(PyObject* type, std::string_view message) {
  OwnedRef text = text_object(message);
  PyErr_SetObject(type, text.get());
  throw PythonError{};
}

void raise_argument_type(const char* name, PyObject* value, const char* expected) {
  if (value == Py_None) {
    PyErr_Format(PyExc_TypeError, "argument '%s': 'None' is not an instance of '%s'", name,
                 expected);
    throw PythonError{};
  }
  // The type's __name__ produces messages such as "'int' object is not an instance of 'str'".
  OwnedRef type_name =
      checked(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
  PyErr_Format(PyExc_TypeError, "argument '%s': '%S' object is not an instance of '%s'", name,
               type_name.get(), expected);
  throw PythonError{};
}

void raise_consumed() {
  raise(PyExc_RuntimeError, "_NetworkCore has already been consumed");
}

}  // namespace korvante::py
