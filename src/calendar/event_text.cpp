/*
 * Turns text from calendar events into short plain text for display. Descriptions pass through a
 * chain that strips tags, decodes character references, tidies lines and drops control characters
 * before the length limit applies. Titles and participants take a shorter way, with white space
 * collapsed instead of lines kept. Text that ends up empty becomes no value, except a title, which
 * gets a fixed one.
 */
#include "calendar/event_text.h"

#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "calendar/links.h"

namespace corvalune::calendar {
namespace {

constexpr std::size_t kDescriptionLimit = 4000;
constexpr std::size_t kParticipantTextLimit = 180;
constexpr std::size_t kTitleLimit = 120;

// Removes tags in one pass and puts line breaks, bullets or spaces where block, list and table
// tags stood. "<p>a</p>b" gives a line break, "a", a line break and "b"; surplus breaks are left
// for tidy_lines.
std::string strip_tags(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('<', at);
    if (open == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, open - at));
    const std::size_t close = text.find('>', open + 1);
    // A '<' with no '>' after it is not a tag, so the rest is kept as written: "a < b" survives
    // whole.
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    std::string_view content = base::trim(text.substr(open + 1, close - open - 1));
    const bool closing = content.starts_with('/');
    while (!content.empty() && content.front() == '/') content.remove_prefix(1);
    std::string name;
    // The name ends at the first character that is no letter or digit, so "br/" and "p class=x"
    // read as "br" and "p".
    for (char c : content) {
      if (!base::is_ascii_alnum(c)) break;
      name += base::ascii_lower(c);
    }
    at = close + 1;
    if (name == "p" || name == "div" || name == "br" || name == "tr" || name == "ul" || name == "ol" ||
        name == "h1" || name == "h2" || name == "h3" || name == "h4") {
      out += '\n';
    } else if (name == "li") {
      // Only an item's start is a bullet: a closing tag that wrote one would leave bare bullet lines.
      if (!closing) out += "\n\u2022 ";
    } else if (name == "td" || name == "th") {
      out += ' ';
    } else if (name == "style" || name == "script") {
      // The element's content is not text; written in other letter case its end is not found and
      // everything after it goes.
      const std::size_t end = text.find("</" + name, at);
      const std::size_t end_close = end == std::string_view::npos ? end : text.find('>', end);
      if (end_close == std::string_view::npos) return out;
      at = end_close + 1;
    }
  }
  return out;
}

// Takes the reference without its '&' and ';': "#65" and "#x41" both give 65, the letter A.
// Anything malformed gives none, and the caller then leaves the reference as it was.
std::optional<char32_t> numeric_reference(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits.front() == 'x' || digits.front() == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Checked after each digit, so the 64-bit value cannot overflow however many digits follow.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  // Surrogates and values above 0x10FFFF are not Unicode scalar values and have no valid UTF-8
  // form.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// Decodes exactly once: after a reference, reading goes on behind its ';', so "&amp;lt;" becomes
// "&lt;" and not "<".
std::string decode_references(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, amp - at));
    const std::size_t semi = text.find(';', amp + 1);
    // A name may have at most seven characters, enough for "#x1F600". With a farther ';' or none,
    // the '&' is ordinary text and the search resumes right after it.
    if (semi == std::string_view::npos || semi - amp >= 9) {
      out += '&';
      at = amp + 1;
      continue;
    }
    const std::string_view name = text.substr(amp + 1, semi - amp - 1);
    std::string lowered;
    for (char c : name) lowered += base::ascii_lower(c);
    // Names match in any letter case. A no-break space written as "&nbsp;" or "&#160;" becomes a
    // plain space. An unknown name is written back in its own spelling, so "&Copy;" stays
    // "&Copy;".
    if (lowered == "lt")
      out += '<';
    else if (lowered == "gt")
      out += '>';
    else if (lowered == "amp")
      out += '&';
    else if (lowered == "quot")
      out += '"';
    else if (lowered == "apos" || lowered == "#39")
      out += '\'';
    else if (lowered == "nbsp" || lowered == "#160")
      out += ' ';
    else if (auto scalar = numeric_reference(name))
      out += base::encode_utf8(std::u32string_view(&*scalar, 1));
    else
      out += fmt::format("&{};", name);
    at = semi + 1;
  }
  return out;
}

// Keeps at most one blank line in a row: "a", three empty lines and "b" come out as "a", one empty
// line and "b".
std::string tidy_lines(std::string_view text) {
  std::vector<std::string> kept;
  std::size_t at = 0;
  bool last_blank = false;
  for (;;) {
    const std::size_t feed = text.find('\n', at);
    std::string_view line =
        text.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
    // Trailing white space (a carriage return included) goes; indentation stays.
    std::string_view trimmed = base::trim(line);
    // The kept length is the indentation plus the trimmed text: for two spaces, "a" and a carriage
    // return it is 2 + 1, which cuts off only the return. This relies on trimmed pointing into
    // line, so an all-blank line is handled apart.
    std::string_view kept_line =
        trimmed.empty()
            ? std::string_view()
            : line.substr(0, static_cast<std::size_t>(trimmed.data() - line.data()) + trimmed.size());
    const bool blank = kept_line.empty();
    if (!blank || kept.empty() || !last_blank) {
      kept.emplace_back(kept_line);
      last_blank = blank;
    }
    if (feed == std::string_view::npos) break;
    at = feed + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  return out;
}

std::string drop_controls(std::string_view text) {
  std::u32string kept;
  // Works on code points, not bytes: 0x80 to 0x9F also occur as bytes inside ordinary UTF-8
  // characters, which a byte filter would damage.
  for (char32_t c : base::decode_utf8(text)) {
    const bool control = (c <= 0x1F && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F);
    if (!control) kept += c;
  }
  return base::encode_utf8(kept);
}

}  // namespace

// Trims before measuring, so surrounding white space uses up none of the limit; blank text gives
// none.
std::optional<std::string> truncate_chars(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return base::shorten_with_ellipsis(trimmed, limit);
}

std::optional<std::string> clean_event_text(std::string_view text) {
  // The order matters. Tags go before references are decoded, so "&lt;b&gt;" ends as the visible
  // text "<b>" and is not stripped. Lines are tidied after both, since tags and "&#10;" add
  // breaks, and controls go after decoding, which can produce them.
  const std::string plain = drop_controls(tidy_lines(decode_references(strip_tags(text))));
  return truncate_chars(plain, kDescriptionLimit);
}

std::optional<CalendarParticipant> participant_entry(std::string_view name, std::string_view address,
                                                     std::string_view response, bool is_self) {
  CalendarParticipant entry;
  entry.name = truncate_chars(base::collapse_white_space(name), kParticipantTextLimit);
  entry.email = truncate_chars(address, kParticipantTextLimit);
  // The label joins name and address only when they differ, so a calendar that repeats the address
  // as the name shows it once.
  if (entry.name && entry.email && *entry.name != *entry.email) {
    entry.label = *entry.name + " \u00B7 " + *entry.email;
  } else if (entry.name) {
    entry.label = *entry.name;
  } else if (entry.email) {
    entry.label = *entry.email;
  } else if (is_self) {
    // The user's own entry is kept even with no name or address; anyone else's gives none.
    entry.label = "You";
  } else {
    return std::nullopt;
  }
  entry.response = std::string(response);
  entry.is_self = is_self;
  return entry;
}

std::optional<std::string> mailto_address(std::string_view url) {
  std::string_view text = base::trim(url);
  constexpr std::string_view kScheme = "mailto:";
  if (text.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (base::ascii_lower(text[i]) != kScheme[i]) return std::nullopt;
  text.remove_prefix(kScheme.size());
  // The query is cut off before percent-decoding, so an encoded "%3F" in the address is not taken
  // for its start.
  if (const std::size_t question = text.find('?'); question != std::string_view::npos)
    text = text.substr(0, question);
  const std::string address(base::trim(base::to_valid_utf8(base::percent_decode(text))));
  // Checked on the decoded text, because decoding can bring in control characters and "%40" turns
  // into the '@' only then.
  if (address.empty() || address.find('@') == std::string::npos || base::has_control_characters(address))
    return std::nullopt;
  return address;
}

std::string meeting_title(std::string_view title) {
  const std::string collapsed = base::collapse_white_space(title);
  if (collapsed.empty()) return "Online meeting";
  return base::shorten_with_ellipsis(collapsed, kTitleLimit);
}

}  // namespace corvalune::calendar
