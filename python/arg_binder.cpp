/*
 * Binds Python call arguments to a Signature's parameter slots, raising TypeErrors worded like
 * those of a plain Python function. Both public entry points first turn their call form into a
 * pointer to positional arguments plus a list of (name, value) keyword pairs. They then share
 * bind_all: positionals fill the leading slots, keywords are matched by name from the first
 * keyword-capable parameter on, and check_counts reports too many positionals or missing required
 * ones. The values array needs one slot per parameter, all starting null, because a non-null slot
 * is read as already bound.
 */
#include "arg_binder.hpp"

#include <string>
#include <utility>
#include <vector>

#include "owned_ref.hpp"

namespace korvante::py {
namespace {

using Keywords = std::vector<std::pair<PyObject*, PyObject*>>;  // (name, value), call order

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'
std::string name_list(const std::vector<const char*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += '\'';
    text += names[i];
    text += '\'';
  }
  return text;
}

// Sets the TypeError as the interpreter's pending exception; the thrown PythonError carries no
// text of its own.
[[noreturn]] void fail(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PythonError{};
}

std::string function_text(const Signature& signature) {
  return std::string(signature.function) + "()";
}

bool names_parameter(PyObject* keyword, const Param& param) {
  return PyUnicode_CompareWithASCIIString(keyword, param.name) == 0;
}

// A keyword that names no keyword-capable parameter: positional-only names given by keyword
// are reported together, as a plain Python function does; anything else is unexpected.
[[noreturn]] void fail_unmatched_keyword(const Signature& signature, const Keywords& keywords,
                                         PyObject* keyword) {
  std::vector<const char*> positional_only;
  // Scans parameters in signature order rather than keyword order, so names are listed as the
  // function declares them, each positional-only parameter at most once.
  for (std::size_t i = 0; i < signature.positional_only; ++i) {
    for (const auto& entry : keywords) {
      if (names_parameter(entry.first, signature.params[i])) {
        positional_only.push_back(signature.params[i].name);
        break;
      }
    }
  }
  if (!positional_only.empty()) {
    fail(function_text(signature) +
         " got some positional-only arguments passed as keyword arguments: " +
         name_list(positional_only));
  }
  // %U formats the keyword str object itself, so a non-ASCII name needs no UTF-8 conversion here.
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", signature.function,
               keyword);
  throw PythonError{};
}

void bind_keywords(const Signature& signature, const Keywords& keywords, PyObject** values) {
  const std::size_t count = signature.params.size();
  for (const auto& [keyword, value] : keywords) {
    if (!PyUnicode_Check(keyword)) fail("keywords must be strings");
    // The search starts past the positional-only parameters, so naming one of them by keyword ends
    // with index == count.
    std::size_t index = signature.positional_only;
    while (index < count && !names_parameter(keyword, signature.params[index])) ++index;
    if (index == count) fail_unmatched_keyword(signature, keywords, keyword);
    // A slot already filled, by a positional or by an earlier keyword, is a duplicate: with first
    // parameter a, f(1, a=2) fails here.
    if (values[index] != nullptr) {
      fail(function_text(signature) + " got multiple values for argument '" +
           signature.params[index].name + "'");
    }
    values[index] = value;
  }
}

void check_counts(const Signature& signature, std::size_t given, PyObject** values) {
  const std::size_t count = signature.params.size();
  std::size_t required = 0;
  for (const Param& param : signature.params) required += param.has_default ? 0 : 1;
  // Example: three parameters, one with a default, and four given produce "takes from 2 to 3
  // positional arguments but 4 were given".
  if (given > count) {
    std::string takes = required == count
                            ? std::to_string(count)
                            : "from " + std::to_string(required) + " to " + std::to_string(count);
    fail(function_text(signature) + " takes " + takes + " positional arguments but " +
         std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  }
  std::vector<const char*> missing;
  // A slot bound by keyword counts as given, so only parameters without a default that both passes
  // left null are missing.
  for (std::size_t i = 0; i < count; ++i) {
    if (values[i] == nullptr && !signature.params[i].has_default) {
      missing.push_back(signature.params[i].name);
    }
  }
  if (!missing.empty()) {
    fail(function_text(signature) + " missing " + std::to_string(missing.size()) +
         " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
         name_list(missing));
  }
}

// The order of a plain Python function: positionals, then keywords in call order, then too
// many positionals, then missing parameters.
void bind_all(const Signature& signature, PyObject* const* positional, std::size_t given,
              const Keywords& keywords, PyObject** values) {
  const std::size_t count = signature.params.size();
  // Positionals past the last parameter are not stored here, which keeps the writes in range;
  // check_counts reports them after the keywords are checked.
  for (std::size_t i = 0; i < given && i < count; ++i) values[i] = positional[i];
  bind_keywords(signature, keywords, values);
  check_counts(signature, given, values);
}

}  // namespace

void bind_fast(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, PyObject** values) {
  const std::size_t given = static_cast<std::size_t>(nargs);
  Keywords keywords;
  if (kwnames != nullptr) {
    const Py_ssize_t n = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < n; ++i) {
      // In a fast call the keyword values follow the positionals in args, in kwnames order, so
      // keyword i sits at args[given + i].
      keywords.emplace_back(PyTuple_GetItem(kwnames, i), args[given + i]);
    }
  }
  bind_all(signature, args, given, keywords, values);
}

void bind_tuple_dict(const Signature& signature, PyObject* args, PyObject* kwargs,
                     PyObject** values) {
  const Py_ssize_t n = PyTuple_Size(args);
  std::vector<PyObject*> positional;
  // The borrowed items are gathered into a contiguous vector, so the tuple call can reuse the
  // pointer-based path.
  for (Py_ssize_t i = 0; i < n; ++i) positional.push_back(PyTuple_GetItem(args, i));
  Keywords keywords;
  if (kwargs != nullptr) {
    // PyDict_Next walks the dict in insertion order, which keeps the keywords in call order for
    // the duplicate and unexpected-keyword reports.
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &position, &key, &value)) keywords.emplace_back(key, value);
  }
  bind_all(signature, positional.data(), positional.size(), keywords, values);
}

}  // namespace korvante::py
