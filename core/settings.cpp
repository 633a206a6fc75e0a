/*
 * Fills in the header settings from optional caller values and bundles them with the node and link
 * field lists into a NetworkSchema. validate_schema hands the header work to prepare_header and
 * passes the field lists through unchanged.
 */
#include "settings.hpp"

#include <cassert>

#include "header.hpp"
#include "text.hpp"

namespace korvante {

Result<HeaderSettings> prepare_header(std::optional<std::string_view> banner,
                                      std::optional<std::string_view> run_id, std::uint32_t zones,
                                      bool left_drive) {
  assert(!banner || is_valid_utf8(*banner));
  HeaderSettings settings;
  // Banner normalisation is the one step here that can fail; its error is returned and no settings
  // are built.
  KORV_ASSIGN_OR_RETURN(settings.banner, normalise_banner(banner.value_or(kDefaultBanner)));
  settings.run_id = normalise_run_id(run_id.value_or(kDefaultRunId));
  settings.zones = zones;
  settings.left_drive = left_drive;
  return settings;
}

Result<NetworkSchema> validate_schema(std::vector<FieldDef> node_fields,
                                      std::vector<FieldDef> link_fields,
                                      std::optional<std::string_view> banner,
                                      std::optional<std::string_view> run_id,
                                      std::optional<std::uint32_t> zones, bool left_drive) {
  // An absent zone count becomes 0.
  KORV_ASSIGN_OR_RETURN(HeaderSettings header,
                        prepare_header(banner, run_id, zones.value_or(0), left_drive));
  return NetworkSchema{std::move(node_fields), std::move(link_fields), std::move(header)};
}

}  // namespace korvante
