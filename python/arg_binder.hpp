// Binding call arguments to a method's fixed parameter list, with the module's own TypeError
// texts. Every parameter can be given by position; the first `positional_only` of them only so.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>

namespace korvante::py {

struct Param {
  const char* name;
  bool has_default = false;
};

struct Signature {
  const char* function;  // qualified name without parentheses: "_NetworkCore.open"
  std::span<const Param> params;
  std::size_t positional_only;
};

// Fills values[i] with a borrowed reference to parameter i's argument, or NULL when it was not
// given (only parameters with a default may stay unbound). Throws PythonError on a TypeError.
void bind_fast(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** values);
// The same for a (tuple, dict) call, as tp_new receives it; dict may be NULL.
void bind_tuple_dict(const Signature& signature, PyObject* args, PyObject* kwargs,
                     PyObject** values);

template <std::size_t N>
std::array<PyObject*, N> bind(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  std::array<PyObject*, N> values{};
  bind_fast(signature, args, nargs, kwnames, values.data());
  return values;
}

// For methods that take no argument at all ("node_schema($self, /)").
inline void bind_none(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  bind_fast(signature, args, nargs, kwnames, nullptr);
}

}  // namespace korvante::py
