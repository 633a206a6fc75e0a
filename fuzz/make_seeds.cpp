// Writes the fuzz seed corpus with the project's own writer: a few small networks that between
// them use every record, every numeric form, both row-prefix widths, string lengths at each
// encoding boundary, repeated field names and non-constant lookup tables.
//
//   korvante_fuzz_seeds DIR     (fuzz/corpus holds the committed output)
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "writer.hpp"

namespace korvante {
namespace {

// Numeric fields carry an empty third member, where string_field puts the maximum string size.
FieldDef numeric_field(std::string name) {
  return {std::move(name), FieldType::numeric, {}};
}

FieldDef string_field(std::string name, std::uint16_t max_size) {
  return {std::move(name), FieldType::string, max_size};
}

// The fields and columns of one table, built column by column.
struct TableParts {
  std::vector<FieldDef> fields;
  std::vector<Column> columns;

  // Each call appends a field and its column together, so fields[i] always describes columns[i]
  // and the order of calls fixes the column order of the table.
  void numeric(std::string name, const std::vector<double>& values) {
    fields.push_back(numeric_field(std::move(name)));
    columns.emplace_back(NumericColumn{{values.begin(), values.end()}});
  }
  // The values are pushed one at a time; max_size only goes into the field and is not checked
  // against them here.
  void strings(std::string name, std::uint16_t max_size, const std::vector<std::string>& values) {
    fields.push_back(string_field(std::move(name), max_size));
    StringColumn column;
    for (const auto& value : values) column.push_back(value);
    columns.emplace_back(std::move(column));
  }
  // Unchecked, as a decoded table: schemas from files may repeat names.
  Table table(std::size_t rows) && {
    // The row count is taken as given, so callers pass the length of their value vectors; being
    // &&-qualified, a TableParts is spent once, hence std::move(parts).table(n) and
    // TableParts{}.table(0).
    return Table::from_decoded(TableSchema(std::move(fields)), std::move(columns), rows);
  }
};

// Gives first, first+step, first+2*step and so on; for example ids_from(1, 4, 3) gives 1, 4, 7,
// 10.
ColumnValues<std::int32_t> ids_from(std::int32_t first, std::size_t count, std::int32_t step = 1) {
  ColumnValues<std::int32_t> ids(count);
  for (std::size_t i = 0; i < count; ++i) ids[i] = first + static_cast<std::int32_t>(i) * step;
  return ids;
}

Network with_header(Network network, std::string banner, std::string run_id, std::uint32_t zones,
                    bool left_drive) {
  // The header is replaced whole; only banner, run id, zone count and drive side vary between
  // seeds, and the three zeros are passed unchanged by every seed.
  network.header = make_header(banner, run_id, zones, 0, 0, 0, left_drive).value();
  return network;
}

void fill_lookup(LookupTable& table, std::uint64_t seed, double scale) {
  // A fixed seed makes the cells, and so the committed corpus, the same on every run.
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i < kLookupCells; ++i) {
    // Runs of equal cells and stretches of distinct ones, so both run kinds appear.
    table.cells[i] = (i / 40) % 2 ? static_cast<double>((i / 40) * 7) / scale
                                  : static_cast<double>(random() % 65536) / scale;
  }
}

Network empty_network() {
  // Zero rows and empty schemas in both tables, with an empty run id and zero zones.
  Network network = with_header({}, "NET", "", 0, false);
  network.node_table = TableParts{}.table(0);
  network.link_table = TableParts{}.table(0);
  return network;
}

// The node record of the documented example, with a link table beside it.
Network small_network() {
  Network network = with_header({}, "NET small example", "ID=run 1", 3, false);
  network.node_ids = {1, 7};
  TableParts nodes;
  nodes.numeric("X", {12.5, 0.0});
  nodes.strings("NAME", 8, {"A1", ""});
  network.node_table = std::move(nodes).table(2);
  network.link_a = {1};
  network.link_b = {7};
  TableParts links;
  links.numeric("len", {3.0});
  links.strings("name", 20, {"Main St"});
  network.link_table = std::move(links).table(1);
  // Each lookup table gets one value in every cell, so constant tables appear beside the varied
  // ones of the other seeds.
  network.speed_table.cells.fill(50.0);
  network.capacity_table.cells.fill(1800.0);
  return network;
}

// One row per numeric form and per string length boundary; left-hand drive.
Network every_form_network() {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> numbers = {0,         3,           -3,           71,
                                       72,        -8,          2047,         2048,
                                       524287,    524288,      134217727,    -134217727,
                                       134217728, -134217728,  1e9,          0.5,
                                       123.4,     12.3456,     6.5535,       0.0001,
                                       -1.5,      -0.1,        1.0 / 3,      1e15,
                                       inf,       -inf,        std::nan(""), -0.0,
                                       5e-11,     429496729.5, 0.00015,      7715.999999999999};
  // Thirty-two values, so every table of this seed has 32 rows.
  const std::size_t rows = numbers.size();
  const std::vector<std::string> texts = {"",
                                          "a",
                                          std::string(62, 'b'),
                                          std::string(63, 'c'),
                                          std::string(255, 'd'),
                                          "caf\xC3\xA9",
                                          "\xE4\xB8\xAD\xE6\x96\x87",
                                          "\xF0\x9F\x98\x80 emoji",
                                          "trailing  ",
                                          " leading"};
  std::vector<std::string> column;
  std::vector<double> descending;
  // The ten texts repeat every ten rows, and the reversed numbers put each numeric form in a
  // second row position and a second column.
  for (std::size_t r = 0; r < rows; ++r) {
    column.push_back(texts[r % texts.size()]);
    descending.push_back(numbers[rows - 1 - r]);
  }
  Network network = with_header({}, "NET every form", "ID=forms", 1234, true);
  // With 32 rows the node ids are 1, 4, ..., 94; link_a reuses them so every link starts at a
  // node.
  network.node_ids = ids_from(1, rows, 3);
  TableParts nodes;
  nodes.numeric("value", numbers);
  nodes.strings("text", 255, column);
  nodes.numeric("reverse", descending);
  network.node_table = std::move(nodes).table(rows);
  network.link_a = ids_from(1, rows, 3);
  // The link_b ids run from 2147483615 to 2147483646, just under the int32 maximum.
  network.link_b = ids_from(2147483647 - static_cast<std::int32_t>(rows), rows);
  TableParts links;
  links.strings("label", 255, column);
  links.numeric("value", numbers);
  network.link_table = std::move(links).table(rows);
  // Different seeds and scales give the two lookup tables different cells.
  fill_lookup(network.speed_table, 1, 10);
  fill_lookup(network.capacity_table, 2, 1);
  return network;
}

// Field names repeated and equal to structural names, as files from other tools may hold them.
Network repeated_names_network() {
  Network network = with_header({}, "NET repeated names", "ID=dup", 2, false);
  network.node_ids = {5, 6, 7};
  TableParts nodes;
  // Node field "x" appears twice, once numeric and once string, and link field "A" appears twice
  // below, as the unchecked table() allows.
  nodes.numeric("N", {1, 2, 3});
  nodes.numeric("x", {0.25, 0, 0});
  nodes.strings("x", 4, {"", "ab", ""});
  network.node_table = std::move(nodes).table(3);
  network.link_a = {5, 6};
  network.link_b = {6, 7};
  TableParts links;
  links.numeric("A", {1, 0});
  links.numeric("B", {0, 2});
  links.numeric("A", {9, 9});
  network.link_table = std::move(links).table(2);
  return network;
}

// Rows past 127 bytes take the two-byte prefix; the widest row is close to the 32767 limit.
Network wide_rows_network() {
  Network network = with_header({}, "NET wide rows", "ID=wide", 0, false);
  network.node_ids = {1, 2};
  TableParts nodes;
  // A hundred and twenty 255-byte strings push the first row well past 127 bytes, while the second
  // row holds only empty strings.
  for (int i = 0; i < 120; ++i) {
    nodes.strings("s" + std::to_string(i), 255, {std::string(255, char('A' + i % 26)), ""});
  }
  network.node_table = std::move(nodes).table(2);
  network.link_a = {1};
  network.link_b = {2};
  TableParts links;
  // A single 200-byte value keeps the one link row above 127 bytes as well.
  links.strings("name", 200, {std::string(200, 'z')});
  network.link_table = std::move(links).table(1);
  return network;
}

// A street grid of the usual shape: coordinates, lengths, lanes, speeds and a few names.
Network grid_network(std::size_t side, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const std::size_t nodes = side * side;
  Network network = with_header({}, "NET grid", "ID=grid " + std::to_string(side), 25, false);
  network.node_ids = ids_from(1, nodes);
  std::vector<double> x, y, zone;
  for (std::size_t i = 0; i < nodes; ++i) {
    // Column index times 250 plus noise under 100, over 100; for side 6 and i = 7 (column 1), x
    // falls between 1002.50 and 1003.49. The y below uses the row index i / side the same way.
    x.push_back(static_cast<double>(100000 + (i % side) * 250 + random() % 100) / 100);
    y.push_back(static_cast<double>(200000 + (i / side) * 250 + random() % 100) / 100);
    // Every seventh node by index is marked zone 1.
    zone.push_back(i % 7 == 0 ? 1 : 0);
  }
  TableParts node_parts;
  node_parts.numeric("x", x);
  node_parts.numeric("y", y);
  node_parts.numeric("zone", zone);
  network.node_table = std::move(node_parts).table(nodes);

  std::vector<double> length, lanes, capacity, speed, time;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < nodes; ++i) {
    // Each node links to its right neighbour and to the one below; a right neighbour with j % side
    // == 0 would wrap to the next grid row and is skipped, as is any j past the last node. Side 6
    // gives 2 * 6 * 5 = 60 links.
    for (const std::size_t j : {i + 1, i + side}) {
      if (j >= nodes || (j == i + 1 && j % side == 0)) continue;
      // Index plus one matches the node ids from ids_from(1, nodes).
      network.link_a.push_back(static_cast<std::int32_t>(i + 1));
      network.link_b.push_back(static_cast<std::int32_t>(j + 1));
      length.push_back(static_cast<double>(2000 + random() % 1000) / 1000);
      lanes.push_back(static_cast<double>(1 + random() % 3));
      // Capacity is 900 per lane, and time is length over speed times 60; for example length 2.5
      // at speed 50 gives 3.0.
      capacity.push_back(lanes.back() * 900);
      speed.push_back(random() % 4 == 0 ? 50 : 30);
      time.push_back(length.back() / speed.back() * 60);
      // About one link in five gets a name such as "Street 42", at most nine characters against
      // the field's 30.
      names.push_back(random() % 5 == 0 ? "Street " + std::to_string(j % 97) : "");
    }
  }
  TableParts link_parts;
  link_parts.numeric("length", length);
  link_parts.numeric("lanes", lanes);
  link_parts.numeric("capacity", capacity);
  link_parts.numeric("speed", speed);
  link_parts.numeric("time", time);
  link_parts.strings("name", 30, names);
  // The link row count is the number of links the loop kept.
  network.link_table = std::move(link_parts).table(network.link_a.size());
  fill_lookup(network.speed_table, seed, 10);
  fill_lookup(network.capacity_table, seed + 1, 1);
  return network;
}

}  // namespace
}  // namespace korvante

// Writes each seed network into DIR; a wrong argument count exits with 2, and the first network
// the writer refuses stops the run with exit status 1.
int main(int argc, char** argv) {
  using namespace korvante;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  // Each grid uses its side as its seed; grid_45 has 2025 nodes and 3960 links.
  const std::pair<const char*, Network> seeds[] = {
      {"empty.net", empty_network()},           {"small.net", small_network()},
      {"every_form.net", every_form_network()}, {"repeated_names.net", repeated_names_network()},
      {"wide_rows.net", wide_rows_network()},   {"grid_6.net", grid_network(6, 6)},
      {"grid_45.net", grid_network(45, 45)},
  };
  for (const auto& [name, network] : seeds) {
    // The whole image is built in memory before any file is opened, so a refused network leaves no
    // file of its name behind.
    auto image = write_network_bytes(network);
    if (!image.ok()) {
      std::fprintf(stderr, "%s: %s\n", name, image.error().display_text().c_str());
      return 1;
    }
    // Binary mode writes the bytes unchanged, and trunc replaces any earlier corpus file of the
    // same name.
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image->data()),
              static_cast<std::streamsize>(image->size()));
    std::printf("%s: %zu bytes\n", name, image->size());
  }
  return 0;
}
