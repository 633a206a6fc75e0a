// The module's four exception classes, the translation of a core NetworkError into one of
// them, and the raising helpers for the built-in exceptions of the binding.
#pragma once

#include <Python.h>

#include <string_view>

#include "error.hpp"

namespace korvante::py {

struct ExceptionClasses {
  PyObject* base;        // korvante.KorvanteError
  PyObject* io;          // korvante.KorvanteIoError
  PyObject* parse;       // korvante.KorvanteParseError
  PyObject* validation;  // korvante.KorvanteValidationError
};

// The module creates them once per process on first need, base before subclasses, shared by
// every import (exception_classes.cpp); the package's own extension takes the same objects from
// the module, so that both raise one set of classes.
const ExceptionClasses& exception_classes();

// Raises the class of the error's category with its display text, `kind` and `offset`.
[[noreturn]] void raise_network_error(const NetworkError& error);

[[noreturn]] void raise(PyObject* type, std::string_view message);

// "argument '{name}': '{type}' object is not an instance of '{expected}'", or the form for None.
[[noreturn]] void raise_argument_type(const char* name, PyObject* value, const char* expected);

[[noreturn]] void raise_consumed();

}  // namespace korvante::py
