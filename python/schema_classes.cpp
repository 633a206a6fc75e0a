// FieldDef, TableSchema and NetworkSchemaResult; the conversion of a Python field list; and
// the schema check _NetworkCore.validate_schema.
#include <string>
#include <utility>
#include <variant>

#include "arg_binder.hpp"
#include "class_support.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "exceptions.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace korvante::py {
namespace {

// Returns a new reference to the True or False singleton, so the caller owns the result like any
// other OwnedRef.
OwnedRef bool_object(bool value) {
  return OwnedRef::borrow(value ? Py_True : Py_False);
}

// Takes unsigned long long, the widest standard unsigned type, so the callers' unsigned values
// convert without loss; checked throws if the int cannot be made.
OwnedRef int_object(unsigned long long value) {
  return checked(PyLong_FromUnsignedLongLong(value));
}

OwnedRef type_name_object(FieldType type) {
  return str_object(field_type_name(type));
}

// make_field_def with its plain message raised as ValueError.
FieldDef checked_field_def(std::string name, std::string_view type_text,
                           std::optional<std::uint16_t> max_size) {
  // make_field_def yields either a FieldDef or a string_view message. The message case raises
  // here, so only a valid FieldDef is ever returned.
  auto made = make_field_def(std::move(name), type_text, max_size);
  if (auto* message = std::get_if<std::string_view>(&made)) raise(PyExc_ValueError, *message);
  return std::get<FieldDef>(std::move(made));
}

// The type text is only compared, so any str can be encoded (lone surrogates included).
std::string type_text_of(PyObject* text) {
  OwnedRef bytes = checked(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  // The length comes from PyBytes_Size, so text with an embedded NUL keeps every byte instead of
  // ending at the NUL.
  return std::string(PyBytes_AsString(bytes.get()),
                     static_cast<std::size_t>(PyBytes_Size(bytes.get())));
}

// ---- FieldDef ----------------------------------------------------------------------------

const Param kFieldDefParams[] = {{"name"}, {"field_type"}, {"max_size", true}};
// max_size is marked optional, matching its None default in the class doc; name and field_type
// must be given.
const Signature kFieldDefSignature{"FieldDef.__new__", kFieldDefParams, 3};

// Converts name, then max_size, then checks field_type, so when several arguments are bad, the
// name error is the one raised. field_type must be a str before type_text_of can encode it: a
// non-str gets this TypeError, while an unknown str gets the ValueError from checked_field_def.
OwnedRef field_def_new_body(PyObject* args, PyObject* kwargs) {
  PyObject* values[3] = {};
  bind_tuple_dict(kFieldDefSignature, args, kwargs, values);
  std::string name = text_argument("name", values[0]);
  const std::optional<std::uint16_t> max_size = optional_u16_argument("max_size", values[2]);
  if (!PyUnicode_Check(values[1]))
    raise(PyExc_TypeError, "field_type must be 'numeric' or 'string'");
  return new_field_def(checked_field_def(std::move(name), type_text_of(values[1]), max_size));
}

// The tp_new slot: guarded turns any C++ exception into a Python exception and NULL. The requested
// type is not passed on; the object is made by new_field_def.
PyObject* field_def_new(PyTypeObject*, PyObject* args, PyObject* kwargs) noexcept {
  return guarded([&] { return field_def_new_body(args, kwargs); });
}

const FieldDef& field_of(PyObject* self) {
  return unbox<FieldDef>(self);
}

OwnedRef field_def_name(PyObject* self) {
  return str_object(field_of(self).name);
}
OwnedRef field_def_type(PyObject* self) {
  return type_name_object(field_of(self).type);
}
OwnedRef field_def_max_size(PyObject* self) {
  const FieldDef& field = field_of(self);
  // None when the field has no max_size.
  return field.max_size ? int_object(*field.max_size) : OwnedRef::borrow(Py_None);
}

OwnedRef field_def_repr(PyObject* self) {
  const FieldDef& field = field_of(self);
  // max_size appears only when it is set. A field with max_size 8 ends in ", max_size=8)", and one
  // without it ends right after the field type.
  std::string text = "FieldDef(name=" + quoted_name(field.name) +
                     ", field_type=" + quoted_name(field_type_name(field.type));
  if (field.max_size) text += ", max_size=" + std::to_string(*field.max_size);
  text += ")";
  return str_object(text);
}

// Every setter is nullptr, so these attributes are read-only.
PyGetSetDef field_def_getset[] = {
    {"name", getter_entry<field_def_name>, nullptr, nullptr, nullptr},
    {"field_type", getter_entry<field_def_type>, nullptr, nullptr, nullptr},
    {"max_size", getter_entry<field_def_max_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Unlike the result classes, FieldDef has a Py_tp_new slot, so Python code can construct it; the
// first line of the doc string gives the constructor's text signature.
PyType_Slot field_def_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(field_def_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<FieldDef>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_entry<field_def_repr>)},
    {Py_tp_getset, field_def_getset},
    {Py_tp_doc, const_cast<char*>("FieldDef(name, field_type, max_size=None, /)\n--\n\n")},
    {0, nullptr},
};

PyType_Spec field_def_spec{"korvante._korvante.FieldDef", sizeof(Boxed<FieldDef>), 0, kClassFlags,
                           field_def_slots};

// ---- TableSchema ---------------------------------------------------------------------------

const TableSchema& schema_of(PyObject* self) {
  return unbox<TableSchema>(self);
}

const Signature kFieldsSignature{"TableSchema.fields", {}, 0};
const Signature kFieldNamesSignature{"TableSchema.field_names", {}, 0};
const Param kFindParams[] = {{"name"}};
const Signature kFindSignature{"TableSchema.find", kFindParams, 1};

// Each call builds a new list of new FieldDef objects copied from the schema, so changing the list
// leaves the schema as it was.
OwnedRef table_schema_fields(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  bind_none(kFieldsSignature, args, nargs, kwnames);
  return field_def_list(schema_of(self).fields());
}

// str_object's temporary is released at the end of each statement. PyList_Append takes its own
// reference, so the list ends up holding the only one.
OwnedRef table_schema_field_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  bind_none(kFieldNamesSignature, args, nargs, kwnames);
  const std::vector<FieldDef>& fields = schema_of(self).fields();
  OwnedRef list = checked(PyList_New(0));
  for (const FieldDef& field : fields)
    check_status(PyList_Append(list.get(), str_object(field.name).get()));
  return list;
}

// Returns a new FieldDef copied from the match, or None when no field has that name.
OwnedRef table_schema_find(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  auto [name_object] = bind<1>(kFindSignature, args, nargs, kwnames);
  const std::string name = text_argument("name", name_object);
  const FieldDef* found = schema_of(self).find(name);
  return found ? new_field_def(*found) : OwnedRef::borrow(Py_None);
}

// field_count is a read-only attribute, while fields, field_names and find are methods.
OwnedRef table_schema_field_count(PyObject* self) {
  return int_object(schema_of(self).field_count());
}

// A schema of 4 fields gives TableSchema(field_count=4).
OwnedRef table_schema_repr(PyObject* self) {
  return str_object("TableSchema(field_count=" + std::to_string(schema_of(self).field_count()) +
                    ")");
}

PyMethodDef table_schema_methods[] = {
    {"fields", fast_method<table_schema_fields>(), kFastCall, "fields($self, /)\n--\n\n"},
    {"field_names", fast_method<table_schema_field_names>(), kFastCall,
     "field_names($self, /)\n--\n\n"},
    {"find", fast_method<table_schema_find>(), kFastCall, "find($self, name, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef table_schema_getset[] = {
    {"field_count", getter_entry<table_schema_field_count>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No Py_tp_new slot: TableSchema objects come from new_table_schema.
PyType_Slot table_schema_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<TableSchema>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_entry<table_schema_repr>)},
    {Py_tp_methods, table_schema_methods},
    {Py_tp_getset, table_schema_getset},
    {0, nullptr},
};

PyType_Spec table_schema_spec{"korvante._korvante.TableSchema", sizeof(Boxed<TableSchema>), 0,
                              kProducedClassFlags, table_schema_slots};

// ---- NetworkSchemaResult ---------------------------------------------------------------------

const NetworkSchema& layout_of(PyObject* self) {
  return unbox<NetworkSchema>(self);
}

const Signature kResultNodeSchemaSignature{"NetworkSchemaResult.node_schema", {}, 0};
const Signature kResultLinkSchemaSignature{"NetworkSchemaResult.link_schema", {}, 0};

// node_fields is passed as an lvalue, so new_table_schema receives a copy and the result's own
// layout is untouched; each call gives a new TableSchema.
OwnedRef schema_result_node_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  bind_none(kResultNodeSchemaSignature, args, nargs, kwnames);
  return new_table_schema(layout_of(self).node_fields);
}

OwnedRef schema_result_link_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  bind_none(kResultLinkSchemaSignature, args, nargs, kwnames);
  return new_table_schema(layout_of(self).link_fields);
}

// These getters read the header stored in the NetworkSchema; zones goes through int_object and
// left_drive through bool_object.
OwnedRef schema_result_banner(PyObject* self) {
  return str_object(layout_of(self).header.banner);
}
OwnedRef schema_result_run_id(PyObject* self) {
  return str_object(layout_of(self).header.run_id);
}
OwnedRef schema_result_zones(PyObject* self) {
  return int_object(layout_of(self).header.zones);
}
OwnedRef schema_result_left_drive(PyObject* self) {
  return bool_object(layout_of(self).header.left_drive);
}

// Counts the fields of both tables; with 2 node fields and 3 link fields this gives
// NetworkSchemaResult(node_fields=2, link_fields=3).
OwnedRef schema_result_repr(PyObject* self) {
  const NetworkSchema& layout = layout_of(self);
  return str_object("NetworkSchemaResult(node_fields=" + std::to_string(layout.node_fields.size()) +
                    ", link_fields=" + std::to_string(layout.link_fields.size()) + ")");
}

PyMethodDef schema_result_methods[] = {
    {"node_schema", fast_method<schema_result_node_schema>(), kFastCall,
     "node_schema($self, /)\n--\n\n"},
    {"link_schema", fast_method<schema_result_link_schema>(), kFastCall,
     "link_schema($self, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef schema_result_getset[] = {
    {"banner", getter_entry<schema_result_banner>, nullptr, nullptr, nullptr},
    {"run_id", getter_entry<schema_result_run_id>, nullptr, nullptr, nullptr},
    {"zones", getter_entry<schema_result_zones>, nullptr, nullptr, nullptr},
    {"left_drive", getter_entry<schema_result_left_drive>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot schema_result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<NetworkSchema>)},
    {Py_tp_repr, reinterpret_cast<void*>(unary_entry<schema_result_repr>)},
    {Py_tp_methods, schema_result_methods},
    {Py_tp_getset, schema_result_getset},
    {0, nullptr},
};

PyType_Spec schema_result_spec{"korvante._korvante.NetworkSchemaResult",
                               sizeof(Boxed<NetworkSchema>), 0, kProducedClassFlags,
                               schema_result_slots};

// ---- field lists ---------------------------------------------------------------------------

// The item as a field definition, or nothing when it has none of the three accepted shapes.
std::optional<FieldDef> field_item(PyObject* item) {
  // A FieldDef instance, a subclass included through PyObject_TypeCheck, is rebuilt through
  // checked_field_def from its own name, type name and max_size. All three shapes therefore pass
  // the same rules, and the result shares nothing with the caller's object.
  if (PyObject_TypeCheck(item, classes.field_def)) {
    const FieldDef& field = field_of(item);
    return checked_field_def(field.name, field_type_name(field.type), field.max_size);
  }
  // PyTuple_Check accepts tuples and their subclasses only; a list such as ["speed", "numeric"]
  // has no accepted shape.
  if (!PyTuple_Check(item)) return std::nullopt;
  const Py_ssize_t size = PyTuple_Size(item);
  if (size != 2 && size != 3) return std::nullopt;
  // PyTuple_GetItem returns borrowed references, which stay valid because the caller holds item
  // for the whole call.
  PyObject* name = PyTuple_GetItem(item, 0);
  PyObject* type_text = PyTuple_GetItem(item, 1);
  if (!PyUnicode_Check(name) || !PyUnicode_Check(type_text)) return std::nullopt;
  std::optional<std::uint16_t> max_size;
  if (size == 3) {
    // When u16_value gives nothing for the third item, the item counts as having no accepted
    // shape, so the caller raises its TypeError rather than a ValueError.
    max_size = u16_value(PyTuple_GetItem(item, 2));
    if (!max_size) return std::nullopt;
  }
  // Only the shape has been checked so far; a name or type text that make_field_def refuses still
  // raises ValueError here.
  return checked_field_def(utf8_of(name), type_text_of(type_text), max_size);
}

}  // namespace

// Copies the field into a new boxed object of the class in classes.field_def.
OwnedRef new_field_def(const FieldDef& field) {
  return box(classes.field_def, std::make_unique<FieldDef>(field));
}

// Each new FieldDef is a temporary. PyList_Append adds the list's own reference, so once the
// statement ends the list holds the only one.
OwnedRef field_def_list(const std::vector<FieldDef>& fields) {
  OwnedRef list = checked(PyList_New(0));
  for (const FieldDef& field : fields) {
    check_status(PyList_Append(list.get(), new_field_def(field).get()));
  }
  return list;
}

OwnedRef new_table_schema(std::vector<FieldDef> fields) {
  return box(classes.table_schema, std::make_unique<TableSchema>(std::move(fields)));
}

// Accepts any iterable and converts its items as they are produced. PyIter_Next returning NULL
// marks the end when no exception is set, and a failure otherwise; an empty iterable gives an
// empty vector. A bad item stops iteration with a TypeError naming its index, e.g. fields[2] for a
// bad third item, leaving the rest of a generator unconsumed.
std::vector<FieldDef> field_list_argument(PyObject* value) {
  OwnedRef iterator = checked(PyObject_GetIter(value));
  std::vector<FieldDef> fields;
  for (std::size_t index = 0;; ++index) {
    OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()));
    if (!item) {
      if (PyErr_Occurred()) throw PythonError{};
      return fields;
    }
    std::optional<FieldDef> field = field_item(item.get());
    if (!field) {
      raise(PyExc_TypeError, "fields[" + std::to_string(index) +
                                 "] must be FieldDef, (name, field_type), or (name, field_type, "
                                 "max_size)");
    }
    fields.push_back(std::move(*field));
  }
}

// The docstring prefix for validate_schema. Its first line gives the method its text signature,
// with banner, run_id, zones and left_drive optional.
const char kValidateSchemaSignature[] =
    "validate_schema(node_fields, link_fields, banner=None, run_id=None, zones=None, "
    "left_drive=False)\n--\n\n";

namespace {
// Only node_fields and link_fields are required.
const Param kValidateParams[] = {{"node_fields"},  {"link_fields"}, {"banner", true},
                                 {"run_id", true}, {"zones", true}, {"left_drive", true}};
const Signature kValidateSignature{"_NetworkCore.validate_schema", kValidateParams, 0};
}  // namespace

// banner, run_id, zones and left_drive are converted before either field list is iterated, so a
// bad scalar argument is reported without consuming the field iterables; node fields are converted
// before link fields. A failure of validate_schema is raised through raise_network_error, and on
// success its NetworkSchema is boxed as a NetworkSchemaResult.
OwnedRef validate_schema_method(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  auto [node_object, link_object, banner_object, run_id_object, zones_object, left_drive_object] =
      bind<6>(kValidateSignature, args, nargs, kwnames);
  const std::optional<std::string> banner = optional_text_argument("banner", banner_object);
  const std::optional<std::string> run_id = optional_text_argument("run_id", run_id_object);
  const std::optional<std::uint32_t> zones = optional_u32_argument("zones", zones_object);
  const bool left_drive = bool_argument("left_drive", left_drive_object, false);
  std::vector<FieldDef> node_fields = field_list_argument(node_object);
  std::vector<FieldDef> link_fields = field_list_argument(link_object);
  Result<NetworkSchema> layout = validate_schema(std::move(node_fields), std::move(link_fields),
                                                 banner, run_id, zones, left_drive);
  if (!layout.ok()) raise_network_error(layout.error());
  return box(classes.network_schema_result,
             std::make_unique<NetworkSchema>(std::move(layout).value()));
}

// Each creator builds one class from its spec.
PyTypeObject* create_field_def_class() {
  return create_class(field_def_spec);
}
PyTypeObject* create_table_schema_class() {
  return create_class(table_schema_spec);
}
PyTypeObject* create_network_schema_result_class() {
  return create_class(schema_result_spec);
}

}  // namespace korvante::py
