#include "fuzz_entry.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "byte_source.hpp"
#include "reader.hpp"
#include "thread_pool.hpp"
#include "writer.hpp"

namespace korvante::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A broken property is a finding: say which one, then crash so that the fuzzer keeps the input.
[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

void require(bool holds, const char* what) {
  if (!holds) violated(what);
}

// Decoded values a read may hold before the harness declines it. The format lets a short row
// stand for a full row of default values, so a 64 KB file can legitimately decode to gigabytes;
// that is size, not a fault, and would only drown real findings in out-of-memory reports.
constexpr std::uint64_t kMaxDecodedValues = std::uint64_t{1} << 23;

bool within_value_budget(const HeaderRead& head, std::size_t input_size) {
  // Every row of a data record takes at least two bytes: its prefix and one identifier.
  const std::uint64_t max_rows = input_size / 2;
  const auto values = [&](const TableSchema& schema, std::uint32_t declared, std::size_t ids) {
    return std::min<std::uint64_t>(declared, max_rows) * (schema.field_count() + ids);
  };
  return values(head.node_schema, head.header.node_recs, 1) +
             values(head.link_schema, head.header.links, 2) <=
         kMaxDecodedValues;
}

Result<HeaderRead> header_of(std::span<const std::uint8_t> input) {
  ByteSource source = ByteSource::from_view(input);
  return read_header(source);
}

Result<Network> network_of(std::span<const std::uint8_t> input,
                           const std::vector<std::string>* node_names = nullptr,
                           const std::vector<std::string>* link_names = nullptr) {
  ByteSource source = ByteSource::from_view(input);
  return read_network_selected(source, node_names, link_names);
}

bool same_error(const NetworkError& a, const NetworkError& b) {
  return a.kind() == b.kind() && a.offset() == b.offset() && a.message() == b.message();
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Numbers compare by their bits, so that a NaN equals itself and -0 differs from +0.
bool same_columns(const std::vector<Column>& a, const std::vector<Column>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto* x = std::get_if<NumericColumn>(&a[i]);
    const auto* y = std::get_if<NumericColumn>(&b[i]);
    if (x == nullptr || y == nullptr) {
      if (a[i] != b[i]) return false;
      continue;
    }
    if (!std::equal(x->values.begin(), x->values.end(), y->values.begin(), y->values.end(),
                    same_bits)) {
      return false;
    }
  }
  return true;
}

bool same_table(const Table& a, const Table& b) {
  return a.schema() == b.schema() && a.row_count() == b.row_count() &&
         same_columns(a.columns(), b.columns());
}

bool same_lookup(const LookupTable& a, const LookupTable& b) {
  return std::equal(a.cells.begin(), a.cells.end(), b.cells.begin(), same_bits);
}

bool same_network(const Network& a, const Network& b) {
  return a.header == b.header && a.node_ids == b.node_ids && a.link_a == b.link_a &&
         a.link_b == b.link_b && same_table(a.node_table, b.node_table) &&
         same_table(a.link_table, b.link_table) && same_lookup(a.speed_table, b.speed_table) &&
         same_lookup(a.capacity_table, b.capacity_table);
}

// What one write and read may do to a number: negative zero becomes positive zero, and a
// positive value within the scaled-decimal tolerance of a decimal becomes that decimal (below
// 1e-10, zero). The bound allows for the rounding of the division that rebuilds the decimal.
bool kept_by_format(double before, double after) {
  if (same_bits(before, after) || (before == 0 && after == 0)) return true;
  return before > 0 && after >= 0 && std::isfinite(before) &&
         std::abs(before - after) <= 1e-9 + std::abs(before) * 0x1p-51;
}

bool columns_kept_by_format(const std::vector<Column>& before, const std::vector<Column>& after) {
  if (before.size() != after.size()) return false;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const auto* x = std::get_if<NumericColumn>(&before[i]);
    const auto* y = std::get_if<NumericColumn>(&after[i]);
    if (x == nullptr || y == nullptr) {
      if (before[i] != after[i]) return false;  // strings come back exactly as they were read
      continue;
    }
    if (!std::equal(x->values.begin(), x->values.end(), y->values.begin(), y->values.end(),
                    kept_by_format)) {
      return false;
    }
  }
  return true;
}

std::uint32_t highest_id(const Network& network) {
  std::int32_t highest = 0;
  for (const auto* ids : {&network.node_ids, &network.link_a, &network.link_b}) {
    for (const std::int32_t id : *ids) highest = std::max(highest, id);
  }
  return static_cast<std::uint32_t>(highest);
}

// The first round trip: the writer recomputes the PAR node count; everything else comes back
// as it was read, numbers as kept_by_format allows.
void check_first_round(const Network& read, const Network& again) {
  NetworkHeader expected = read.header;
  expected.nodes = highest_id(read);
  require(again.header == expected, "header after one round trip");
  require(
      again.node_ids == read.node_ids && again.link_a == read.link_a && again.link_b == read.link_b,
      "identifiers after one round trip");
  for (const auto& [x, y] : {std::pair{&read.node_table, &again.node_table},
                             std::pair{&read.link_table, &again.link_table}}) {
    require(x->schema() == y->schema() && x->row_count() == y->row_count(),
            "schema after one round trip");
    require(columns_kept_by_format(x->columns(), y->columns()), "values after one round trip");
  }
  require(same_lookup(read.speed_table, again.speed_table) &&
              same_lookup(read.capacity_table, again.capacity_table),
          "lookup tables after one round trip");
}

Bytes write_or_die(const Network& network) {
  auto image = write_network_bytes(network);
  require(image.ok(), "a network that wrote once writes again");
  return std::move(image).value();
}

Network read_or_die(const Bytes& image) {
  auto network = network_of(image);
  require(network.ok(), "a written image reads back");
  return std::move(network).value();
}

// read(x) written and read again: values kept as the format allows, and from the second
// write on the image and the network no longer change.
void check_round_trip(const Network& network) {
  auto first = write_network_bytes(network);
  if (!first.ok()) {
    // A row may be readable yet too long to write back, for instance when short stored forms
    // of numbers or ill-formed text widen on the way; any other failure is a fault.
    require(first.error().kind() == ErrorKind::value_out_of_range,
            "a read network writes, or is refused as out of range");
    return;
  }
  const Network once = read_or_die(*first);
  check_first_round(network, once);
  const Bytes second = write_or_die(once);
  const Network twice = read_or_die(second);
  require(same_network(once, twice), "network stable from the second write on");
  require(write_or_die(twice) == second, "image stable from the second write on");
}

// A fresh memory file holding the input, read through a path, to compare the file source
// with the memory source. One per process; returns -1 where memory files are unavailable.
int memory_file_with(std::span<const std::uint8_t> input) {
  static const int fd = ::memfd_create("korvante-fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (::ftruncate(fd, 0) != 0) return -1;
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t wrote =
        ::pwrite(fd, input.data() + done, input.size() - done, static_cast<off_t>(done));
    if (wrote <= 0) return -1;
    done += static_cast<std::size_t>(wrote);
  }
  return fd;
}

bool same_header_read(const Result<HeaderRead>& a, const Result<HeaderRead>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return same_error(a.error(), b.error());
  return a->header == b->header && same_lookup(a->speed_table, b->speed_table) &&
         same_lookup(a->capacity_table, b->capacity_table) && a->node_schema == b->node_schema &&
         a->link_schema == b->link_schema;
}

// The names to select, drawn from the input's last eight bytes (which a valid file may carry
// after END without changing what it holds).
class Chooser {
 public:
  explicit Chooser(std::span<const std::uint8_t> input) {
    const std::size_t n = std::min<std::size_t>(8, input.size());
    for (std::size_t i = 0; i < n; ++i) seed_ = (seed_ << 8) | input[input.size() - n + i];
  }

  // splitmix64: a well-mixed value for each draw from one seed.
  std::uint64_t next() {
    std::uint64_t x = (seed_ += 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  }

 private:
  std::uint64_t seed_ = 0;
};

struct Choice {
  std::optional<std::vector<std::string>> names;  // absent: no selection at all
  FieldSelection selected;                        // what the names select, per schema field
};

Choice choose_names(const TableSchema& schema, Chooser& chooser) {
  const std::uint64_t mode = chooser.next();
  Choice choice;
  choice.selected.assign(schema.field_count(), false);
  if (mode % 4 == 0) {
    choice.selected.assign(schema.field_count(), true);
    return choice;
  }
  std::vector<std::string> names;
  if (mode % 4 != 1) {  // mode 1: the empty list
    for (std::size_t i = 0; i < schema.field_count(); ++i) {
      if (chooser.next() % 2 == 0) continue;
      names.push_back(schema.entry(i).name);
      // A repeated name can only select the first field of that name.
      choice.selected[*schema.position_of(schema.entry(i).name)] = true;
    }
  }
  if (mode & 4) std::reverse(names.begin(), names.end());
  if ((mode & 8) && !names.empty()) names.push_back(names.front());
  choice.names = std::move(names);
  return choice;
}

// A name the schema does not hold.
std::string missing_name(const TableSchema& schema) {
  std::string name = "?";
  while (schema.position_of(name)) name += '?';
  return name;
}

Table restricted(const Table& table, const FieldSelection& selected) {
  std::vector<FieldDef> fields;
  std::vector<Column> columns;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (!selected[i]) continue;
    fields.push_back(table.schema().entry(i));
    columns.push_back(table.columns()[i]);
  }
  return Table::from_decoded(TableSchema(std::move(fields)), std::move(columns), table.row_count());
}

}  // namespace

int fuzz_read_network(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto head = header_of(input);
  if (head.ok() && !within_value_budget(head.value(), size)) return 0;
  auto network = network_of(input);
  if (!head.ok()) {
    require(!network.ok() && same_error(network.error(), head.error()),
            "a header failure fails the whole read the same way");
    return 0;
  }
  if (network.ok()) check_round_trip(*network);
  return 0;
}

int fuzz_read_header(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto head = header_of(input);
  if (const int fd = memory_file_with(input); fd >= 0) {
    auto file = ByteSource::open_file("/proc/self/fd/" + std::to_string(fd));
    require(file.ok(), "the memory file opens");
    require(same_header_read(head, read_header(*file)), "file and bytes read the same header");
  }
  if (!head.ok()) {
    // The whole read fails at the same place; it gets no further than the header did.
    const auto network = network_of(input);
    require(!network.ok() && same_error(network.error(), head.error()),
            "a header failure fails the whole read the same way");
  }
  return 0;
}

int fuzz_read_selected(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto head = header_of(input);
  if (!head.ok()) {
    const std::vector<std::string> names{"x"};
    const auto selected = network_of(input, &names, &names);
    require(!selected.ok() && same_error(selected.error(), head.error()),
            "a header failure fails the selective read the same way");
    return 0;
  }
  if (!within_value_budget(head.value(), size)) return 0;

  Chooser chooser(input);
  Choice nodes = choose_names(head->node_schema, chooser);
  Choice links = choose_names(head->link_schema, chooser);
  // Now and then one name the schema lacks: the first such name fails the read, node side first.
  std::optional<std::string> missing;
  if (chooser.next() % 8 == 0) {
    const bool node_side = nodes.names && (!links.names || chooser.next() % 2 == 0);
    Choice& side = node_side ? nodes : links;
    if (side.names) {
      missing = missing_name(node_side ? head->node_schema : head->link_schema);
      auto& names = *side.names;
      names.insert(names.begin() + static_cast<std::ptrdiff_t>(chooser.next() % (names.size() + 1)),
                   *missing);
    }
  }
  const auto selected = network_of(input, nodes.names ? &*nodes.names : nullptr,
                                   links.names ? &*links.names : nullptr);
  if (missing) {
    require(!selected.ok() && same_error(selected.error(), NetworkError::field_not_found(*missing)),
            "a missing name fails the read before any data record");
    return 0;
  }
  const auto full = network_of(input);
  if (full.ok()) {
    require(selected.ok(), "a file that reads in full reads selectively");
    Network expected = full.value();
    expected.node_table = restricted(full->node_table, nodes.selected);
    expected.link_table = restricted(full->link_table, links.selected);
    require(same_network(selected.value(), expected),
            "the selective read is the restricted full read");
  } else if (!nodes.names && !links.names) {
    // Without a list on either side the selective read is the full read, errors included.
    require(!selected.ok() && same_error(selected.error(), full.error()),
            "a read without lists fails as the full read does");
  }
  if (selected.ok()) check_round_trip(selected.value());
  return 0;
}

int fuzz_read_parallel(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto head = header_of(input);
  if (head.ok() && !within_value_budget(head.value(), size)) return 0;
  static ThreadPool pool;
  pool.ensure_workers(2);
  // Slices of one to four rows, so that their ends fall on nearly every row.
  const Parallelism parallelism{
      .runner = &pool, .threads = 3, .chunk_rows = size == 0 ? 1 : 1 + data[size - 1] % 4u};
  const auto read_with = [&](const ReadPlan& plan) {
    ByteSource source = ByteSource::from_view(input);
    return read_network_selected(source, nullptr, nullptr, plan);
  };
  auto network = network_of(input);
  auto parallel = read_with(ReadPlan{.parallelism = parallelism});
  require(network.ok() == parallel.ok(), "a parallel read succeeds exactly when one thread's does");
  if (!network.ok()) {
    require(same_error(network.error(), parallel.error()),
            "a parallel read fails with one thread's error");
    return 0;
  }
  require(same_network(*network, *parallel), "a parallel read gives one thread's network");
  auto nodes_only = read_with(ReadPlan{.parallelism = parallelism, .skip_links = true});
  require(nodes_only.ok() && nodes_only->node_ids == network->node_ids &&
              same_table(nodes_only->node_table, network->node_table),
          "a read that leaves the links out gives the full read's nodes");
  auto one = write_network_bytes(*network);
  auto blocks = write_network_blocks(*network, parallelism);
  require(one.ok() == blocks.ok(), "a parallel write succeeds exactly when one thread's does");
  if (!one.ok()) {
    require(same_error(one.error(), blocks.error()), "a parallel write fails with one thread's error");
    return 0;
  }
  Bytes many;
  blocks->drain([&](std::span<const std::uint8_t> block) {
    many.insert(many.end(), block.begin(), block.end());
  });
  require(many == *one, "a parallel write gives one thread's bytes");
  return 0;
}

FuzzEntry find_fuzz_entry(std::string_view name) {
  if (name == "read_parallel") return fuzz_read_parallel;
  if (name == "read_network") return fuzz_read_network;
  if (name == "read_header") return fuzz_read_header;
  if (name == "read_selected") return fuzz_read_selected;
  if (name == "import_arrow") return fuzz_import_arrow;
  if (name == "packed_strings") return fuzz_packed_strings;
  return nullptr;
}

}  // namespace korvante::fuzz
