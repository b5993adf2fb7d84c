#include "app_config/assets/serve.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app_config/assets/page_scripts.h"
#include "base/random.h"
#include "base/text.h"

namespace corvalune::app_config {
namespace {

constexpr std::string_view kNotFound = "asset not found";

shell::AssetResponse plain_error(int status, std::string_view text) {
  return {.status = status,
          .content_type = "text/plain; charset=utf-8",
          .body = std::string(text),
          .content_security_policy = {}};
}

bool is_refused(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return true;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// A fresh nonce from the system's cryptographic random source: a 64-bit number in decimal.
std::optional<std::string> fresh_nonce() {
  std::uint64_t value = 0;
  if (!base::fill_random(&value, sizeof value)) return std::nullopt;
  return fmt::format("{}", value);
}

std::string_view directive_name(std::string_view directive) {
  return directive.substr(0, directive.find(' '));
}

struct PolicyAddition {
  std::string_view directive;
  std::span<const std::string> sources;
};

// `policy` with each addition's sources appended to its directive (a directive the policy lacks is added
// at the end). Directives keep their order and are joined with "; ".
std::string extend_policy(std::string_view policy, std::initializer_list<PolicyAddition> additions) {
  std::vector<std::string> directives;
  for (std::size_t start = 0; start <= policy.size();) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    if (auto directive = base::trim_blanks(policy.substr(start, end - start)); !directive.empty()) {
      directives.emplace_back(directive);
    }
    start = end + 1;
  }
  for (const PolicyAddition& addition : additions) {
    if (addition.sources.empty()) continue;
    auto found = std::ranges::find_if(directives, [&](const std::string& directive) {
      return directive_name(directive) == addition.directive;
    });
    std::string& target = found != directives.end() ? *found : directives.emplace_back(addition.directive);
    for (const std::string& source : addition.sources) {
      target += ' ';
      target += source;
    }
  }
  std::string joined;
  for (const std::string& directive : directives) {
    if (!joined.empty()) joined += "; ";
    joined += directive;
  }
  return joined;
}

std::optional<std::string_view> type_by_extension(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".txt", "text/plain; charset=utf-8"},
      {".json", "application/json"},
  };
  for (const Type& type : kTypes) {
    if (path.ends_with(type.extension)) return type.content_type;
  }
  return std::nullopt;
}

// For an unknown extension: the usual binary signatures, else plain text when the bytes are UTF-8 without
// NUL, else raw data. Markup is never sniffed as HTML: a page gets its nonces and policy only when named
// .html, so anything else must not be rendered as one.
std::string_view sniff_type(std::string_view body) {
  struct Signature {
    std::string_view magic;
    std::string_view content_type;
  };
  constexpr Signature kSignatures[] = {
      {"\x89PNG\r\n\x1A\n", "image/png"}, {"GIF87a", "image/gif"}, {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF", "image/jpeg"},     {"wOF2", "font/woff2"},  {"wOFF", "font/woff"},
      {"%PDF-", "application/pdf"},
  };
  for (const Signature& signature : kSignatures) {
    if (body.starts_with(signature.magic)) return signature.content_type;
  }
  if (body.size() >= 12 && body.starts_with("RIFF") && body.substr(8, 4) == "WEBP") return "image/webp";
  if (body.find('\0') == std::string_view::npos && base::is_valid_utf8(body))
    return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

shell::AssetResponse respond_page(std::string_view key, std::string bytes, std::string_view policy,
                                  const AssetTable& table) {
  std::string text = base::to_valid_utf8(bytes);
  std::string body;
  body.reserve(text.size());
  std::vector<std::string> nonce_sources;
  std::size_t copied = 0;
  for (std::size_t at = text.find(kStyleNoncePlaceholder); at != std::string::npos;
       at = text.find(kStyleNoncePlaceholder, copied)) {
    std::optional<std::string> nonce = fresh_nonce();
    if (!nonce) return plain_error(500, "random source unavailable");
    body.append(text, copied, at - copied);
    body += *nonce;
    nonce_sources.push_back(fmt::format("'nonce-{}'", *nonce));
    copied = at + kStyleNoncePlaceholder.size();
  }
  body.append(text, copied);
  std::vector<std::string> script_sources = table.hashes(key);
  return {.status = 200,
          .content_type = "text/html; charset=utf-8",
          .body = std::move(body),
          .content_security_policy =
              extend_policy(policy, {{"script-src", script_sources}, {"style-src", nonce_sources}})};
}

shell::AssetResponse respond(std::string_view key, std::string bytes, std::string_view policy,
                             const AssetTable& table) {
  if (key.ends_with(".html")) return respond_page(key, std::move(bytes), policy, table);
  std::optional<std::string_view> by_extension = type_by_extension(key);
  std::string_view content_type = by_extension ? *by_extension : sniff_type(bytes);
  return {.status = 200,
          .content_type = std::string(content_type),
          .body = std::move(bytes),
          .content_security_policy = {}};
}

}  // namespace

shell::AssetResponse serve_asset(std::string_view url_path, std::string_view policy,
                                 const AssetTable& table) {
  // The query string and the fragment are not part of the path (a panel page opened with a query is
  // served as the plain page; its script reads the query itself).
  std::string_view path = url_path.substr(0, url_path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = base::percent_decode(path);
  if (is_refused(decoded)) return plain_error(404, kNotFound);

  std::string name = decoded.empty() ? "index.html" : decoded.substr(decoded.starts_with('/') ? 1 : 0);
  // Fallbacks in order: the path itself, as a page, as a folder's page, then the main page. A corrupt
  // entry counts as missing, so its request falls through too.
  const std::string candidates[] = {name, name + ".html", name + "/index.html", "index.html"};
  for (const std::string& candidate : candidates) {
    std::string key = "/" + candidate;
    if (std::optional<std::string> bytes = table.get(key))
      return respond(key, std::move(*bytes), policy, table);
  }
  return plain_error(404, kNotFound);
}

}  // namespace corvalune::app_config
