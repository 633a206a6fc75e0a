// The extension module _korvante: its execution step sets the docstring and the module's names.
#include <Python.h>

namespace {

constexpr const char* kModuleDoc =
    "Low-level core bindings for korvante.\n\nImport the public `korvante` package for normal use.";

int exec_module(PyObject* module) { return PyModule_SetDocString(module, kModuleDoc); }

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_korvante", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__korvante() { return PyModuleDef_Init(&kModuleDef); }
