// Reading a whole network, its header part only, or selected fields.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "byte_source.hpp"
#include "data_record.hpp"
#include "network.hpp"
#include "result.hpp"
#include "task_runner.hpp"

namespace korvante {

// A NOD or LNK payload larger than this, in a file that holds it, is read through a window of
// this size and decoded as it arrives rather than held whole. A quarter of a MiB stays in the
// processor's second-level cache while its rows are decoded, and is small enough that taking
// it for each read does not move the C library's thresholds for returning memory (a 1 MiB window
// did, so that the columns of a small network were faulted in afresh on every read).
inline constexpr std::size_t kDataWindowSize = std::size_t{256} << 10;

// A NOD or LNK payload read with parallelism is decoded a part of this size at a time (and read
// so from a file when it is larger): each part holds rows enough for several slices on every
// thread, and the next part is read while the current one decodes.
inline constexpr std::size_t kParallelWindowSize = std::size_t{4} << 20;

// How read_network_selected goes about the data records.
struct ReadPlan {
  Parallelism parallelism;  // none: one thread, row after row
  std::size_t parallel_window = kParallelWindowSize;  // at least 2 * DataRecordDecoder::kMaxRowSpan
  // A table left out: its record's framing is checked (RecordFrameChecker), its values are not
  // decoded, and the network holds no identifiers, fields or rows for it.
  bool skip_nodes = false;
  bool skip_links = false;
};

// Records NET to LVR.
Result<HeaderRead> read_header(ByteSource& source);
// Records NET to END, every field decoded; nothing after END is read.
Result<Network> read_network(ByteSource& source);
// As read_network, keeping only the named fields of a table when its list is given.
Result<Network> read_network_selected(ByteSource& source,
                                      const std::vector<std::string>* node_names,
                                      const std::vector<std::string>* link_names,
                                      const ReadPlan& plan = {});

Result<FieldSelection> select_fields(const TableSchema& schema,
                                     std::span<const std::string> names);

}  // namespace korvante
