/*
 * Prepares a page for the bridge script: one path puts the script into the HTML, the other makes
 * the page's policy allow a source. The HTML is searched as text, not parsed. The policy is split
 * into directives, changed and written out again, which evens out its spacing and lower-cases
 * directive names. No state is kept, but the script that is looked up still points into the
 * caller's table.
 */
#include "shell/web_page.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/text.h"

namespace corvalune::shell::web {
namespace {

using base::ascii_lower;

// Sources keep their order and letter case, because the base64 of a hash and the value of a nonce
// are case-sensitive.
struct Directive {
  std::string name;  // lower case
  std::vector<std::string> sources;
};

// Empty parts between semicolons are dropped. Repeated directives stay in order, so a search finds
// the first, which is the one browsers apply.
std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    const auto semi = policy.find(';');
    std::string_view part = base::trim(policy.substr(0, semi));
    if (!part.empty()) {
      Directive directive;
      bool first = true;
      while (!part.empty()) {
        auto space = part.find_first_of(" \t\r\n");
        std::string_view token = part.substr(0, space);
        if (first) {
          directive.name = ascii_lower(token);
          first = false;
        } else if (!token.empty()) {
          directive.sources.emplace_back(token);
        }
        if (space == std::string_view::npos) break;
        part = base::trim(part.substr(space));
      }
      directives.push_back(std::move(directive));
    }
    if (semi == std::string_view::npos) break;
    policy.remove_prefix(semi + 1);
  }
  return directives;
}

std::string format_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) out += " " + source;
  }
  return out;
}

// Browsers ignore 'unsafe-inline' once a hash, a nonce or 'strict-dynamic' stands beside it, so
// one of these anywhere in the list settles the answer.
bool allows_any_inline(const std::vector<std::string>& sources) {
  bool unsafe_inline = false;
  for (const auto& source : sources) {
    const std::string s = ascii_lower(source);
    if (s == "'unsafe-inline'") unsafe_inline = true;
    if (s.starts_with("'sha") || s.starts_with("'nonce-") || s == "'strict-dynamic'") return false;
  }
  return unsafe_inline;
}

}  // namespace

ShellScript bridge_script(std::span<const ShellScript> scripts) {
  for (const auto& script : scripts) {
    if (script.name == kBridgeScriptName) return script;
  }
  return {};
}

std::string inject_script(std::string_view html, std::string_view script) {
  const std::string tag = "<script>" + std::string(script) + "</script>";
  // Lower-casing ASCII keeps every byte in its place, so a position found here is valid in `html`
  // too.
  const std::string lowered = ascii_lower(html);
  // "<head" followed by ">" or white space (so "<header" does not count).
  std::size_t at = 0;
  while ((at = lowered.find("<head", at)) != std::string::npos) {
    const std::size_t after = at + 5;
    if (after < lowered.size() &&
        (lowered[after] == '>' || std::isspace(static_cast<unsigned char>(lowered[after])))) {
      const std::size_t close = lowered.find('>', after);
      // A head tag that is never closed is treated like a missing one: the script goes to the
      // front.
      if (close == std::string::npos) break;
      std::string out(html);
      out.insert(close + 1, tag);
      return out;
    }
    at = after;
  }
  return tag + std::string(html);
}

std::string add_csp_source(std::string_view policy, std::string_view directive, std::string_view source) {
  auto directives = parse_policy(policy);
  const std::string name = ascii_lower(directive);
  auto found =
      std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
  if (found == directives.end()) {
    auto fallback = std::find_if(directives.begin(), directives.end(),
                                 [](const Directive& d) { return d.name == "default-src"; });
    if (fallback == directives.end()) return std::string(policy);
    // Starting from the fallback's sources keeps what it allowed. With "default-src 'none'",
    // adding `x` to connect-src copies 'none', then drops it below, giving "default-src 'none';
    // connect-src x".
    directives.push_back(Directive{name, fallback->sources});
    // The push may have moved the vector's storage, so `found` is taken afresh and `fallback` must
    // not be used any more.
    found = directives.end() - 1;
  }
  auto& sources = found->sources;
  if (std::find(sources.begin(), sources.end(), source) != sources.end()) return format_policy(directives);
  const bool is_hash = ascii_lower(source).starts_with("'sha");
  if (is_hash && name == "script-src" && allows_any_inline(sources)) return format_policy(directives);
  // 'none' with another source is not valid: the new source replaces it.
  std::erase_if(sources, [](const std::string& s) { return ascii_lower(s) == "'none'"; });
  sources.emplace_back(source);
  return format_policy(directives);
}

}  // namespace corvalune::shell::web
