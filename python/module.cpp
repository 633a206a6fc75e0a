// The extension module _korvante. Its one execution step sets the docstring, the four
// exception classes and the six classes, appending each name to __all__ as it is set.
#include <Python.h>

#include "classes.hpp"
#include "exceptions.hpp"
#include "owned_ref.hpp"

namespace korvante::py {

// Type objects shared across the process. create_classes fills each slot once, and later module
// executions reuse them.
ClassObjects classes;

void create_classes() {
  auto create_once = [](PyTypeObject*& slot, PyTypeObject* (*create)()) {
    // A slot already filled is kept, so running the module again creates no second copy of a
    // class.
    if (slot == nullptr) slot = create();
  };
  create_once(classes.field_def, create_field_def_class);
  create_once(classes.table_schema, create_table_schema_class);
  create_once(classes.network_schema_result, create_network_schema_result_class);
  create_once(classes.network_info_result, create_network_info_result_class);
  create_once(classes.core_snapshot, create_core_snapshot_class);
  create_once(classes.network_core, create_network_core_class);
}

namespace {

constexpr const char* kModuleDoc =
    "Low-level core bindings for korvante.\n\nImport the public `korvante` package for normal use.";

// Sets one module name and appends it to __all__.
void export_name(PyObject* module, PyObject* all, const char* name, PyObject* value) {
  // PyModule_AddObjectRef does not steal `value`, so the module and the shared class records each
  // hold their own reference.
  check_status(PyModule_AddObjectRef(module, name, value));
  OwnedRef text = checked(PyUnicode_FromString(name));
  check_status(PyList_Append(all, text.get()));
}

void exec_module_body(PyObject* module) {
  // __all__ is set first and filled as each name is exported. Because __doc__ goes through
  // export_name, it is listed in __all__ as well.
  OwnedRef all = checked(PyList_New(0));
  check_status(PyModule_AddObjectRef(module, "__all__", all.get()));

  OwnedRef doc = checked(PyUnicode_FromString(kModuleDoc));
  export_name(module, all.get(), "__doc__", doc.get());

  const ExceptionClasses& exceptions = exception_classes();
  export_name(module, all.get(), "KorvanteError", exceptions.base);
  export_name(module, all.get(), "KorvanteIoError", exceptions.io);
  export_name(module, all.get(), "KorvanteParseError", exceptions.parse);
  export_name(module, all.get(), "KorvanteValidationError", exceptions.validation);

  create_classes();
  auto as_object = [](PyTypeObject* type) { return reinterpret_cast<PyObject*>(type); };
  export_name(module, all.get(), "FieldDef", as_object(classes.field_def));
  export_name(module, all.get(), "TableSchema", as_object(classes.table_schema));
  export_name(module, all.get(), "NetworkSchemaResult", as_object(classes.network_schema_result));
  export_name(module, all.get(), "NetworkInfoResult", as_object(classes.network_info_result));
  export_name(module, all.get(), "_CoreSnapshot", as_object(classes.core_snapshot));
  export_name(module, all.get(), "_NetworkCore", as_object(classes.network_core));
}

int exec_module(PyObject* module) noexcept {
  // guarded_status produces the int status an exec slot returns.
  return guarded_status([&] { exec_module_body(module); });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// Multi-phase initialisation with m_size 0: no per-module state, and everything is set up by
// exec_module.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_korvante", nullptr, 0,       nullptr,
    module_slots,          nullptr,     nullptr, nullptr,
};

}  // namespace
}  // namespace korvante::py

PyMODINIT_FUNC PyInit__korvante() {
  // PyModuleDef_Init returns the definition; the interpreter then runs the Py_mod_exec slot on the
  // new module.
  return PyModuleDef_Init(&korvante::py::module_def);
}
