#pragma once
// Serving the asset table to the shell's web views: the lookup with its fallbacks, and for pages the
// fresh style nonces and the page's content security policy.

#include <string_view>

#include "app_config/assets/asset_table.h"
#include "shell/shell.h"

namespace corvalune::app_config {

// Answers a request for `url_path` under the application's origin. `policy` is the configured content
// security policy (see `content_security_policy` in app_config/context.h); a page's response extends it
// with one 'nonce-…' source in style-src per style nonce it carries and the table's hashes for the page
// in script-src. Any path the table lacks serves "index.html"; 404 only when even that is missing. Paths
// whose decoded form holds a ".." segment or a NUL byte are refused with 404 before any lookup, although
// only table entries could ever be reached.
shell::AssetResponse serve_asset(std::string_view url_path, std::string_view policy,
                                 const AssetTable& table = AssetTable::builtin());

}  // namespace corvalune::app_config
