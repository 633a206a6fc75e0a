// Header settings with their defaults, and the check of a planned layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "field.hpp"
#include "result.hpp"

namespace korvante {

inline constexpr std::string_view kDefaultBanner = "NET PGM=KORVANTE VER=0.2.1";
inline constexpr std::string_view kDefaultRunId = "KORVANTE";

struct HeaderSettings {
  std::string banner;
  std::string run_id;
  std::uint32_t zones = 0;
  bool left_drive = false;

  bool operator==(const HeaderSettings&) const = default;
};

// Defaults for absent texts, then the banner and run id normalisation of the header records.
// A given banner must be valid UTF-8 (every str from Python is): its trimming walks code points.
Result<HeaderSettings> prepare_header(std::optional<std::string_view> banner,
                                      std::optional<std::string_view> run_id, std::uint32_t zones,
                                      bool left_drive);

struct NetworkSchema {
  std::vector<FieldDef> node_fields;  // as validated: unresolved sizes and duplicates stay
  std::vector<FieldDef> link_fields;
  HeaderSettings header;
};

// The fields were validated one by one by make_field_def; this adds the header settings.
Result<NetworkSchema> validate_schema(std::vector<FieldDef> node_fields,
                                      std::vector<FieldDef> link_fields,
                                      std::optional<std::string_view> banner,
                                      std::optional<std::string_view> run_id,
                                      std::optional<std::uint32_t> zones, bool left_drive);

}  // namespace korvante
