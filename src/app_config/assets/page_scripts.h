#pragma once
// What both the asset packer (at build time) and the asset server (at run time) must agree on about a
// page's markup: which texts count as inline scripts, how their content-security-policy hash source is
// written, and the placeholder word the server swaps for a fresh style nonce.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::app_config {

// Written as the value of each page's style element nonce attribute; replaced on every response.
inline constexpr std::string_view kStyleNoncePlaceholder = "__CORVALUNE_STYLE_NONCE__";

// The text of every inline script of `html` (a <script> element without a src attribute), in document
// order, exactly as it stands between the opening and the closing tag. Comments and the contents of
// <style>, <title> and <textarea> are skipped, as a browser would. An unclosed script or comment fails.
Result<std::vector<std::string_view>> inline_scripts(std::string_view html);

// "'sha256-<Base64 of the SHA-256 digest of text>'", the CSP source that allows exactly that script.
std::string csp_hash_source(std::string_view text);

}  // namespace corvalune::app_config
