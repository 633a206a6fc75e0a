// Writing a network as a file image, to a file or into memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "byte_blocks.hpp"
#include "network.hpp"
#include "record.hpp"
#include "result.hpp"
#include "task_runner.hpp"

namespace korvante {

// Emits every record in order through one 8192-byte output buffer into the sink. With
// parallelism, the NOD and LNK records are encoded a slice of rows per task (encode_data_record):
// the same bytes, the same errors.
Status write_network(const Network& network, ByteSink& sink, const Parallelism& parallelism = {});
// Writes the image to the path; the old file is replaced only by a complete new image.
Status write_network_file(const Network& network, const std::string& path,
                          const Parallelism& parallelism = {});
// The image in memory as blocks, for a caller that moves it elsewhere block by block.
Result<ByteBlocks> write_network_blocks(const Network& network,
                                        const Parallelism& parallelism = {});
// The image in memory in one piece.
Result<std::vector<std::uint8_t>> write_network_bytes(const Network& network);

}  // namespace korvante
