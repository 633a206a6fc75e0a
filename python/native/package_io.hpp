// The entry points of the package's extension: reading and writing network files by columns,
// Arrow export and import, and conversions between packed strings and Python objects.
#pragma once

#include <Python.h>

#include "owned_ref.hpp"

namespace korvante::py {

// read_network(source, node_fields, link_fields, threads=None, chunk_rows=None, /) -> dict: the
// header values, both schemas, the lookup tables, the identifier arrays and every kept column
// (float64 array, or a pair of int64 offsets and uint8 bytes). node_fields / link_fields: None
// for every field, names, or False for the table left out (its framing checked, nothing of it
// returned). threads: at most this many at once (None or 1: the calling thread alone);
// chunk_rows: rows per task (None: the core's default).
OwnedRef read_network_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
// read_header(source, /) -> dict: the header values, both schemas and the lookup tables.
OwnedRef read_header_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// write_network(path or None, banner, run_id, zones, left_drive, node_ids, node_fields,
// node_columns, link_a, link_b, link_fields, link_columns, speed, capacity, threads=None,
// chunk_rows=None, /) -> None or bytes.
OwnedRef write_network_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames);

// arrow_schema(names, columns, metadata, /) and arrow_stream(...): capsules of the Arrow C data
// interface over the columns (1-D arrays, or (offsets, bytes) pairs for large strings), without
// a copy; metadata holds, per column, None or a dict of str to str.
OwnedRef arrow_schema_capsule(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
OwnedRef arrow_stream_capsule(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
// import_arrow(source, /): source is an "arrow_array_stream" capsule or an (arrow_schema,
// arrow_array) pair of capsules. -> one (name, kind, values, offsets, bytes, nulls, format,
// bad_utf8_row, metadata) tuple per column (per field of a struct, or the one array).
OwnedRef import_arrow_stream(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);

// decode_strings(offsets, bytes, /) -> object array of str.
OwnedRef decode_strings(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// encode_strings(sequence, /) -> (offsets, bytes, first_bad_row): the UTF-8 of a sequence of
// str; first_bad_row is -1, or the first row that is not a str or cannot be encoded.
OwnedRef encode_strings(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace korvante::py
