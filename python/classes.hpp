// The six classes of the module and what one class needs of another.
//
// Ownership: every class object is created once per process by the module's execution step and
// lives until the process ends; instances keep their C++ state behind one pointer (Boxed).
#pragma once

#include <Python.h>

#include <vector>

#include "field.hpp"
#include "owned_ref.hpp"

namespace korvante::py {

struct ClassObjects {
  PyTypeObject* field_def = nullptr;
  PyTypeObject* table_schema = nullptr;
  PyTypeObject* network_schema_result = nullptr;
  PyTypeObject* network_info_result = nullptr;
  PyTypeObject* core_snapshot = nullptr;
  PyTypeObject* network_core = nullptr;
};

// Filled in order by create_classes; shared by every import of the module.
extern ClassObjects classes;

// Creates whichever classes do not exist yet, in the module's order.
void create_classes();

PyTypeObject* create_field_def_class();
PyTypeObject* create_table_schema_class();
PyTypeObject* create_network_schema_result_class();
PyTypeObject* create_network_info_result_class();
PyTypeObject* create_core_snapshot_class();
PyTypeObject* create_network_core_class();

// schema_classes.cpp
OwnedRef new_field_def(const FieldDef& field);
OwnedRef field_def_list(const std::vector<FieldDef>& fields);
OwnedRef new_table_schema(std::vector<FieldDef> fields);
// Any iterable of FieldDef, (name, field_type) or (name, field_type, max_size) items.
std::vector<FieldDef> field_list_argument(PyObject* value);
// The static method _NetworkCore.validate_schema.
OwnedRef validate_schema_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
extern const char kValidateSchemaSignature[];

}  // namespace korvante::py
