// _NetworkCore.write_from_parts and _NetworkCore.to_bytes_from_parts: a network file written from
// parts the caller supplies. The parts are assembled with the interpreter lock held, because the
// caller's objects are read throughout assembly; the write runs with the lock released, on a
// network that no longer refers to any Python object.
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arg_binder.hpp"
#include "array_bridge.hpp"
#include "assemble.hpp"
#include "column_lists.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "exceptions.hpp"
#include "network_core.hpp"
#include "unlocked_read.hpp"
#include "writer.hpp"

namespace korvante::py {
namespace {

const Param kPartsParams[] = {
    {"path"},         {"node_ids"},     {"node_fields"},  {"node_columns"},    {"link_a"},
    {"link_b"},       {"link_fields"},  {"link_columns"}, {"speed_table"},     {"capacity_table"},
    {"banner", true}, {"run_id", true}, {"zones", true},  {"left_drive", true}};
constexpr std::size_t kPartsCount = std::size(kPartsParams) - 1;  // every parameter but path

const Signature kWriteFromPartsSignature{"_NetworkCore.write_from_parts", kPartsParams, 0};
const Signature kToBytesFromPartsSignature{"_NetworkCore.to_bytes_from_parts",
                                           std::span<const Param>(kPartsParams).subspan(1), 0};

constexpr const char* kIdArray = "1-D int32 ndarray";
constexpr const char* kTableArray = "2-D float64 ndarray";

// The arguments after binding and the type checks of the call's first conversions. Field lists
// and column collections are looked at only during assembly; ids and tables are read then too.
struct PartsArguments {
  PyObject* node_ids;
  PyObject* node_fields;
  PyObject* node_columns;
  PyObject* link_a;
  PyObject* link_b;
  PyObject* link_fields;
  PyObject* link_columns;
  PyObject* speed_table;
  PyObject* capacity_table;
  std::optional<std::string> banner;
  std::optional<std::string> run_id;
  std::optional<std::uint32_t> zones;
  bool left_drive;
};

void require_ids(const char* name, PyObject* value) {
  if (!is_int32_vector(value)) raise_argument_type(name, value, kIdArray);
}

void require_table(const char* name, PyObject* value) {
  if (!float64_matrix(value)) raise_argument_type(name, value, kTableArray);
}

// The conversions that happen before assembly, in their order; `values` holds every parameter
// but path, in signature order.
PartsArguments convert_arguments(PyObject* const* values) {
  require_ids("node_ids", values[0]);
  require_ids("link_a", values[3]);
  require_ids("link_b", values[4]);
  require_table("speed_table", values[7]);
  require_table("capacity_table", values[8]);
  // A braced list is evaluated left to right: banner, run_id, zones, left_drive.
  return PartsArguments{values[0],
                        values[1],
                        values[2],
                        values[3],
                        values[4],
                        values[5],
                        values[6],
                        values[7],
                        values[8],
                        optional_text_argument("banner", values[9]),
                        optional_text_argument("run_id", values[10]),
                        optional_index_u32_argument("zones", values[11]),
                        bool_argument("left_drive", values[12], false)};
}

// Python code run by the field lists and column iterables may have replaced an array's dtype or
// shape since the first check, so every array is checked again where it is read.
ColumnValues<std::int32_t> id_values(const char* name, PyObject* value) {
  std::optional<ColumnValues<std::int32_t>> ids = int32_vector(value);
  if (!ids) raise_argument_type(name, value, kIdArray);
  return std::move(*ids);
}

MatrixView table_view(const char* name, PyObject* value) {
  std::optional<MatrixView> view = float64_matrix(value);
  if (!view) raise_argument_type(name, value, kTableArray);
  return *view;
}

// The caller's column values of both tables, collected into lists, and their conversion at the
// moment assembly reaches each one. A conversion never throws into the assembly: an exception
// that must reach the caller as it is (an interrupt, exhausted memory) is kept set and the
// conversion reports a placeholder error, which rethrow_pending() turns back into that exception.
class CallerColumns final : public ColumnConverter, public ColumnLists {
 public:
  using ColumnLists::ColumnLists;

  std::variant<NumericColumn, PartsError> numeric(TableKind side, std::size_t j,
                                                  const std::string& label) override {
    try {
      std::optional<ColumnValues<double>> values = float64_vector(item(side, j));
      if (!values) return type_error(label + " must be a NumPy float64 array");
      return NumericColumn{std::move(*values)};
    } catch (const PythonError&) {
      return pending();
    }
  }

  std::variant<StringColumn, PartsError> strings(TableKind side, std::size_t j,
                                                 const std::string& label) override {
    try {
      if (std::optional<StringColumn> column = utf8_texts(item(side, j))) return std::move(*column);
    } catch (const PythonError&) {
      // Any failure of the sequence protocol or of the encoding means the value is not a
      // sequence of strings; only exceptions that must not be swallowed pass through.
      if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) {
        return pending();
      }
      PyErr_Clear();
    }
    return type_error(label + " must be a sequence of Python strings");
  }

  void rethrow_pending() const {
    if (python_error_) throw PythonError{};
  }

 private:
  static PartsError type_error(std::string message) {
    return {PartsError::Category::type, std::move(message)};
  }

  PartsError pending() {
    python_error_ = true;
    return type_error("");
  }

  // The UTF-8 encodings of a sequence of str that is not itself a str; nothing for another
  // object. Throws PythonError when the sequence protocol or an encoding fails.
  static std::optional<StringColumn> utf8_texts(PyObject* sequence) {
    if (PyUnicode_Check(sequence) || !PySequence_Check(sequence)) return std::nullopt;
    const Py_ssize_t count = PySequence_Size(sequence);
    if (count < 0) throw PythonError{};
    StringColumn column;
    column.reserve(static_cast<std::size_t>(count), 0);
    for (Py_ssize_t i = 0; i < count; ++i) {
      OwnedRef text = checked(PySequence_GetItem(sequence, i));
      if (!PyUnicode_Check(text.get())) return std::nullopt;
      OwnedRef encoded = checked(PyUnicode_AsUTF8String(text.get()));
      char* data = nullptr;
      Py_ssize_t size = 0;
      check_status(PyBytes_AsStringAndSize(encoded.get(), &data, &size));
      column.push_back({data, static_cast<std::size_t>(size)});
    }
    return column;
  }

  bool python_error_ = false;
};

// Assembly, with the caller's objects read in their order: field lists, column collections,
// ids, then (inside assemble_network) tables, and each column at its own checks.
Network assemble(const PartsArguments& arguments) {
  NetworkParts parts;
  parts.node.fields = field_list_argument(arguments.node_fields);
  parts.link.fields = field_list_argument(arguments.link_fields);
  CallerColumns columns(arguments.node_columns, arguments.link_columns);
  parts.node.column_count = columns.count(TableKind::node);
  parts.link.column_count = columns.count(TableKind::link);
  parts.node_ids = id_values("node_ids", arguments.node_ids);
  parts.link_a = id_values("link_a", arguments.link_a);
  parts.link_b = id_values("link_b", arguments.link_b);
  // From here until assemble_network has copied the tables, no Python code runs.
  parts.speed_table = table_view("speed_table", arguments.speed_table);
  parts.capacity_table = table_view("capacity_table", arguments.capacity_table);
  parts.banner = arguments.banner;
  parts.run_id = arguments.run_id;
  parts.zones = arguments.zones;
  parts.left_drive = arguments.left_drive;

  AssemblyResult assembled = assemble_network(std::move(parts), columns);
  columns.rethrow_pending();
  if (const PartsError* error = assembled.parts_error()) {
    raise(error->category == PartsError::Category::type ? PyExc_TypeError : PyExc_ValueError,
          error->message);
  }
  if (const NetworkError* error = assembled.network_error()) raise_network_error(*error);
  return std::move(assembled.network());
}

}  // namespace

OwnedRef core_write_from_parts(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  auto values = bind<kPartsCount + 1>(kWriteFromPartsSignature, args, nargs, kwnames);
  const std::string path = path_argument(values[0]);
  const PartsArguments arguments = convert_arguments(values.data() + 1);
  Network network = assemble(arguments);
  Status written = [&] {
    AllowThreads unlocked;
    const Network owned = std::move(network);  // released before the lock is taken again
    return write_network_file(owned, path);
  }();
  if (!written.ok()) raise_network_error(written.error());
  return OwnedRef::borrow(Py_None);
}

OwnedRef core_to_bytes_from_parts(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  auto values = bind<kPartsCount>(kToBytesFromPartsSignature, args, nargs, kwnames);
  const PartsArguments arguments = convert_arguments(values.data());
  Network network = assemble(arguments);
  Result<ByteBlocks> image = [&] {
    AllowThreads unlocked;
    const Network owned = std::move(network);  // released before the lock is taken again
    return write_network_blocks(owned);
  }();
  return bytes_from_blocks(value_or_raise(std::move(image)));
}

}  // namespace korvante::py
