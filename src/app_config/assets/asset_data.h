#pragma once
// The packed data behind the built-in asset table. The build generates the definitions (tools/asset_pack
// writes them from frontend/ and src/shell/bootstrap/); entries come sorted by path, scripts by name.

#include <span>

#include "app_config/assets/asset_table.h"

namespace corvalune::app_config::packed {

std::span<const AssetEntry> entries();
std::span<const ShellScript> shell_scripts();

}  // namespace corvalune::app_config::packed
