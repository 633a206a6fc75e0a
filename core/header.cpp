/*
 * Reads and writes the three text records that open a network: the banner, the run identifier and
 * the PAR counts. Each parser runs text_payload over its payload, then normalises the banner or
 * run id, or reads the counts. The PAR parse takes the banner and run id already read and hands
 * all of it to make_header, which rejects a banner not starting with "NET", so the NET and ID
 * records are parsed first. format_header_records writes the three payloads back, each ending in a
 * NUL.
 */
#include "header.hpp"

#include <optional>

#include "record.hpp"
#include "text.hpp"

namespace korvante {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

std::vector<std::uint8_t> text_bytes(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // Every payload this file writes ends in a NUL byte.
  bytes.push_back(0);
  return bytes;
}

}  // namespace

Result<std::string> normalise_banner(std::string_view banner) {
  // Trailing white space goes first, then trailing NULs; white space they uncover stays.
  banner = trim_trailing_nuls(trim_trailing_white_space(banner));
  if (!starts_with(banner, "NET")) return NetworkError::invalid_banner();
  return std::string(banner);
}

std::string normalise_run_id(std::string_view run_id) {
  run_id = trim_trailing_nuls(run_id);
  // Only one prefix is removed: "ID=ID=7" becomes "ID=7". The result may be empty.
  if (starts_with(run_id, "ID=")) run_id.remove_prefix(3);
  return std::string(run_id);
}

Result<NetworkHeader> make_header(std::string_view banner, std::string_view run_id,
                                  std::uint32_t zones, std::uint32_t nodes, std::uint32_t links,
                                  std::uint32_t node_recs, bool left_drive) {
  NetworkHeader header;
  KORV_ASSIGN_OR_RETURN(header.banner, normalise_banner(banner));
  header.run_id = normalise_run_id(run_id);
  header.zones = zones;
  header.nodes = nodes;
  header.links = links;
  header.node_recs = node_recs;
  header.left_drive = left_drive;
  return header;
}

Result<std::string> parse_banner_record(std::span<const std::uint8_t> payload) {
  KORV_ASSIGN_OR_RETURN(const std::string_view text, text_payload(payload, "NET"));
  return normalise_banner(text);
}

Result<std::string> parse_id_record(std::span<const std::uint8_t> payload) {
  KORV_ASSIGN_OR_RETURN(const std::string_view text, text_payload(payload, "ID"));
  return normalise_run_id(text);
}

Result<NetworkHeader> parse_par_record(std::span<const std::uint8_t> payload,
                                       std::string_view banner, std::string_view run_id) {
  KORV_ASSIGN_OR_RETURN(const std::string_view text, text_payload(payload, "PAR"));
  // The prefix includes the space, so a text of just "PAR" or one beginning "PARZones" fails.
  if (!starts_with(text, "PAR ")) return NetworkError::invalid_par("missing PAR prefix");

  struct Key {
    std::string_view name;
    std::optional<std::uint64_t> value;  // at most 4294967295
  };
  Key counts[] = {{"Zones", {}}, {"Nodes", {}}, {"Links", {}}, {"NodeRecs", {}}};
  bool left_drive = false;
  for (const std::string_view token : split_white_space(text.substr(4))) {
    const std::size_t eq = token.find('=');
    // A token without '=' is skipped, as is any key not named below.
    if (eq == std::string_view::npos) continue;
    const std::string_view key = token.substr(0, eq);
    const std::string_view value = token.substr(eq + 1);
    if (key == "LeftDrive") {
      // Only the exact value "1" sets it, and a later LeftDrive token overrides an earlier one.
      left_drive = value == "1";
      continue;
    }
    for (Key& count : counts) {
      if (key != count.name) continue;
      // A repeated key is parsed again each time: the last valid value wins, and any invalid one
      // fails the record.
      count.value = parse_unsigned(value, 0xFFFFFFFFu);
      if (!count.value) {
        return NetworkError::invalid_par("invalid " + std::string(key) +
                                         " value: " + std::string(value));
      }
    }
  }
  for (const Key& count : counts) {
    // Keys are checked in the order Zones, Nodes, Links, NodeRecs, and the first missing one is
    // named.
    if (!count.value) return NetworkError::invalid_par("missing " + std::string(count.name));
  }
  // Parsed values are bounded by 0xFFFFFFFF, so narrowing to 32 bits keeps them whole.
  const auto count = [&](int i) { return static_cast<std::uint32_t>(*counts[i].value); };
  return make_header(banner, run_id, count(0), count(1), count(2), count(3), left_drive);
}

HeaderPayloads format_header_records(const NetworkHeader& header, std::uint32_t nodes,
                                     std::uint32_t links, std::uint32_t node_recs) {
  // The node, link and node-record counts come from the arguments rather than the header; only the
  // zone count, banner, run id and drive flag are taken from it.
  std::string net = header.banner;
  net += '\n';
  std::string par = "PAR Zones=" + std::to_string(header.zones) +
                    " Nodes=" + std::to_string(nodes) + " Links=" + std::to_string(links) +
                    " NodeRecs=" + std::to_string(node_recs);
  // Written only when set; parse_par_record reads a missing LeftDrive as false. With zones 3,
  // nodes 10, links 12 and node_recs 10 and the flag set, the text is "PAR Zones=3 Nodes=10
  // Links=12 NodeRecs=10 LeftDrive=1".
  if (header.left_drive) par += " LeftDrive=1";
  // The "ID=" added here is the prefix normalise_run_id strips when the record is read back.
  return {text_bytes(net), text_bytes("ID=" + header.run_id), text_bytes(par)};
}

}  // namespace korvante
