// Reading and writing network files for the public package. A read hands every column over
// without a copy: identifiers and numbers as NumPy arrays on the reader's own storage, strings
// as their packed bytes and offsets. A write assembles a network from such columns with every
// check of assembly from parts, then writes it with the interpreter lock released.
#include "package_io.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arg_binder.hpp"
#include "array_bridge.hpp"
#include "assemble.hpp"
#include "column_lists.hpp"
#include "conversions.hpp"
#include "exceptions.hpp"
#include "packed_strings.hpp"
#include "reader.hpp"
#include "unlocked_read.hpp"
#include "worker_pool.hpp"
#include "writer.hpp"

namespace korvante::py {
namespace {

// A source is a path (a str, already passed through os.fspath) or the bytes of a file as a
// one-dimensional, C-contiguous uint8 array, which the caller keeps alive during the call.
struct Source {
  std::optional<std::string> path;
  std::span<const std::uint8_t> bytes;
};

Source source_argument(PyObject* value) {
  if (PyUnicode_Check(value)) return Source{path_argument(value), {}};
  std::optional<std::span<const std::byte>> memory = contiguous_memory(value, Element::uint8);
  if (!memory) raise_argument_type("source", value, "str or 1-D uint8 ndarray");
  return Source{std::nullopt,
                {reinterpret_cast<const std::uint8_t*>(memory->data()), memory->size()}};
}

template <typename T, typename Read>
T read_source(const Source& source, Read&& read) {
  if (source.path) return value_or_raise(read_file_unlocked<T>(*source.path, read));
  return value_or_raise(read_bytes_unlocked<T>(source.bytes, read));
}

// The fields of a table to read: all (None), the named ones (a list of str), or the table left
// out (False: its record's framing is checked, nothing of it is decoded).
struct TableChoice {
  bool skip = false;
  std::optional<std::vector<std::string>> names;

  const std::vector<std::string>* selection() const { return names ? &*names : nullptr; }
};

TableChoice table_choice(const char* name, PyObject* value) {
  if (value == Py_False) return TableChoice{true, std::vector<std::string>()};
  if (value == Py_None) return TableChoice{};
  return TableChoice{false, name_list_argument(name, value)};
}

OwnedRef field_tuple(const FieldDef& field) {
  OwnedRef name = str_object(field.name);
  OwnedRef type =
      checked(PyUnicode_FromString(field.type == FieldType::numeric ? "numeric" : "string"));
  OwnedRef size = field.max_size ? checked(PyLong_FromLong(*field.max_size))
                                 : OwnedRef::borrow(Py_None);
  return checked(PyTuple_Pack(3, name.get(), type.get(), size.get()));
}

OwnedRef field_list(const TableSchema& schema) {
  OwnedRef list = checked(PyList_New(0));
  for (const FieldDef& field : schema.fields()) {
    check_status(PyList_Append(list.get(), field_tuple(field).get()));
  }
  return list;
}

void set_item(PyObject* dict, const char* key, OwnedRef value) {
  check_status(PyDict_SetItemString(dict, key, value.get()));
}

OwnedRef header_dict(const NetworkHeader& header, const TableSchema& node_schema,
                     const TableSchema& link_schema, const LookupTable& speed,
                     const LookupTable& capacity) {
  OwnedRef dict = checked(PyDict_New());
  set_item(dict.get(), "banner", str_object(header.banner));
  set_item(dict.get(), "run_id", str_object(header.run_id));
  set_item(dict.get(), "zones", checked(PyLong_FromUnsignedLong(header.zones)));
  set_item(dict.get(), "left_drive", OwnedRef::borrow(header.left_drive ? Py_True : Py_False));
  set_item(dict.get(), "node_count", checked(PyLong_FromUnsignedLong(header.node_recs)));
  set_item(dict.get(), "link_count", checked(PyLong_FromUnsignedLong(header.links)));
  set_item(dict.get(), "node_fields", field_list(node_schema));
  set_item(dict.get(), "link_fields", field_list(link_schema));
  set_item(dict.get(), "speed", lookup_table_array(speed));
  set_item(dict.get(), "capacity", lookup_table_array(capacity));
  return dict;
}

// Each column moved into Python, read-only (a table never changes): a float64 array, or a
// (offsets, bytes) pair of arrays.
OwnedRef column_list(Table& table) {
  OwnedRef list = checked(PyList_New(0));
  for (Column& column : table.columns()) {
    OwnedRef item;
    if (auto* numbers = std::get_if<NumericColumn>(&column)) {
      item = read_only_array(float64_array(std::move(numbers->values)));
    } else {
      StringColumn::Storage storage = std::get<StringColumn>(column).release_storage();
      OwnedRef offsets = read_only_array(offsets_array(std::move(storage.offsets)));
      OwnedRef bytes = read_only_array(byte_array(std::move(storage.bytes)));
      item = checked(PyTuple_Pack(2, offsets.get(), bytes.get()));
    }
    check_status(PyList_Append(list.get(), item.get()));
  }
  return list;
}

const Param kReadParams[] = {{"source"},
                             {"node_fields"},
                             {"link_fields"},
                             {"threads", true},
                             {"chunk_rows", true}};
const Signature kReadSignature{"korvante._native.read_network", kReadParams, 5};
const Param kHeaderParams[] = {{"source"}};
const Signature kHeaderSignature{"korvante._native.read_header", kHeaderParams, 1};

}  // namespace

OwnedRef read_network_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  auto values = bind<5>(kReadSignature, args, nargs, kwnames);
  const Source source = source_argument(values[0]);
  const TableChoice nodes = table_choice("node_fields", values[1]);
  const TableChoice links = table_choice("link_fields", values[2]);
  const auto threads = optional_u32_argument("threads", values[3]);
  const auto chunk_rows = optional_u32_argument("chunk_rows", values[4]);
  Network network = read_source<Network>(source, [&](ByteSource& input) {
    const ReadPlan plan{.parallelism = parallelism_for(threads, chunk_rows),
                        .skip_nodes = nodes.skip,
                        .skip_links = links.skip};
    return read_network_selected(input, nodes.selection(), links.selection(), plan);
  });
  OwnedRef result = header_dict(network.header, network.node_table.schema(),
                                network.link_table.schema(), network.speed_table,
                                network.capacity_table);
  set_item(result.get(), "node_ids", read_only_array(int32_array(std::move(network.node_ids))));
  set_item(result.get(), "link_a", read_only_array(int32_array(std::move(network.link_a))));
  set_item(result.get(), "link_b", read_only_array(int32_array(std::move(network.link_b))));
  set_item(result.get(), "node_columns", column_list(network.node_table));
  set_item(result.get(), "link_columns", column_list(network.link_table));
  return result;
}

OwnedRef read_header_only(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto values = bind<1>(kHeaderSignature, args, nargs, kwnames);
  const Source source = source_argument(values[0]);
  HeaderRead read =
      read_source<HeaderRead>(source, [](ByteSource& input) { return read_header(input); });
  return header_dict(read.header, read.node_schema, read.link_schema, read.speed_table,
                     read.capacity_table);
}

namespace {

// (name, "numeric" | "string", max_size | None) items, already checked by the package.
std::vector<FieldDef> field_definitions(PyObject* list) {
  OwnedRef items = checked(PySequence_List(list));
  std::vector<FieldDef> fields;
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);  // borrowed
    if (!PyTuple_Check(item) || PyTuple_Size(item) != 3) {
      raise(PyExc_TypeError, "a field must be a (name, type, max_size) tuple");
    }
    std::string name = text_argument("name", PyTuple_GetItem(item, 0));
    const std::string type = text_argument("type", PyTuple_GetItem(item, 1));
    const std::optional<std::uint16_t> max_size =
        optional_u16_argument("max_size", PyTuple_GetItem(item, 2));
    auto made = make_field_def(std::move(name), type, max_size);
    if (const auto* message = std::get_if<std::string_view>(&made)) raise(PyExc_ValueError, *message);
    fields.push_back(std::move(std::get<FieldDef>(made)));
  }
  return fields;
}

ColumnValues<std::int32_t> ids_argument(const char* name, PyObject* value) {
  std::optional<ColumnValues<std::int32_t>> ids = int32_vector(value);
  if (!ids) raise_argument_type(name, value, "1-D int32 ndarray");
  return std::move(*ids);
}

MatrixView table_argument(const char* name, PyObject* value) {
  std::optional<MatrixView> view = float64_matrix(value);
  if (!view) raise_argument_type(name, value, "2-D float64 ndarray");
  return *view;
}

// The package's columns: float64 arrays for numeric fields, (offsets, bytes) pairs for string
// fields. The package builds them, so a mismatch is reported as a plain type or value error.
//
// Copying the columns (and the first touch of the copies' fresh memory) is most of a write's
// work beside the encoding, so every column, and every identifier array, is converted before
// assembly begins, one a task on the write's threads. Assembly then takes them in its own
// order, so that the first failing column is still the one reported, after any earlier check of
// its own.
class PackageColumns final : public ColumnConverter, public ColumnLists {
 public:
  // An identifier argument, copied into out among the columns' conversions.
  struct Ids {
    const char* name;
    PyObject* value;
    ColumnValues<std::int32_t>* out;
  };

  PackageColumns(PyObject* node_columns, PyObject* link_columns, std::span<const Ids> ids,
                 const NetworkParts& parts, const Parallelism& parallelism)
      : ColumnLists(node_columns, link_columns) {
    std::vector<Pending> pending;
    for (const Ids& id : ids) {
      if (std::optional<std::span<const std::byte>> memory =
              contiguous_memory(id.value, Element::int32)) {
        pending.push_back({memory->size(), [memory = *memory, out = id.out] {
                             *out = values_from<std::int32_t>(memory);
                           }});
      } else {
        *id.out = ids_argument(id.name, id.value);  // any other layout, or the refusal
      }
    }
    for (const auto& [side, fields] : {std::pair(TableKind::node, &parts.node.fields),
                                       std::pair(TableKind::link, &parts.link.fields)}) {
      std::vector<Converted>& converted = side_of(side);
      converted.resize(std::min(fields->size(), count(side)));
      for (std::size_t j = 0; j < converted.size(); ++j) {
        const FieldDef& field = (*fields)[j];
        const std::string label = column_label(side, field.name);
        if (field.type == FieldType::numeric) {
          converted[j] = find_numbers(item(side, j), label, pending, converted[j]);
        } else {
          converted[j] = find_strings(item(side, j), label, pending, converted[j]);
        }
      }
    }
    // The largest first, so that no long copy starts last.
    std::ranges::sort(pending, std::greater{}, &Pending::bytes);
    const auto convert = [&](std::size_t i) { pending[i].convert(); };
    if (parallelism.parallel()) {
      parallelism.runner->run(pending.size(), parallelism.threads, convert);
    } else {
      for (std::size_t i = 0; i < pending.size(); ++i) convert(i);
    }
  }

  std::variant<NumericColumn, PartsError> numeric(TableKind side, std::size_t j,
                                                  const std::string&) override {
    return take<NumericColumn>(side, j);
  }

  std::variant<StringColumn, PartsError> strings(TableKind side, std::size_t j,
                                                 const std::string&) override {
    return take<StringColumn>(side, j);
  }

 private:
  using Converted = std::variant<std::monostate, NumericColumn, StringColumn, PartsError>;

  // A conversion to run once the interpreter's part is done: it reads memory only.
  struct Pending {
    std::size_t bytes;
    std::function<void()> convert;
  };

  std::vector<Converted>& side_of(TableKind side) {
    return side == TableKind::node ? nodes_ : links_;
  }

  template <typename C>
  std::variant<C, PartsError> take(TableKind side, std::size_t j) {
    Converted& converted = side_of(side)[j];
    if (auto* error = std::get_if<PartsError>(&converted)) return std::move(*error);
    return std::move(std::get<C>(converted));
  }

  static Converted find_numbers(PyObject* value, const std::string& label,
                                std::vector<Pending>& pending, Converted& slot) {
    if (std::optional<std::span<const std::byte>> memory =
            contiguous_memory(value, Element::float64)) {
      pending.push_back({memory->size(), [memory = *memory, &slot] {
                           slot = NumericColumn{values_from<double>(memory)};
                         }});
      return std::monostate{};
    }
    std::optional<ColumnValues<double>> values = float64_vector(value);  // any other layout
    if (!values) return PartsError{PartsError::Category::type, label + " must be a float64 array"};
    return NumericColumn{std::move(*values)};
  }

  static Converted find_strings(PyObject* pair, const std::string& label,
                                std::vector<Pending>& pending, Converted& slot) {
    std::optional<std::span<const std::byte>> offsets, bytes;
    if (PyTuple_Check(pair) && PyTuple_Size(pair) == 2) {
      offsets = contiguous_memory(PyTuple_GetItem(pair, 0), Element::int64);
      bytes = contiguous_memory(PyTuple_GetItem(pair, 1), Element::uint8);
    }
    if (!offsets || !bytes || offsets->empty()) {
      return PartsError{PartsError::Category::type,
                        label + " must be an (int64 offsets, uint8 bytes) pair"};
    }
    pending.push_back({offsets->size() + bytes->size(),
                       [offsets = *offsets, bytes = *bytes, label, &slot] {
                         std::visit([&](auto&& made) { slot = std::move(made); },
                                    packed_strings(offsets, bytes, label));
                       }});
    return std::monostate{};
  }

  // Value i is bytes[offsets[i], offsets[i + 1]); the offsets need not start at 0.
  static std::variant<StringColumn, PartsError> packed_strings(std::span<const std::byte> offsets,
                                                               std::span<const std::byte> bytes,
                                                               const std::string& label) {
    auto copied = copy_packed_strings(
        std::span(reinterpret_cast<const std::int64_t*>(offsets.data()),
                  offsets.size() / sizeof(std::int64_t)),
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (auto* column = std::get_if<StringColumn>(&copied)) return std::move(*column);
    const auto fault = std::get<PackedStringsFault>(copied);
    if (fault.kind == PackedStringsFault::Kind::offsets_out_of_order) {
      return PartsError{PartsError::Category::value, label + " has offsets out of order"};
    }
    return PartsError{PartsError::Category::value, label +
                      " holds bytes that are not UTF-8 in row " + std::to_string(fault.row)};
  }

  std::vector<Converted> nodes_;
  std::vector<Converted> links_;
};

const Param kWriteParams[] = {{"path"},        {"banner"},       {"run_id"},      {"zones"},
                              {"left_drive"},  {"node_ids"},     {"node_fields"}, {"node_columns"},
                              {"link_a"},      {"link_b"},       {"link_fields"}, {"link_columns"},
                              {"speed"},       {"capacity"},     {"threads", true},
                              {"chunk_rows", true}};
const Signature kWriteSignature{"korvante._native.write_network", kWriteParams,
                                std::size(kWriteParams)};

// Assembles the network with every check of assembly from parts. The header is then set to the
// banner and run id exactly as given: the package keeps them in their final, normalised form,
// and a run id read from a file may still begin with "ID=", which normalising again would drop.
Network assemble_columns(PyObject* const* values, const Parallelism& parallelism) {
  const std::string banner = text_argument("banner", values[1]);
  const std::string run_id = text_argument("run_id", values[2]);
  NetworkParts parts;
  parts.banner = banner;
  parts.run_id = run_id;
  parts.zones = optional_index_u32_argument("zones", values[3]);
  parts.left_drive = bool_argument("left_drive", values[4], false);
  parts.node.fields = field_definitions(values[6]);
  parts.link.fields = field_definitions(values[10]);
  const PackageColumns::Ids ids[] = {{"node_ids", values[5], &parts.node_ids},
                                      {"link_a", values[8], &parts.link_a},
                                      {"link_b", values[9], &parts.link_b}};
  PackageColumns columns(values[7], values[11], ids, parts, parallelism);
  parts.node.column_count = columns.count(TableKind::node);
  parts.link.column_count = columns.count(TableKind::link);
  // From here until assemble_network has copied the tables, no Python code runs.
  parts.speed_table = table_argument("speed", values[12]);
  parts.capacity_table = table_argument("capacity", values[13]);

  AssemblyResult assembled = assemble_network(std::move(parts), columns);
  if (const PartsError* error = assembled.parts_error()) {
    raise(error->category == PartsError::Category::type ? PyExc_TypeError : PyExc_ValueError,
          error->message);
  }
  if (const NetworkError* error = assembled.network_error()) raise_network_error(*error);
  Network network = std::move(assembled.network());
  network.header.banner = banner;
  network.header.run_id = run_id;
  return network;
}

}  // namespace

OwnedRef write_network_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  auto values = bind<std::size(kWriteParams)>(kWriteSignature, args, nargs, kwnames);
  std::optional<std::string> path;
  if (values[0] != Py_None) path = path_argument(values[0]);
  const auto threads = optional_u32_argument("threads", values[14]);
  const auto chunk_rows = optional_u32_argument("chunk_rows", values[15]);
  const Parallelism parallelism = parallelism_for(threads, chunk_rows);
  Network network = assemble_columns(values.data(), parallelism);
  if (path) {
    Status written = [&] {
      AllowThreads unlocked;
      const Network owned = std::move(network);  // released before the lock is taken again
      return write_network_file(owned, *path, parallelism);
    }();
    if (!written.ok()) raise_network_error(written.error());
    return OwnedRef::borrow(Py_None);
  }
  Result<ByteBlocks> image = [&] {
    AllowThreads unlocked;
    const Network owned = std::move(network);
    return write_network_blocks(owned, parallelism);
  }();
  return bytes_from_blocks(value_or_raise(std::move(image)));
}

}  // namespace korvante::py
