// Small builders for whole network files in tests, a sample file with its network, and
// temporary directories for the writer's files.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "byte_source.hpp"
#include "header.hpp"
#include "network.hpp"
#include "reader.hpp"
#include "table.hpp"
#include "test_support.hpp"

namespace korvante::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The text with every '|' turned into a NUL byte.
inline Bytes with_nuls(std::string_view text) {
  Bytes out = to_bytes(text);
  std::replace(out.begin(), out.end(), std::uint8_t{'|'}, std::uint8_t{0});
  return out;
}

// A text record's payload: the text and one NUL.
inline Bytes text_record(std::string_view text) {
  return concat(to_bytes(text), {0});
}

// A lookup table whose low and high byte planes are each one constant run of 891 bytes.
inline Bytes constant_table(std::string_view tag, std::uint8_t low, std::uint8_t high) {
  return concat(to_bytes(tag),
                {0, 0x0B, 0x00, 0x20, 0x80, 0xC0, 0x7B, 0x83, low, 0x7B, 0x83, high});
}

// The payloads of one file, framed only when the image is taken; tail follows them unframed.
struct FileRecords {
  std::vector<Bytes> payloads;
  Bytes tail;

  Bytes image() const {
    Bytes out;
    for (const Bytes& payload : payloads) {
      const std::uint32_t length = static_cast<std::uint32_t>(payload.size() + 4);
      for (int shift = 0; shift < 32; shift += 8) out.push_back(std::uint8_t(length >> shift));
      out.insert(out.end(), payload.begin(), payload.end());
    }
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
  // The offset just past record i.
  std::uint64_t end_of(std::size_t i) const {
    std::uint64_t end = 0;
    for (std::size_t j = 0; j <= i; ++j) end += 4 + payloads[j].size();
    return end;
  }
};

// Splits a well-framed image into its payloads.
inline std::vector<Bytes> split_records(const Bytes& image) {
  std::vector<Bytes> payloads;
  std::size_t pos = 0;
  while (pos + 4 <= image.size()) {
    const std::uint32_t length = image[pos] | (image[pos + 1] << 8) | (image[pos + 2] << 16) |
                                 (std::uint32_t{image[pos + 3]} << 24);
    payloads.emplace_back(image.begin() + pos + 4, image.begin() + pos + length);
    pos += length;
  }
  return payloads;
}

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "korvante-dir-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { std::filesystem::remove_all(path_); }

  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ / name; }
  // The names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      out.push_back(entry.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Reads the image through a source of the given kind.
inline Result<Network> read_image(SourceKind kind, const Bytes& image,
                                  const std::vector<std::string>* node_names = nullptr,
                                  const std::vector<std::string>* link_names = nullptr) {
  TestSource source(kind, image);
  return read_network_selected(source.get(), node_names, link_names);
}

inline StringColumn string_column(std::initializer_list<std::string_view> values) {
  StringColumn column;
  for (const std::string_view value : values) column.push_back(value);
  return column;
}

inline FieldDef numeric_field(std::string name) {
  return FieldDef{std::move(name), FieldType::numeric, std::nullopt};
}

inline FieldDef string_field(std::string name, std::uint16_t max_size) {
  return FieldDef{std::move(name), FieldType::string, max_size};
}

// A small file as the writer makes it: two nodes (one with every field left at its default)
// and one link. Record i of the list is record i of the file, NET to END.
inline FileRecords sample_file() {
  return {{
              text_record("NET test\n"),
              text_record("ID=run7"),
              text_record("PAR Zones=4 Nodes=7 Links=1 NodeRecs=2"),
              constant_table("SPD", 0x05, 0x00),  // every speed 0.5
              constant_table("CAP", 0x00, 0x01),  // every capacity 256
              with_nuls("NVR 3|N|x|label=8|"),
              with_nuls("LVR 3|A|B|len|"),
              // Node 1 with x = 12.5 and label "A1"; node 7 with both fields at their defaults.
              concat(with_nuls("NOD|"), {0x06, 0x01, 0x90, 0x7D, 0xC2, 0x41, 0x31, 0x01, 0x07}),
              // Link 1 -> 7 with len = 3.
              concat(with_nuls("LNK|"), {0x03, 0x01, 0x07, 0x03}),
              with_nuls("END|"),
          },
          {}};
}

// What sample_file() holds.
inline Network sample_network() {
  Network network;
  network.header = make_header("NET test", "run7", 4, 7, 1, 2, false).value();
  network.node_ids = {1, 7};
  std::vector<Column> node_columns;
  node_columns.emplace_back(NumericColumn{{12.5, 0.0}});
  node_columns.emplace_back(string_column({"A1", ""}));
  network.node_table = Table::from_decoded(
      TableSchema({numeric_field("x"), string_field("label", 8)}), std::move(node_columns), 2);
  network.link_a = {1};
  network.link_b = {7};
  std::vector<Column> link_columns;
  link_columns.emplace_back(NumericColumn{{3.0}});
  network.link_table =
      Table::from_decoded(TableSchema({numeric_field("len")}), std::move(link_columns), 1);
  network.speed_table.cells.fill(0.5);
  network.capacity_table.cells.fill(256.0);
  return network;
}

}  // namespace korvante::testing
