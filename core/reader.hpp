// Reading a whole network, its header part only, or selected fields.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "byte_source.hpp"
#include "data_record.hpp"
#include "network.hpp"
#include "result.hpp"

namespace korvante {

// Records NET to LVR.
Result<HeaderRead> read_header(ByteSource& source);
// Records NET to END, every field decoded; nothing after END is read.
Result<Network> read_network(ByteSource& source);
// As read_network, keeping only the named fields of a table when its list is given.
Result<Network> read_network_selected(ByteSource& source,
                                      const std::vector<std::string>* node_names,
                                      const std::vector<std::string>* link_names);

Result<FieldSelection> select_fields(const TableSchema& schema,
                                     std::span<const std::string> names);

}  // namespace korvante
