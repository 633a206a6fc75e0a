// NetworkInfoResult: a file's header, schemas and lookup tables, read without its data records.
#include <memory>
#include <string>
#include <utility>

#include "arg_binder.hpp"
#include "array_bridge.hpp"
#include "class_support.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "reader.hpp"
#include "unlocked_read.hpp"

namespace korvante::py {
namespace {

// Everything a NetworkInfoResult answers from. new_network_info fills it once and nothing changes
// it afterwards, so the getters and methods only read it.
struct NetworkInfo {
  NetworkHeader header;
  TableSchema node_schema;
  TableSchema link_schema;
  // Made once at creation; every call returns these same arrays.
  OwnedRef speed_table;
  OwnedRef capacity_table;
};

// The NetworkInfo boxed inside self; the reference stays valid only as long as self is alive.
const NetworkInfo& info_of(PyObject* self) {
  return unbox<NetworkInfo>(self);
}

// Both lookup tables are converted to arrays before anything is moved out of read. If a conversion
// throws, the unique_ptr frees the half-filled info and no object is created; otherwise box takes
// ownership of it.
OwnedRef new_network_info(HeaderRead read) {
  auto info = std::make_unique<NetworkInfo>();
  info->speed_table = lookup_table_array(read.speed_table);
  info->capacity_table = lookup_table_array(read.capacity_table);
  info->header = std::move(read.header);
  info->node_schema = std::move(read.node_schema);
  info->link_schema = std::move(read.link_schema);
  return box(classes.network_info_result, std::move(info));
}

const Param kPathParams[] = {{"path"}};
const Param kBytesParams[] = {{"bytes"}};
const Signature kOpenSignature{"NetworkInfoResult.open", kPathParams, 1};
const Signature kFromBytesSignature{"NetworkInfoResult.from_bytes", kBytesParams, 1};
// The empty signatures are for bind_none in the accessors, whose text signatures declare no
// argument but self.
const Signature kNodeSchemaSignature{"NetworkInfoResult.node_schema", {}, 0};
const Signature kLinkSchemaSignature{"NetworkInfoResult.link_schema", {}, 0};
const Signature kSpeedTableSignature{"NetworkInfoResult.speed_table", {}, 0};
const Signature kCapacityTableSignature{"NetworkInfoResult.capacity_table", {}, 0};

// The path is converted while the lock is held, then only the header part is read through
// read_file_unlocked. A failed Result becomes a Python exception in value_or_raise before any
// object is built.
OwnedRef info_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto [path_object] = bind<1>(kOpenSignature, args, nargs, kwnames);
  const std::string path = path_argument(path_object);
  Result<HeaderRead> read =
      read_file_unlocked<HeaderRead>(path, [](ByteSource& source) { return read_header(source); });
  return new_network_info(value_or_raise(std::move(read)));
}

// Runs the same read_header step as open, but over the bytes of the given object instead of a
// file, so both constructors build their result the same way.
OwnedRef info_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto [bytes_object] = bind<1>(kFromBytesSignature, args, nargs, kwnames);
  OwnedRef held = OwnedRef::borrow(bytes_object);  // keeps the bytes alive while unlocked
  Result<HeaderRead> read = read_bytes_unlocked<HeaderRead>(
      bytes_argument(held.get()), [](ByteSource& source) { return read_header(source); });
  return new_network_info(value_or_raise(std::move(read)));
}

// new_table_schema takes its vector by value, so each call copies the fields into a new
// TableSchema; two calls give equal but distinct objects.
OwnedRef info_node_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  bind_none(kNodeSchemaSignature, args, nargs, kwnames);
  return new_table_schema(info_of(self).node_schema.fields());
}

OwnedRef info_link_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  bind_none(kLinkSchemaSignature, args, nargs, kwnames);
  return new_table_schema(info_of(self).link_schema.fields());
}

// Returns another reference to the array made at creation, so every call yields the very same
// object, unlike node_schema and link_schema.
OwnedRef info_speed_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  bind_none(kSpeedTableSignature, args, nargs, kwnames);
  return OwnedRef::borrow(info_of(self).speed_table.get());
}

OwnedRef info_capacity_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  bind_none(kCapacityTableSignature, args, nargs, kwnames);
  return OwnedRef::borrow(info_of(self).capacity_table.get());
}

// The header getters convert on each access. A failed int conversion throws through checked, and
// left_drive hands out a new reference to the True or False singleton.
OwnedRef info_banner(PyObject* self) {
  return str_object(info_of(self).header.banner);
}
OwnedRef info_run_id(PyObject* self) {
  return str_object(info_of(self).header.run_id);
}
OwnedRef info_zones(PyObject* self) {
  return checked(PyLong_FromUnsignedLong(info_of(self).header.zones));
}
OwnedRef info_left_drive(PyObject* self) {
  return OwnedRef::borrow(info_of(self).header.left_drive ? Py_True : Py_False);
}
// The row counts come from the header fields node_recs and links, not from reading any records.
OwnedRef info_node_row_count(PyObject* self) {
  return checked(PyLong_FromUnsignedLong(info_of(self).header.node_recs));
}
OwnedRef info_link_row_count(PyObject* self) {
  return checked(PyLong_FromUnsignedLong(info_of(self).header.links));
}

// For 3 node rows, 2 link rows, 4 node fields and 5 link fields this gives
// NetworkInfoResult(node_row_count=3, link_row_count=2, node_fields=4, link_fields=5).
OwnedRef info_repr(PyObject* self) {
  const NetworkInfo& info = info_of(self);
  return str_object("NetworkInfoResult(node_row_count=" + std::to_string(info.header.node_recs) +
                    ", link_row_count=" + std::to_string(info.header.links) +
                    ", node_fields=" + std::to_string(info.node_schema.field_count()) +
                    ", link_fields=" + std::to_string(info.link_schema.field_count()) + ")");
}

// open and from_bytes use kStaticFastCall, so they are called on the class and receive no
// instance. Each docstring's leading name(...) line ending in -- gives the method its text
// signature.
PyMethodDef info_methods[] = {
    {"open", fast_method<info_open>(), kStaticFastCall, "open(path, /)\n--\n\n"},
    {"from_bytes", fast_method<info_from_bytes>(), kStaticFastCall, "from_bytes(bytes, /)\n--\n\n"},
    {"node_schema", fast_method<info_node_schema>(), kFastCall, "node_schema($self, /)\n--\n\n"},
    {"link_schema", fast_method<info_link_schema>(), kFastCall, "link_schema($self, /)\n--\n\n"},
    {"speed_table", fast_method<info_speed_table>(), kFastCall, "speed_table($self, /)\n--\n\n"},
    {"capacity_table", fast_method<info_capacity_table>(), kFastCall,
     "capacity_table($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Every setter is nullptr, so these attributes are read-only.
PyGetSetDef info_getset[] = {
    {"banner", getter_entry<info_banner>, nullptr, nullptr, nullptr},
    {"run_id", getter_entry<info_run_id>, nullptr, nullptr, nullptr},
    {"zones", getter_entry<info_zones>, nullptr, nullptr, nullptr},
    {"left_drive", getter_entry<info_left_drive>, nullptr, nullptr, nullptr},
    {"node_row_count", getter_entry<info_node_row_count>, nullptr, nullptr, nullptr},
    {"link_row_count", getter_entry<info_link_row_count>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// boxed_dealloc<NetworkInfo> destroys the info, which drops its references to the two table
// arrays.
PyType_Slot info_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<NetworkInfo>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_entry<info_repr>)},
    {Py_tp_methods, info_methods},
    {Py_tp_getset, info_getset},
    {0, nullptr},
};

// The instance size is that of the box around a NetworkInfo, with no variable part.
PyType_Spec info_spec{"korvante._korvante.NetworkInfoResult", sizeof(Boxed<NetworkInfo>), 0,
                      kProducedClassFlags, info_slots};

}  // namespace

PyTypeObject* create_network_info_result_class() {
  return create_class(info_spec);
}

}  // namespace korvante::py
