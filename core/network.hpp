// One whole network in memory, and the result of the header-only read.
#pragma once

#include <cstdint>
#include <vector>

#include "field.hpp"
#include "header.hpp"
#include "spdcap.hpp"
#include "table.hpp"

namespace korvante {

struct Network {
  NetworkHeader header;
  ColumnValues<std::int32_t> node_ids;  // structural column "N"
  Table node_table;
  ColumnValues<std::int32_t> link_a;  // structural column "A"
  ColumnValues<std::int32_t> link_b;  // structural column "B"
  Table link_table;
  LookupTable speed_table;
  LookupTable capacity_table;

  bool operator==(const Network&) const = default;
};

struct HeaderRead {
  NetworkHeader header;
  LookupTable speed_table;
  LookupTable capacity_table;
  TableSchema node_schema;
  TableSchema link_schema;
};

}  // namespace korvante
