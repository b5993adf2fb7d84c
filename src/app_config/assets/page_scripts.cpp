/*
 * Scans a page's markup from left to right to collect the text of its inline scripts, and turns
 * such a text into its CSP hash source. inline_scripts jumps from "<" to "<", uses tag_at to
 * recognise elements, read_opening_tag to get past the attributes and find_closing to find where
 * the content ends. The returned views point into the caller's html, which must outlive them.
 */
#include "app_config/assets/page_scripts.h"

#include <cstddef>

#include "base/base64.h"
#include "base/sha256.h"

namespace corvalune::app_config {
namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  // The subtraction is unsigned, so `at` must not exceed text.size(); tag_at keeps to this by
  // testing the name only once the prefix has matched.
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    // Only the text is folded, so `word` must be given in lower case.
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// True when a tag named `name` (lower case) opens or closes at `at` ("<name" or "</name" followed by
// white space, "/" or ">"), so that "<scripts>" or "<titles>" do not count.
bool tag_at(std::string_view html, std::size_t at, std::string_view prefix, std::string_view name) {
  if (!starts_with_nocase(html, at, prefix) || !starts_with_nocase(html, at + prefix.size(), name))
    return false;
  std::size_t after = at + prefix.size() + name.size();
  return after < html.size() && (is_space(html[after]) || html[after] == '/' || html[after] == '>');
}

struct OpeningTag {
  std::size_t end = 0;  // just past the closing ">"
  bool has_src = false;
};

// Reads the attributes of an opening tag whose name ends at `at`, honouring quoted values (a ">" inside
// quotes does not end the tag).
Result<OpeningTag> read_opening_tag(std::string_view html, std::size_t at) {
  OpeningTag tag;
  std::size_t i = at;
  while (i < html.size()) {
    char c = html[i];
    if (c == '>') {
      tag.end = i + 1;
      return tag;
    }
    if (is_space(c) || c == '/') {
      ++i;
      continue;
    }
    std::size_t name_start = i;
    while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
    std::string_view name = html.substr(name_start, i - name_start);
    // The length test keeps "srcset" from counting as src.
    if (name.size() == 3 && starts_with_nocase(name, 0, "src")) tag.has_src = true;
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        std::size_t close = html.find(html[i], i + 1);
        // A quote that never closes leaves the loop for the failure below.
        if (close == std::string_view::npos) break;
        i = close + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return fail(uncoded, "unclosed opening tag");
}

// The position of the closing tag "</name" at or after `from`, or npos.
std::size_t find_closing(std::string_view html, std::size_t from, std::string_view name) {
  for (std::size_t at = html.find('<', from); at != std::string_view::npos; at = html.find('<', at + 1)) {
    if (tag_at(html, at, "</", name)) return at;
  }
  return std::string_view::npos;
}

}  // namespace

Result<std::vector<std::string_view>> inline_scripts(std::string_view html) {
  constexpr std::string_view kRawTextElements[] = {"style", "title", "textarea"};
  std::vector<std::string_view> scripts;
  std::size_t at = html.find('<');
  while (at != std::string_view::npos) {
    if (html.substr(at).starts_with("<!--")) {
      std::size_t close = html.find("-->", at + 4);
      if (close == std::string_view::npos) return fail(uncoded, "unclosed comment");
      at = html.find('<', close + 3);
      continue;
    }
    // Default for a "<" that starts none of the handled elements: go on with the next character.
    std::size_t next = at + 1;
    if (tag_at(html, at, "<", "script")) {
      // "<script" is 7 characters long, so reading starts just after the name.
      OpeningTag tag = TRY(read_opening_tag(html, at + 7));
      std::size_t close = find_closing(html, tag.end, "script");
      if (close == std::string_view::npos) return fail(uncoded, "unclosed <script> element");
      // For "<script>a()</script>" tag.end is 8 and close is 11, giving the 3 characters "a()". An
      // element with src adds nothing, yet its content is still skipped.
      if (!tag.has_src) scripts.push_back(html.substr(tag.end, close - tag.end));
      // Resuming inside the closing tag's name moves past its "<", so that tag is not examined
      // again.
      next = close + 2;
    } else {
      for (std::string_view name : kRawTextElements) {
        if (!tag_at(html, at, "<", name)) continue;
        OpeningTag tag = TRY(read_opening_tag(html, at + 1 + name.size()));
        std::size_t close = find_closing(html, tag.end, name);
        if (close == std::string_view::npos)
          return fail(uncoded, std::string("unclosed <") + std::string(name) + "> element");
        next = close + 2;
        break;
      }
    }
    at = html.find('<', next);
  }
  return scripts;
}

std::string csp_hash_source(std::string_view text) {
  base::Sha256 hash;
  hash.update(text);
  const base::Sha256Digest digest = hash.finish();
  // The raw digest bytes are encoded, not their hex form: 32 bytes become 44 Base64 characters.
  const std::string_view bytes(reinterpret_cast<const char*>(digest.data()), digest.size());
  return "'sha256-" + base::base64_encode(bytes) + "'";
}

}  // namespace corvalune::app_config
