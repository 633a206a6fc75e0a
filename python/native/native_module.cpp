// korvante._native: the public package's own extension, built from the same core as _korvante.
// It defines no classes; the package's Python code calls its functions. Its one state is the
// pool of worker threads of parallel reads and writes (worker_pool), made on first use.
#include <Python.h>

#include "class_support.hpp"
#include "package_io.hpp"

namespace korvante::py {
namespace {

PyMethodDef functions[] = {
    {"read_network", fast_method<read_network_columns>(), kFastCall,
     "read_network(source, node_fields, link_fields, threads=None, chunk_rows=None, /)\n--\n\n"},
    {"read_header", fast_method<read_header_only>(), kFastCall,
     "read_header(source, /)\n--\n\n"},
    {"write_network", fast_method<write_network_columns>(), kFastCall,
     "write_network(path, banner, run_id, zones, left_drive, node_ids, node_fields, "
     "node_columns, link_a, link_b, link_fields, link_columns, speed, capacity, threads=None, "
     "chunk_rows=None, /)\n--\n\n"},
    {"arrow_schema", fast_method<arrow_schema_capsule>(), kFastCall,
     "arrow_schema(names, columns, metadata, /)\n--\n\n"},
    {"arrow_stream", fast_method<arrow_stream_capsule>(), kFastCall,
     "arrow_stream(names, columns, metadata, view_threads=None, /)\n--\n\n"},
    {"import_arrow", fast_method<import_arrow_stream>(), kFastCall,
     "import_arrow(stream, /)\n--\n\n"},
    {"decode_strings", fast_method<decode_strings>(), kFastCall,
     "decode_strings(offsets, bytes, /)\n--\n\n"},
    {"encode_strings", fast_method<encode_strings>(), kFastCall,
     "encode_strings(sequence, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot module_slots[] = {{0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "korvante._native",
    "Native helpers of the korvante package: column reads and writes, Arrow export and import.",
    0,
    functions,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace korvante::py

PyMODINIT_FUNC PyInit__native() {
  return PyModuleDef_Init(&korvante::py::module_def);
}
