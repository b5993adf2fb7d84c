#pragma once
// What the web shell does to a page on its way to the browser: the bridge start-up script goes in
// as the first child of <head>, and the page's Content-Security-Policy learns the script's hash and
// the bridge's WebSocket origin.

#include <span>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace corvalune::shell::web {

// The start-up script's name among the shell's start-up scripts of the asset table
// (src/shell/bootstrap/web-bridge.js).
inline constexpr std::string_view kBridgeScriptName = "web-bridge.js";

// The start-up script among `scripts` exactly as it is injected, with the CSP hash source that allows
// it; text and hash empty when it is missing.
ShellScript bridge_script(std::span<const ShellScript> scripts);

// `html` with `<script>` + `script` + `</script>` placed right after the opening <head> tag (or at the
// very start of the document when it has no head).
std::string inject_script(std::string_view html, std::string_view script);

// `policy` with `source` added to `directive`. A policy without that directive gets one copied from
// default-src; a policy with neither already allows the source and is returned unchanged. Sources are
// not added twice, and a hash is not added to a script-src that allows any inline script (a hash would
// switch that allowance off).
std::string add_csp_source(std::string_view policy, std::string_view directive, std::string_view source);

}  // namespace corvalune::shell::web
