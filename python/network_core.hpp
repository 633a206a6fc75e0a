// The state of one _NetworkCore and the access every instance method takes to it; shared by
// the files that implement the class's methods.
#pragma once

#include <Python.h>

#include <optional>

#include "borrow.hpp"
#include "class_support.hpp"
#include "exceptions.hpp"
#include "network.hpp"

namespace korvante::py {

struct CoreState {
  std::optional<Network> network;  // absent once take_snapshot has consumed the object
  AccessCounter access;
};

inline CoreState& core_state(PyObject* self) {
  return unbox<CoreState>(self);
}

// Shared access to the live network for the length of one call: fails at once while
// take_snapshot holds the object, then when the object is consumed.
class NetworkAccess {
 public:
  explicit NetworkAccess(PyObject* self) : state_(core_state(self)), shared_(state_.access) {
    if (!state_.network) raise_consumed();
  }
  const Network& network() const { return *state_.network; }

 private:
  CoreState& state_;
  SharedAccess shared_;
};

// A new, live _NetworkCore holding the network.
OwnedRef new_network_core(Network network);

// core_columns.cpp: the column accessors and the selective-read constructors.
OwnedRef core_node_numeric_column(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
OwnedRef core_node_string_column(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
OwnedRef core_link_numeric_column(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
OwnedRef core_link_string_column(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
OwnedRef core_open_fields(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
OwnedRef core_from_bytes_fields(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// network_parts.cpp: the static methods that write a network from parts.
OwnedRef core_write_from_parts(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
OwnedRef core_to_bytes_from_parts(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// core_snapshot.cpp
OwnedRef core_take_snapshot(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace korvante::py
