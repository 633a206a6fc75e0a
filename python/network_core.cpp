// _NetworkCore: the handle on one network in memory. Opening, header properties, schemas,
// identifier arrays and lookup tables, writing, and the repr.
#include "network_core.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arg_binder.hpp"
#include "array_bridge.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "reader.hpp"
#include "unlocked_read.hpp"
#include "writer.hpp"

namespace korvante::py {
namespace {

// One positional parameter named path, shared by open and write, so both bind a single path
// argument the same way.
const Param kPathParams[] = {{"path"}};
const Param kBytesParams[] = {{"bytes"}};
const Signature kOpenSignature{"_NetworkCore.open", kPathParams, 1};
const Signature kFromBytesSignature{"_NetworkCore.from_bytes", kBytesParams, 1};
// Signatures with no parameters: bind_none checks them on the accessors that take nothing besides
// self, so any extra argument is refused before the network is touched.
const Signature kNodeSchemaSignature{"_NetworkCore.node_schema", {}, 0};
const Signature kLinkSchemaSignature{"_NetworkCore.link_schema", {}, 0};
const Signature kNodeIdsSignature{"_NetworkCore.node_ids", {}, 0};
const Signature kLinkASignature{"_NetworkCore.link_a", {}, 0};
const Signature kLinkBSignature{"_NetworkCore.link_b", {}, 0};
const Signature kSpeedTableSignature{"_NetworkCore.speed_table", {}, 0};
const Signature kCapacityTableSignature{"_NetworkCore.capacity_table", {}, 0};
const Signature kWriteSignature{"_NetworkCore.write", kPathParams, 1};
const Signature kToBytesSignature{"_NetworkCore.to_bytes", {}, 0};
const Signature kDunderBytesSignature{"_NetworkCore.__bytes__", {}, 0};

// Adapts read_network to the callable that read_file_unlocked and read_bytes_unlocked take, so it
// reads the whole network with no choice of fields.
Result<Network> read_whole(ByteSource& source) {
  return read_network(source);
}

OwnedRef core_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto [path_object] = bind<1>(kOpenSignature, args, nargs, kwnames);
  // The path is converted while the interpreter lock is still held, because it reads a Python
  // object; a bad argument raises before any file is opened.
  const std::string path = path_argument(path_object);
  // value_or_raise turns a failed read into a Python exception; only a successful Network is moved
  // into a new core object.
  return new_network_core(value_or_raise(read_file_unlocked<Network>(path, read_whole)));
}

OwnedRef core_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto [bytes_object] = bind<1>(kFromBytesSignature, args, nargs, kwnames);
  OwnedRef held = OwnedRef::borrow(bytes_object);  // keeps the bytes alive while unlocked
  return new_network_core(
      value_or_raise(read_bytes_unlocked<Network>(bytes_argument(held.get()), read_whole)));
}

// ---- properties ------------------------------------------------------------------------------

OwnedRef core_banner(PyObject* self) {
  // Each getter takes its own access for the length of the read, the same way the accessors below
  // do.
  NetworkAccess access(self);
  return str_object(access.network().header.banner);
}

OwnedRef core_run_id(PyObject* self) {
  NetworkAccess access(self);
  return str_object(access.network().header.run_id);
}

OwnedRef core_zones(PyObject* self) {
  NetworkAccess access(self);
  // checked raises if the conversion returns NULL instead of returning an empty reference.
  return checked(PyLong_FromUnsignedLong(access.network().header.zones));
}

OwnedRef core_left_drive(PyObject* self) {
  NetworkAccess access(self);
  // borrow adds a reference, so the caller owns the result as it would a new object, even for the
  // True and False singletons.
  return OwnedRef::borrow(access.network().header.left_drive ? Py_True : Py_False);
}

OwnedRef core_node_row_count(PyObject* self) {
  NetworkAccess access(self);
  return checked(PyLong_FromUnsignedLongLong(access.network().node_table.row_count()));
}

OwnedRef core_link_row_count(PyObject* self) {
  NetworkAccess access(self);
  return checked(PyLong_FromUnsignedLongLong(access.network().link_table.row_count()));
}

// ---- accessors: every call copies ------------------------------------------------------------

OwnedRef core_node_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  // Arguments are checked before access is taken, so a call with extra arguments fails without
  // holding the network.
  bind_none(kNodeSchemaSignature, args, nargs, kwnames);
  NetworkAccess access(self);
  // A new schema object is built from the fields on every call; changing it does not reach the
  // network.
  return new_table_schema(access.network().node_table.schema().fields());
}

OwnedRef core_link_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  bind_none(kLinkSchemaSignature, args, nargs, kwnames);
  NetworkAccess access(self);
  return new_table_schema(access.network().link_table.schema().fields());
}

OwnedRef core_node_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind_none(kNodeIdsSignature, args, nargs, kwnames);
  NetworkAccess access(self);
  // The identifiers are copied into a new int32 array on each call, as the section heading says,
  // so the array stays valid after the core is consumed.
  return int32_array(access.network().node_ids);
}

OwnedRef core_link_a(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind_none(kLinkASignature, args, nargs, kwnames);
  NetworkAccess access(self);
  return int32_array(access.network().link_a);
}

OwnedRef core_link_b(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind_none(kLinkBSignature, args, nargs, kwnames);
  NetworkAccess access(self);
  return int32_array(access.network().link_b);
}

OwnedRef core_speed_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  bind_none(kSpeedTableSignature, args, nargs, kwnames);
  NetworkAccess access(self);
  // Like the identifier arrays, the lookup table is returned as a fresh array for each call.
  return lookup_table_array(access.network().speed_table);
}

OwnedRef core_capacity_table(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  bind_none(kCapacityTableSignature, args, nargs, kwnames);
  NetworkAccess access(self);
  return lookup_table_array(access.network().capacity_table);
}

// ---- writing ---------------------------------------------------------------------------------
// The writer reads the object's own network: the shared access held for the whole write keeps
// take_snapshot from taking it away meanwhile, so no private copy is needed.

OwnedRef core_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto [path_object] = bind<1>(kWriteSignature, args, nargs, kwnames);
  // The path is converted before access is taken and before the lock is released, since the
  // conversion needs Python.
  const std::string path = path_argument(path_object);
  NetworkAccess access(self);
  // Declared outside the unlocked block so that the result survives after AllowThreads restores
  // the lock.
  Status written;
  {
    AllowThreads unlocked;
    // Only C++ runs here; access was taken beforehand and stays alive across the unlocked block.
    written = write_network_file(access.network(), path);
  }
  // Raised only after the block has closed, because building the exception needs the interpreter
  // lock.
  if (!written.ok()) raise_network_error(written.error());
  return OwnedRef::borrow(Py_None);
}

// Shared by to_bytes and __bytes__: the image is written without the lock, then copied into a new
// bytes object of the same size.
OwnedRef image_bytes(PyObject* self) {
  NetworkAccess access(self);
  // The lambda is called at once so that AllowThreads ends when it returns, before value_or_raise
  // may raise with the lock held again.
  Result<std::vector<std::uint8_t>> image = [&] {
    AllowThreads unlocked;
    return write_network_bytes(access.network());
  }();
  const std::vector<std::uint8_t> bytes = value_or_raise(std::move(image));
  // checked raises if the bytes object cannot be made; otherwise the vector is freed on return.
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<Py_ssize_t>(bytes.size())));
}

OwnedRef core_to_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind_none(kToBytesSignature, args, nargs, kwnames);
  return image_bytes(self);
}

OwnedRef core_dunder_bytes(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  bind_none(kDunderBytesSignature, args, nargs, kwnames);
  return image_bytes(self);
}

OwnedRef core_repr(PyObject* self) {
  // SharedAccess is used here directly, so that a core whose network is gone gives a repr instead
  // of an error.
  CoreState& state = core_state(self);
  SharedAccess shared(state.access);
  // An empty network optional is shown as consumed: for example, after take_snapshot has taken the
  // network.
  if (!state.network) return str_object("_NetworkCore(consumed=True)");
  // For example, 2 nodes and 3 links give "_NetworkCore(node_row_count=2, link_row_count=3)".
  return str_object(
      "_NetworkCore(node_row_count=" + std::to_string(state.network->node_table.row_count()) +
      ", link_row_count=" + std::to_string(state.network->link_table.row_count()) + ")");
}

// Entries with kStaticFastCall take no self and build cores or check inputs; the text before "--"
// in each doc string is the signature that Python's inspect reports.
PyMethodDef core_methods[] = {
    {"open", fast_method<core_open>(), kStaticFastCall, "open(path, /)\n--\n\n"},
    {"from_bytes", fast_method<core_from_bytes>(), kStaticFastCall, "from_bytes(bytes, /)\n--\n\n"},
    {"open_fields", fast_method<core_open_fields>(), kStaticFastCall,
     "open_fields(path, node_fields, link_fields, /)\n--\n\n"},
    {"from_bytes_fields", fast_method<core_from_bytes_fields>(), kStaticFastCall,
     "from_bytes_fields(bytes, node_fields, link_fields, /)\n--\n\n"},
    {"validate_schema", fast_method<validate_schema_method>(), kStaticFastCall,
     kValidateSchemaSignature},
    {"write_from_parts", fast_method<core_write_from_parts>(), kStaticFastCall,
     "write_from_parts(path, node_ids, node_fields, node_columns, link_a, link_b, link_fields, "
     "link_columns, speed_table, capacity_table, banner=None, run_id=None, zones=None, "
     "left_drive=False)\n--\n\n"},
    {"to_bytes_from_parts", fast_method<core_to_bytes_from_parts>(), kStaticFastCall,
     "to_bytes_from_parts(node_ids, node_fields, node_columns, link_a, link_b, link_fields, "
     "link_columns, speed_table, capacity_table, banner=None, run_id=None, zones=None, "
     "left_drive=False)\n--\n\n"},
    {"node_schema", fast_method<core_node_schema>(), kFastCall, "node_schema($self, /)\n--\n\n"},
    {"link_schema", fast_method<core_link_schema>(), kFastCall, "link_schema($self, /)\n--\n\n"},
    {"node_ids", fast_method<core_node_ids>(), kFastCall, "node_ids($self, /)\n--\n\n"},
    {"link_a", fast_method<core_link_a>(), kFastCall, "link_a($self, /)\n--\n\n"},
    {"link_b", fast_method<core_link_b>(), kFastCall, "link_b($self, /)\n--\n\n"},
    {"node_numeric_column", fast_method<core_node_numeric_column>(), kFastCall,
     "node_numeric_column($self, name, /)\n--\n\n"},
    {"node_string_column", fast_method<core_node_string_column>(), kFastCall,
     "node_string_column($self, name, /)\n--\n\n"},
    {"link_numeric_column", fast_method<core_link_numeric_column>(), kFastCall,
     "link_numeric_column($self, name, /)\n--\n\n"},
    {"link_string_column", fast_method<core_link_string_column>(), kFastCall,
     "link_string_column($self, name, /)\n--\n\n"},
    {"speed_table", fast_method<core_speed_table>(), kFastCall, "speed_table($self, /)\n--\n\n"},
    {"capacity_table", fast_method<core_capacity_table>(), kFastCall,
     "capacity_table($self, /)\n--\n\n"},
    {"take_snapshot", fast_method<core_take_snapshot>(), kFastCall,
     "take_snapshot($self, /)\n--\n\n"},
    {"write", fast_method<core_write>(), kFastCall, "write($self, path, /)\n--\n\n"},
    {"to_bytes", fast_method<core_to_bytes>(), kFastCall, "to_bytes($self, /)\n--\n\n"},
    {"__bytes__", fast_method<core_dunder_bytes>(), kFastCall, "__bytes__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Every setter is null, so the properties are read-only and an assignment raises AttributeError.
PyGetSetDef core_getset[] = {
    {"banner", getter_entry<core_banner>, nullptr, nullptr, nullptr},
    {"run_id", getter_entry<core_run_id>, nullptr, nullptr, nullptr},
    {"zones", getter_entry<core_zones>, nullptr, nullptr, nullptr},
    {"left_drive", getter_entry<core_left_drive>, nullptr, nullptr, nullptr},
    {"node_row_count", getter_entry<core_node_row_count>, nullptr, nullptr, nullptr},
    {"link_row_count", getter_entry<core_link_row_count>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The dealloc slot frees the CoreState the box owns, and the network with it.
PyType_Slot core_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<CoreState>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_entry<core_repr>)},
    {Py_tp_methods, core_methods},
    {Py_tp_getset, core_getset},
    {0, nullptr},
};

// The instance size is that of the box around a CoreState, with no per-item size.
PyType_Spec core_spec{"korvante._korvante._NetworkCore", sizeof(Boxed<CoreState>), 0,
                      kProducedClassFlags, core_slots};

}  // namespace

OwnedRef new_network_core(Network network) {
  // The state owns the network through an optional, which is filled here and emptied only when the
  // network is taken away.
  auto state = std::make_unique<CoreState>();
  state->network.emplace(std::move(network));
  // box hands ownership of the state to a new instance of the registered class.
  return box(classes.network_core, std::move(state));
}

PyTypeObject* create_network_core_class() {
  // Builds the class from core_spec; the module keeps it in classes.network_core, which
  // new_network_core uses.
  return create_class(core_spec);
}

}  // namespace korvante::py
