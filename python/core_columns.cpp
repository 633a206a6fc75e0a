// _NetworkCore's column accessors, which copy one field column per call, and the constructors
// that read a network keeping only named fields.
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arg_binder.hpp"
#include "array_bridge.hpp"
#include "conversions.hpp"
#include "network_core.hpp"
#include "reader.hpp"
#include "table.hpp"
#include "unlocked_read.hpp"

namespace korvante::py {
namespace {

// One parameter list serves all four column accessors. Each Signature carries the method name used
// in argument errors, and its count of 1 matches bind<1>.
const Param kNameParams[] = {{"name"}};
const Signature kNodeNumericSignature{"_NetworkCore.node_numeric_column", kNameParams, 1};
const Signature kNodeStringSignature{"_NetworkCore.node_string_column", kNameParams, 1};
const Signature kLinkNumericSignature{"_NetworkCore.link_numeric_column", kNameParams, 1};
const Signature kLinkStringSignature{"_NetworkCore.link_string_column", kNameParams, 1};

// Both constructors take three arguments, in the order bind<3> unpacks them.
const Param kPathFieldsParams[] = {{"path"}, {"node_fields"}, {"link_fields"}};
const Param kBytesFieldsParams[] = {{"bytes"}, {"node_fields"}, {"link_fields"}};
const Signature kOpenFieldsSignature{"_NetworkCore.open_fields", kPathFieldsParams, 3};
const Signature kFromBytesFieldsSignature{"_NetworkCore.from_bytes_fields", kBytesFieldsParams, 3};

enum class Side { node, link };

// The returned table lives inside the network reached through a NetworkAccess, so the caller keeps
// that access alive while using it.
const Table& table_of(const Network& network, Side side) {
  return side == Side::node ? network.node_table : network.link_table;
}

// A name absent from the table makes find_column fail, and value_or_raise turns that failure into
// a raised Python exception. A name that is found gives a reference into the table.
const Column& column_or_raise(const Table& table, const std::string& name) {
  Result<const Column*> column = find_column(table, name);
  return *value_or_raise(std::move(column));
}

// The name is converted before the NetworkAccess is taken. numeric_values raises for a column that
// is not numeric. The values are copied into a new ColumnValues, so the returned float64 array
// owns its data apart from the network, and each call makes a new copy.
OwnedRef numeric_column(const Signature& signature, Side side, PyObject* self,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto [name_object] = bind<1>(signature, args, nargs, kwnames);
  const std::string name = text_argument("name", name_object);
  NetworkAccess access(self);
  const Column& column = column_or_raise(table_of(access.network(), side), name);
  const std::span<const double> values = value_or_raise(numeric_values(column, name));
  return float64_array(ColumnValues<double>(values.begin(), values.end()));
}

// string_values raises for a column that is not a string column. string_list then builds a new
// list holding one str per value.
OwnedRef string_column(const Signature& signature, Side side, PyObject* self, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) {
  auto [name_object] = bind<1>(signature, args, nargs, kwnames);
  const std::string name = text_argument("name", name_object);
  NetworkAccess access(self);
  const Column& column = column_or_raise(table_of(access.network(), side), name);
  return string_list(*value_or_raise(string_values(column, name)));
}

struct FieldNames {
  std::vector<std::string> node;
  std::vector<std::string> link;
};

// name_list_argument refuses a bare str, so node_fields="speed" raises instead of being read as
// five one-letter names. node_fields is converted first, so when both arguments are wrong, the
// error names node_fields.
FieldNames field_names_arguments(PyObject* node_object, PyObject* link_object) {
  FieldNames names;
  names.node = name_list_argument("node_fields", node_object);
  names.link = name_list_argument("link_fields", link_object);
  return names;
}

}  // namespace

OwnedRef core_node_numeric_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return numeric_column(kNodeNumericSignature, Side::node, self, args, nargs, kwnames);
}

OwnedRef core_node_string_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return string_column(kNodeStringSignature, Side::node, self, args, nargs, kwnames);
}

OwnedRef core_link_numeric_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return numeric_column(kLinkNumericSignature, Side::link, self, args, nargs, kwnames);
}

OwnedRef core_link_string_column(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return string_column(kLinkStringSignature, Side::link, self, args, nargs, kwnames);
}

// Every Python argument becomes a plain std::string before the read starts. The callback captures
// only those C++ vectors and touches no Python object. A failed read raises; a successful one is
// wrapped in a new _NetworkCore.
OwnedRef core_open_fields(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto [path_object, node_object, link_object] =
      bind<3>(kOpenFieldsSignature, args, nargs, kwnames);
  const std::string path = path_argument(path_object);
  const FieldNames names = field_names_arguments(node_object, link_object);
  Result<Network> read = read_file_unlocked<Network>(path, [&](ByteSource& source) {
    return read_network_selected(source, &names.node, &names.link);
  });
  return new_network_core(value_or_raise(std::move(read)));
}

OwnedRef core_from_bytes_fields(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  auto [bytes_object, node_object, link_object] =
      bind<3>(kFromBytesFieldsSignature, args, nargs, kwnames);
  // The span returned by bytes_argument points into this object's buffer, and the data is read
  // from there without a copy.
  OwnedRef held = OwnedRef::borrow(bytes_object);  // keeps the bytes alive while unlocked
  const std::span<const std::uint8_t> bytes = bytes_argument(held.get());
  const FieldNames names = field_names_arguments(node_object, link_object);
  Result<Network> read = read_bytes_unlocked<Network>(bytes, [&](ByteSource& source) {
    return read_network_selected(source, &names.node, &names.link);
  });
  return new_network_core(value_or_raise(std::move(read)));
}

}  // namespace korvante::py
