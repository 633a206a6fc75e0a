// Times the core's reader and writer on a synthetic city network built in memory, without
// Python: the figures that the engine itself can reach, and a target for profilers.
//
//   core_bench [links] [runs] [directory]
//   core_bench --file PATH [runs]
//
// links defaults to 1000000, runs to 5; the file cases write into directory (default /tmp).
// With --file, the network file at PATH is read from memory and from the file instead (a real
// network, for profilers).
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "network.hpp"
#include "reader.hpp"
#include "writer.hpp"

namespace {

using korvante::Column;
using korvante::FieldDef;
using korvante::FieldType;
using korvante::Network;
using korvante::NumericColumn;
using korvante::StringColumn;

// Dies with the error's text: a benchmark has no use for a failed step.
template <typename R>
auto must(R&& result) {
  // Reaching past this test means ok() held, so value() below is only asked of a successful
  // result.
  if (!result.ok()) {
    std::fprintf(stderr, "failed: %s\n", result.error().display_text().c_str());
    std::exit(1);
  }
  return std::move(result).value();
}

// The Status counterpart of must, for steps such as writing a file that return no value.
void must_status(const korvante::Status& status) {
  if (!status.ok()) {
    std::fprintf(stderr, "failed: %s\n", status.error().display_text().c_str());
    std::exit(1);
  }
}

// A numeric field with no maximum size; of the fields here, only the string field "name" gives one
// (30).
FieldDef numeric(std::string name) {
  return {std::move(name), FieldType::numeric, std::nullopt};
}

// Rounds x to the nearest 1/scale: round_to(12.3456, 100) is round(1234.56) / 100 = 12.35.
double round_to(double x, double scale) {
  return std::round(x * scale) / scale;
}

// The same shape as examples/network_sources.py: a jittered grid of intersections, about 0.4
// nodes per link, two-decimal coordinates, three-decimal distances, whole-number capacities
// and speeds, a full float64 travel time, mostly empty names.
Network synthetic_city(std::size_t links, std::uint64_t seed) {
  // A fixed seed gives the same network for the same link count within one build, which the
  // byte-for-byte comparison in main's write_bytes case relies on.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> jitter(0.0, 25.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // The grid side gives about links / 2.5 nodes, 0.4 per link: for 1000000 links, sqrt(400000) is
  // about 632.46, truncated to 632, plus 1 gives 633, so 400689 nodes.
  const auto side = static_cast<std::size_t>(std::sqrt(links / 2.5)) + 1;
  const std::size_t node_count = side * side;

  korvante::ColumnValues<std::int32_t> node_ids(node_count);
  korvante::ColumnValues<double> x(node_count), y(node_count), zone(node_count);
  for (std::size_t i = 0; i < node_count; ++i) {
    node_ids[i] = static_cast<std::int32_t>(i + 1);
    // Node i sits at column i % side and row i / side, 180 apart, moved by normal jitter of
    // standard deviation 25, offset by 10000 in x and 20000 in y, and rounded to two decimals.
    x[i] = round_to(double(i % side) * 180.0 + jitter(rng) + 10000.0, 100);
    y[i] = round_to(double(i / side) * 180.0 + jitter(rng) + 20000.0, 100);
    // About 3% of nodes get zone 1.0, the rest 0.0.
    zone[i] = unit(rng) < 0.03 ? 1.0 : 0.0;
  }

  const char* const words[] = {"Oak", "Maple", "Harbour", "Station", "Mill", "Church", "King"};
  const char* const kinds[] = {"Street", "Avenue", "Road", "Boulevard", "Lane"};
  korvante::ColumnValues<std::int32_t> a, b;
  korvante::ColumnValues<double> distance, lanes, capacity, speed, time, type, toll, alpha, beta,
      grade;
  StringColumn names;
  for (auto* column :
       {&distance, &lanes, &capacity, &speed, &time, &type, &toll, &alpha, &beta, &grade}) {
    column->reserve(links);
  }
  a.reserve(links);
  b.reserve(links);
  static constexpr double kSpeeds[] = {110, 90, 70, 50, 40};
  // Each link joins a random node to the next index (its right neighbour) or to the node one row
  // on; the modulo wraps past the last node back to the start, so to is always a valid index.
  while (a.size() < links) {
    const std::size_t from = static_cast<std::size_t>(unit(rng) * double(node_count));
    const std::size_t to = (from + (unit(rng) < 0.5 ? 1 : side)) % node_count;
    a.push_back(node_ids[from]);
    b.push_back(node_ids[to]);
    // Straight-line distance divided by 1000 and rounded to three decimals: two nodes 180 apart
    // give 0.18.
    const double d = round_to(std::hypot(x[from] - x[to], y[from] - y[to]) / 1000.0, 1000);
    // unit is below 1, so t is a whole type from 1 to 5, and kSpeeds[t - 1] below stays within the
    // array.
    const int t = 1 + static_cast<int>(unit(rng) * 5);
    // 7 - t plus a random -1, 0 or 1, clamped to 1..6: type 1 gives 5, 6 or 7, clamped to 5, 6 or
    // 6; type 5 gives 1, 2 or 3.
    const double l = std::clamp(7.0 - t + std::floor(unit(rng) * 3) - 1, 1.0, 6.0);
    distance.push_back(d);
    type.push_back(t);
    lanes.push_back(l);
    // Per-lane capacity falls by 150 per type: type 1 gives 1750 per lane, type 5 gives 1150.
    capacity.push_back(l * std::round(1900.0 - 150.0 * t));
    speed.push_back(kSpeeds[t - 1]);
    // Left unrounded, so this column holds full float64 values, unlike the rounded ones around it.
    time.push_back(d / kSpeeds[t - 1] * 60.0);
    // About 2% of links get a toll between 0.5 and 6.0, rounded to two decimals.
    toll.push_back(unit(rng) < 0.02 ? round_to(0.5 + 5.5 * unit(rng), 100) : 0.0);
    alpha.push_back(0.15);
    beta.push_back(4.0);
    grade.push_back(round_to(jitter(rng) / 16.0, 10));
    // Both a and b have just grown by one, so the word and kind cycle with the link count: at
    // count 1, "Maple Avenue". Three links in four keep an empty name.
    if (unit(rng) < 0.25) {
      names.push_back(std::string(words[a.size() % 7]) + " " + kinds[b.size() % 5]);
    } else {
      names.push_back({});
    }
  }

  std::vector<FieldDef> node_fields{numeric("x"), numeric("y"), numeric("zone")};
  std::vector<Column> node_columns;
  for (auto* column : {&x, &y, &zone}) node_columns.emplace_back(NumericColumn{std::move(*column)});
  // The order of these fields must match link_columns: the seven numeric columns, then the name,
  // then the last three, which is the order the loops below push them in.
  std::vector<FieldDef> link_fields{numeric("distance"),  numeric("lanes"),
                                    numeric("capacity"),  numeric("free_speed"),
                                    numeric("free_time"), numeric("link_type"),
                                    numeric("toll"),      {"name", FieldType::string, 30},
                                    numeric("bpr_alpha"), numeric("bpr_beta"),
                                    numeric("grade")};
  std::vector<Column> link_columns;
  for (auto* column : {&distance, &lanes, &capacity, &speed, &time, &type, &toll}) {
    link_columns.emplace_back(NumericColumn{std::move(*column)});
  }
  link_columns.emplace_back(std::move(names));
  for (auto* column : {&alpha, &beta, &grade}) {
    link_columns.emplace_back(NumericColumn{std::move(*column)});
  }

  // build_table takes these as the names of the side's identifier columns, held outside the table
  // in node_ids, link_a and link_b.
  const std::string_view node_reserved[] = {"N"};
  const std::string_view link_reserved[] = {"A", "B"};
  Network network;
  // Zeros for the zone count, the highest identifier and both row counts, where assemble_network
  // derives them from the built tables.
  network.header =
      must(korvante::make_header("NET PGM=KORVANTE BENCH", "BENCH", 0, 0, 0, 0, false));
  network.node_ids = std::move(node_ids);
  network.node_table =
      must(korvante::build_table(must(korvante::build_table_schema(std::move(node_fields))),
                                 std::move(node_columns), node_count, node_reserved));
  network.link_a = std::move(a);
  network.link_b = std::move(b);
  network.link_table =
      must(korvante::build_table(must(korvante::build_table_schema(std::move(link_fields))),
                                 std::move(link_columns), links, link_reserved));
  // Every lookup cell gets a value that varies by index, so the tables are not left as they are.
  for (std::size_t i = 0; i < korvante::kLookupCells; ++i) {
    network.speed_table.cells[i] = 10.0 + double(i % 99) * 0.5;
    network.capacity_table.cells[i] = 400.0 + double(i);
  }
  return network;
}

std::size_t peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes.
  return static_cast<std::size_t>(usage.ru_maxrss) / 1024;
}

double cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Time spent in the kernel: chiefly the faulting-in of freshly allocated memory.
double system_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) * 1e-6;
}

// Takes its argument by value, so sorting leaves the caller's order alone; with an even count it
// picks the upper middle value: four values give index 2.
double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs op the given number of times and prints the medians of wall-clock and CPU time (on a
// shared machine the CPU time is the steadier figure) and the rate over bytes.
void time_case(const char* name, int runs, std::size_t bytes, const std::function<void()>& op) {
  std::vector<double> wall, cpu, system;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    const double system_start = system_seconds();
    // op runs between the start and end readings of all three clocks, so each figure covers
    // exactly one run.
    op();
    cpu.push_back(cpu_seconds() - cpu_start);
    system.push_back(system_seconds() - system_start);
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double wall_median = median_of(wall);
  const double cpu_median = median_of(cpu);
  // Rates are bytes over the median time, not a median of rates: a 200 MB image read in a median
  // 0.5 s prints 400 MB/s.
  std::printf("%-28s wall %8.2f ms %6.0f MB/s   cpu %8.2f ms %6.0f MB/s (kernel %.2f ms)\n", name,
              wall_median * 1e3, double(bytes) / wall_median / 1e6, cpu_median * 1e3,
              double(bytes) / cpu_median / 1e6, median_of(system) * 1e3);
}

}  // namespace

// Only the named case runs when KORVANTE_BENCH_ONLY is set (for profilers).
bool wanted(std::string_view name) {
  // Unset, every case runs; set to a case name such as "read_view", only that case runs.
  const char* only = std::getenv("KORVANTE_BENCH_ONLY");
  return !only || name == only;
}

// Times the reads of an existing network file, and its writing back.
int time_file(const std::string& path, int runs) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return 1;
  }
  std::vector<std::uint8_t> image;
  std::uint8_t buffer[1 << 16];
  // Reads in 64 KiB pieces until fread returns 0, which ends the loop at end of file and on a read
  // error alike.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    image.insert(image.end(), buffer, buffer + n);
  }
  std::fclose(file);
  auto source = korvante::ByteSource::from_view(image);
  // Read once before timing, so the counts can be printed and the write_bytes case has a network
  // to write.
  const Network network = must(korvante::read_network(source));
  std::printf("%s: %llu links, %llu nodes, image %.1f MB\n", path.c_str(),
              static_cast<unsigned long long>(network.link_table.row_count()),
              static_cast<unsigned long long>(network.node_table.row_count()),
              double(image.size()) / 1e6);
  if (wanted("read_view")) {
    time_case("read_network (view)", runs, image.size(), [&] {
      // A fresh source each run, since a source's position moves forward as it is read.
      auto view = korvante::ByteSource::from_view(image);
      must(korvante::read_network(view));
    });
  }
  if (wanted("read_file")) {
    time_case("read_network (file)", runs, image.size(), [&] {
      auto opened = must(korvante::ByteSource::open_file(path));
      must(korvante::read_network(opened));
    });
  }
  if (wanted("write_bytes")) {
    time_case("write_network_bytes", runs, image.size(),
              [&] { must(korvante::write_network_bytes(network)); });
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string_view(argv[1]) == "--file") {
    return time_file(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
  }
  const std::size_t links = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string directory = argc > 3 ? argv[3] : "/tmp";
  // The process id in the name keeps concurrent runs from writing to the same file.
  const std::string path =
      directory + "/korvante_core_bench_" + std::to_string(::getpid()) + ".net";

  const Network network = synthetic_city(links, 7);
  const std::vector<std::uint8_t> image = must(korvante::write_network_bytes(network));
  std::printf("%zu links, %zu nodes, image %.1f MB\n", network.link_table.row_count(),
              network.node_table.row_count(), double(image.size()) / 1e6);

  if (wanted("write_bytes")) {
    std::vector<std::uint8_t> again;
    time_case("write_network_bytes", runs, image.size(),
              [&] { again = must(korvante::write_network_bytes(network)); });
    // Exits with 2 when a rewrite differs from the first image: the writer must give the same
    // bytes every time.
    if (again != image) std::exit(2);
  }
  if (wanted("write_file")) {
    time_case("write_network_file", runs, image.size(),
              [&] { must_status(korvante::write_network_file(network, path)); });
  } else {
    // Written even when this case is not timed, because the read_file and read_header cases open
    // this path.
    must_status(korvante::write_network_file(network, path));
  }
  if (wanted("read_view")) {
    time_case("read_network (view)", runs, image.size(), [&] {
      auto source = korvante::ByteSource::from_view(image);
      // Exits with 2 if the read network does not have every link that was written.
      if (must(korvante::read_network(source)).link_table.row_count() != links) std::exit(2);
    });
  }
  if (wanted("read_file")) {
    time_case("read_network (file)", runs, image.size(), [&] {
      auto source = must(korvante::ByteSource::open_file(path));
      must(korvante::read_network(source));
    });
  }
  if (wanted("read_selected")) {
    const std::vector<std::string> node_names{"x"}, link_names{"capacity"};
    time_case("read_network_selected (view)", runs, image.size(), [&] {
      auto source = korvante::ByteSource::from_view(image);
      must(korvante::read_network_selected(source, &node_names, &link_names));
    });
  }
  if (wanted("read_header")) {
    time_case("read_header (file)", runs, image.size(), [&] {
      auto source = must(korvante::ByteSource::open_file(path));
      must(korvante::read_header(source));
    });
  }
  // The peak covers the whole process, including the synthetic network and every image built while
  // timing.
  std::printf("peak RSS %zu MB\n", peak_rss_mb());
  std::remove(path.c_str());
  return 0;
}
