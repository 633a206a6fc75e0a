// The three text records that open a file: NET (banner), ID (run id) and PAR (counts).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace korvante {

struct NetworkHeader {
  std::string banner;  // normalised; always begins with "NET"
  std::string run_id;  // without the "ID=" prefix; may be empty
  std::uint32_t zones = 0;
  std::uint32_t nodes = 0;
  std::uint32_t links = 0;
  std::uint32_t node_recs = 0;
  bool left_drive = false;

  bool operator==(const NetworkHeader&) const = default;
};

// Trailing white space, then trailing NULs, removed; fails with invalid_banner unless what
// remains begins with "NET".
Result<std::string> normalise_banner(std::string_view banner);
// Trailing NULs removed, then one leading "ID=" dropped. Never fails.
std::string normalise_run_id(std::string_view run_id);

// The one constructor of headers: normalises the banner and the run id.
Result<NetworkHeader> make_header(std::string_view banner, std::string_view run_id,
                                  std::uint32_t zones, std::uint32_t nodes, std::uint32_t links,
                                  std::uint32_t node_recs, bool left_drive);

Result<std::string> parse_banner_record(std::span<const std::uint8_t> payload);
Result<std::string> parse_id_record(std::span<const std::uint8_t> payload);
Result<NetworkHeader> parse_par_record(std::span<const std::uint8_t> payload,
                                       std::string_view banner, std::string_view run_id);

struct HeaderPayloads {
  std::vector<std::uint8_t> net;
  std::vector<std::uint8_t> id;
  std::vector<std::uint8_t> par;
};

// The NET, ID and PAR payloads, each ending in one NUL; the three counts come from the writer.
HeaderPayloads format_header_records(const NetworkHeader& header, std::uint32_t nodes,
                                     std::uint32_t links, std::uint32_t node_recs);

}  // namespace korvante
