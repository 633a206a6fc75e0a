// The column values of a network's two tables as a caller passed them: each collection taken
// into a list once, then read by position as assembly reaches each column.
#pragma once

#include <Python.h>

#include <cstddef>

#include "field.hpp"
#include "owned_ref.hpp"

namespace korvante::py {

class ColumnLists {
 public:
  // Iterates each collection once, completely; a failure of iteration propagates.
  ColumnLists(PyObject* node_columns, PyObject* link_columns)
      : node_(checked(PySequence_List(node_columns))),
        link_(checked(PySequence_List(link_columns))) {}

  std::size_t count(TableKind side) const {
    return static_cast<std::size_t>(PyList_Size(list(side)));
  }
  // Column value j of the side (borrowed; j is below count(side)).
  PyObject* item(TableKind side, std::size_t j) const {
    return PyList_GetItem(list(side), static_cast<Py_ssize_t>(j));
  }

 private:
  PyObject* list(TableKind side) const { return (side == TableKind::node ? node_ : link_).get(); }

  OwnedRef node_;
  OwnedRef link_;
};

}  // namespace korvante::py
