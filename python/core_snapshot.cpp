// take_snapshot and _CoreSnapshot: the whole network handed over to Python in one step. The
// identifier and numeric columns become NumPy arrays over their own storage, without a copy,
// which is why taking a snapshot consumes the _NetworkCore.
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arg_binder.hpp"
#include "array_bridge.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "network_core.hpp"

namespace korvante::py {
namespace {

// The state behind a _CoreSnapshot, filled once by snapshot_from. The OwnedRef members are Python
// objects handed out as they are. The strings, numbers and field lists are turned into new Python
// objects on each call.
struct Snapshot {
  std::string banner;
  std::string run_id;
  std::vector<FieldDef> node_fields;
  OwnedRef node_columns;  // tuple: the same column objects on every call
  std::vector<FieldDef> link_fields;
  // Same layout as node_columns, for the link table.
  OwnedRef link_columns;
  // The int32 arrays made by moving the network's identifier vectors.
  OwnedRef node_ids;
  OwnedRef link_a;
  OwnedRef link_b;
  OwnedRef speed_table;
  OwnedRef capacity_table;
  std::uint32_t zones = 0;
  bool left_drive = false;

  // Every Python object the snapshot holds; string column lists can be made to refer back to
  // the snapshot, so the class takes part in garbage collection.
  std::array<OwnedRef*, 7> held() noexcept {
    // Must name every OwnedRef member. One left out would be neither visited by traverse nor
    // dropped by clear, so the array's size has to change together with the struct.
    return {&node_columns, &link_columns, &node_ids,      &link_a,
            &link_b,       &speed_table,  &capacity_table};
  }
};

Snapshot& snapshot_of(PyObject* self) {
  return unbox<Snapshot>(self);
}

// The fields of a table and its columns as Python objects; numeric storage is moved.
OwnedRef take_columns(Table& table, std::vector<FieldDef>& fields) {
  // Field definitions are copied from the schema. Numeric values are moved into arrays, leaving
  // the table's vectors moved-from. String columns are converted into lists of str.
  std::vector<Column>& columns = table.columns();
  fields = table.schema().fields();
  // Slots stay empty until they are set. If a step throws, OwnedRef drops the half-filled tuple.
  OwnedRef tuple = checked(PyTuple_New(static_cast<Py_ssize_t>(columns.size())));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    OwnedRef item = std::holds_alternative<NumericColumn>(columns[i])
                        ? float64_array(std::move(std::get<NumericColumn>(columns[i]).values))
                        : string_list(std::get<StringColumn>(columns[i]));
    // PyTuple_SetItem steals the item, even when it fails.
    check_status(PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item.release()));
  }
  return tuple;
}

std::unique_ptr<Snapshot> snapshot_from(Network network) {
  auto snapshot = std::make_unique<Snapshot>();
  // `network` is held by value, so moving out of it cannot affect the core it came from. Anything
  // not moved out, such as the string columns already copied into lists, is freed when it goes out
  // of scope.
  snapshot->node_columns = take_columns(network.node_table, snapshot->node_fields);
  snapshot->link_columns = take_columns(network.link_table, snapshot->link_fields);
  snapshot->banner = std::move(network.header.banner);
  snapshot->run_id = std::move(network.header.run_id);
  snapshot->node_ids = int32_array(std::move(network.node_ids));
  snapshot->link_a = int32_array(std::move(network.link_a));
  snapshot->link_b = int32_array(std::move(network.link_b));
  snapshot->speed_table = lookup_table_array(network.speed_table);
  snapshot->capacity_table = lookup_table_array(network.capacity_table);
  snapshot->zones = network.header.zones;
  snapshot->left_drive = network.header.left_drive;
  return snapshot;
}

// Zero-parameter signatures: bind_none raises, naming the method, if any argument is passed.
const Signature kNodeIdsSignature{"_CoreSnapshot.node_ids", {}, 0};
const Signature kNodeFieldsSignature{"_CoreSnapshot.node_fields", {}, 0};
const Signature kNodeColumnsSignature{"_CoreSnapshot.node_columns", {}, 0};
const Signature kLinkASignature{"_CoreSnapshot.link_a", {}, 0};
const Signature kLinkBSignature{"_CoreSnapshot.link_b", {}, 0};
const Signature kLinkFieldsSignature{"_CoreSnapshot.link_fields", {}, 0};
const Signature kLinkColumnsSignature{"_CoreSnapshot.link_columns", {}, 0};
const Signature kSpeedTableSignature{"_CoreSnapshot.speed_table", {}, 0};
const Signature kCapacityTableSignature{"_CoreSnapshot.capacity_table", {}, 0};

// A method returning one held object, the same on every call.
template <const Signature& Sig, OwnedRef Snapshot::*Member>
OwnedRef same_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind_none(Sig, args, nargs, kwnames);
  // borrow adds a reference to the held object. Every call returns the very same array, so a
  // change made to it in Python shows in later calls.
  return OwnedRef::borrow((snapshot_of(self).*Member).get());
}

template <const Signature& Sig, std::vector<FieldDef> Snapshot::*Member>
OwnedRef new_fields(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bind_none(Sig, args, nargs, kwnames);
  // A new list on each call, built from the stored definitions, so a caller may change it without
  // affecting the snapshot.
  return field_def_list(snapshot_of(self).*Member);
}

// A new list over the same column objects.
template <const Signature& Sig, OwnedRef Snapshot::*Member>
OwnedRef new_column_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  bind_none(Sig, args, nargs, kwnames);
  // PySequence_List copies the tuple into a fresh list, but the items remain the held column
  // objects, so a change to an array shows through every later list.
  return checked(PySequence_List((snapshot_of(self).*Member).get()));
}

OwnedRef snapshot_banner(PyObject* self) {
  return str_object(snapshot_of(self).banner);
}
OwnedRef snapshot_run_id(PyObject* self) {
  return str_object(snapshot_of(self).run_id);
}
OwnedRef snapshot_zones(PyObject* self) {
  // zones is a uint32, so it always fits in unsigned long.
  return checked(PyLong_FromUnsignedLong(snapshot_of(self).zones));
}
OwnedRef snapshot_left_drive(PyObject* self) {
  // The bool singletons are returned with a new reference, as a getter must.
  return OwnedRef::borrow(snapshot_of(self).left_drive ? Py_True : Py_False);
}

int snapshot_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  // An instance of a heap type holds a reference to its type, so the collector needs to see it.
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  Snapshot* snapshot = reinterpret_cast<Boxed<Snapshot>*>(self)->state;
  // The state pointer may be null, for instance before box has filled it. There is then nothing
  // further to visit.
  if (snapshot == nullptr) return 0;
  for (OwnedRef* object : snapshot->held()) Py_VISIT(object->get());
  return 0;
}

int snapshot_clear(PyObject* self) noexcept {
  Snapshot* snapshot = reinterpret_cast<Boxed<Snapshot>*>(self)->state;
  if (snapshot != nullptr) {
    // Dropping each reference breaks cycles such as a column list that refers back to the
    // snapshot. The Snapshot and its plain fields stay allocated until dealloc.
    for (OwnedRef* object : snapshot->held()) *object = OwnedRef();
  }
  return 0;
}

void snapshot_dealloc(PyObject* self) noexcept {
  // Untracking first keeps the collector from visiting the object while it is being torn down.
  PyObject_GC_UnTrack(self);
  boxed_dealloc<Snapshot>(self);
}

// Array methods return the held object itself; the field and column methods return new lists. Each
// text signature, "name($self, /)\n--\n\n", lets inspect report a method that takes no arguments.
PyMethodDef snapshot_methods[] = {
    {"node_ids", fast_method<same_object<kNodeIdsSignature, &Snapshot::node_ids>>(), kFastCall,
     "node_ids($self, /)\n--\n\n"},
    {"node_fields", fast_method<new_fields<kNodeFieldsSignature, &Snapshot::node_fields>>(),
     kFastCall, "node_fields($self, /)\n--\n\n"},
    {"node_columns", fast_method<new_column_list<kNodeColumnsSignature, &Snapshot::node_columns>>(),
     kFastCall, "node_columns($self, /)\n--\n\n"},
    {"link_a", fast_method<same_object<kLinkASignature, &Snapshot::link_a>>(), kFastCall,
     "link_a($self, /)\n--\n\n"},
    {"link_b", fast_method<same_object<kLinkBSignature, &Snapshot::link_b>>(), kFastCall,
     "link_b($self, /)\n--\n\n"},
    {"link_fields", fast_method<new_fields<kLinkFieldsSignature, &Snapshot::link_fields>>(),
     kFastCall, "link_fields($self, /)\n--\n\n"},
    {"link_columns", fast_method<new_column_list<kLinkColumnsSignature, &Snapshot::link_columns>>(),
     kFastCall, "link_columns($self, /)\n--\n\n"},
    {"speed_table", fast_method<same_object<kSpeedTableSignature, &Snapshot::speed_table>>(),
     kFastCall, "speed_table($self, /)\n--\n\n"},
    {"capacity_table",
     fast_method<same_object<kCapacityTableSignature, &Snapshot::capacity_table>>(), kFastCall,
     "capacity_table($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only properties: each has a getter and a null setter, so assigning to one raises
// AttributeError.
PyGetSetDef snapshot_getset[] = {
    {"banner", getter_entry<snapshot_banner>, nullptr, nullptr, nullptr},
    {"run_id", getter_entry<snapshot_run_id>, nullptr, nullptr, nullptr},
    {"zones", getter_entry<snapshot_zones>, nullptr, nullptr, nullptr},
    {"left_drive", getter_entry<snapshot_left_drive>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot snapshot_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(snapshot_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(snapshot_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(snapshot_clear)},
    {Py_tp_methods, snapshot_methods},
    {Py_tp_getset, snapshot_getset},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC is what makes Python use the traverse and clear slots above.
PyType_Spec snapshot_spec{"korvante._korvante._CoreSnapshot", sizeof(Boxed<Snapshot>), 0,
                          kProducedClassFlags | Py_TPFLAGS_HAVE_GC, snapshot_slots};

const Signature kTakeSnapshotSignature{"_NetworkCore.take_snapshot", {}, 0};

}  // namespace

// Exclusive access is held while the network is moved out. A second call finds no network and
// raises RuntimeError through raise_consumed.
OwnedRef core_take_snapshot(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  bind_none(kTakeSnapshotSignature, args, nargs, kwnames);
  CoreState& state = core_state(self);
  ExclusiveAccess exclusive(state.access);
  if (!state.network) raise_consumed();
  // From here on the object is consumed, whatever happens next.
  Network network = std::move(*state.network);
  // A moved-from optional still holds a value. reset() empties it, so later calls are refused
  // instead of seeing an empty network.
  state.network.reset();
  // If building the snapshot throws, the network is already out of the core and is freed with the
  // local, so the core stays consumed.
  return box(classes.core_snapshot, snapshot_from(std::move(network)));
}

PyTypeObject* create_core_snapshot_class() {
  return create_class(snapshot_spec);
}

}  // namespace korvante::py
