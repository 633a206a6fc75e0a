// The package raises the very exception classes of the module, taken from it once.
#include "exceptions.hpp"
#include "owned_ref.hpp"

namespace korvante::py {
namespace {

ExceptionClasses classes{};

PyObject* class_named(PyObject* module, const char* name) {
  return checked(PyObject_GetAttrString(module, name)).release();  // kept for the process
}

}  // namespace

const ExceptionClasses& exception_classes() {
  if (classes.base == nullptr) {
    OwnedRef module = checked(PyImport_ImportModule("_korvante"));
    ExceptionClasses found{};
    found.base = class_named(module.get(), "KorvanteError");
    found.io = class_named(module.get(), "KorvanteIoError");
    found.parse = class_named(module.get(), "KorvanteParseError");
    found.validation = class_named(module.get(), "KorvanteValidationError");
    classes = found;
  }
  return classes;
}

}  // namespace korvante::py
