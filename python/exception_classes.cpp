// The module's four exception classes, created once per process on first need.
#include "exceptions.hpp"
#include "owned_ref.hpp"

namespace korvante::py {
namespace {

// Process-wide: the same class objects serve every import and every raise.
ExceptionClasses classes{};

void create_once(PyObject*& slot, const char* qualified_name, PyObject* base) {
  if (slot == nullptr) slot = checked(PyErr_NewException(qualified_name, base, nullptr)).release();
}

}  // namespace

const ExceptionClasses& exception_classes() {
  create_once(classes.base, "korvante.KorvanteError", nullptr);
  create_once(classes.io, "korvante.KorvanteIoError", classes.base);
  create_once(classes.parse, "korvante.KorvanteParseError", classes.base);
  create_once(classes.validation, "korvante.KorvanteValidationError", classes.base);
  return classes;
}

}  // namespace korvante::py
