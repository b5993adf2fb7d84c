/*
 * Turns the release service's reply into an offer, or into nothing when there is no newer release
 * to show. read_announcement runs the whole path: parse_announcement checks the JSON's shape,
 * parse_semantic_version and compare_versions decide whether the version ranks above the installed
 * one, and clean_notes prepares the lines for display. A malformed reply or a wrong schema is an
 * error, while an unusable or older version is an empty result. Nothing here keeps state between
 * calls.
 */
#include "updates/release.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace corvalune::updates {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads one of the three core numbers. A leading zero is refused, so "0" passes and "01" does not,
// and a number above 64 bits gives nullopt through the range error of from_chars.
std::optional<std::uint64_t> numeric_part(std::string_view text) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty parts are kept, so callers can refuse them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Decodes one UTF-8 scalar at `i` (an ill-formed byte counts as itself); advances `i`.
char32_t next_scalar(std::string_view text, std::size_t& i, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the length, and the mask below keeps its payload. For the bytes
  // E4 B8 AD the length is 3, the mask 0x7F >> 3 is 0x0F, and the scalar grows from 0x4 over 0x138
  // to 0x4E2D.
  length = byte < 0x80 ? 1 : byte >> 5 == 6 ? 2 : byte >> 4 == 14 ? 3 : byte >> 3 == 30 ? 4 : 1;
  // A sequence cut off by the end of the text counts as a single byte, which keeps the reads below
  // in range.
  if (i + length > text.size()) length = 1;
  char32_t scalar = length == 1 ? byte : byte & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return scalar;
}

std::string clean_line(std::string_view line) {
  std::string kept;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t at = i;
    std::size_t length = 0;
    const char32_t scalar = next_scalar(line, i, length);
    const bool control = scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
    // White-space controls are left for the collapse below; dropping a tab between two words here
    // would join them.
    const bool kept_space =
        scalar == U'\t' || scalar == U'\n' || scalar == U'\v' || scalar == U'\f' || scalar == U'\r' || scalar == 0x85;
    if (control && !kept_space) continue;
    kept.append(line.substr(at, length));
  }
  std::string collapsed = base::collapse_white_space(kept);
  if (base::scalar_count(collapsed) <= kNoteLineLimit) return collapsed;
  std::size_t i = 0;
  // Stops one short of the limit to leave room for the ellipsis: a line of 281 characters keeps
  // 279 and ends up at 280.
  for (std::size_t characters = 0; characters < kNoteLineLimit - 1 && i < collapsed.size(); ++characters) {
    std::size_t length = 0;
    next_scalar(collapsed, i, length);
  }
  return collapsed.substr(0, i) + "…";
}

// Null reads as an empty list, but one item that is not a string fails the whole list, and with it
// the reply.
Result<std::vector<std::string>> string_list(const nlohmann::json& value, std::string_view key) {
  if (value.is_null()) return std::vector<std::string>{};
  if (!value.is_array()) return fail(uncoded, fmt::format("invalid type for `{}`: expected a sequence", key));
  std::vector<std::string> lines;
  for (const auto& item : value) {
    if (!item.is_string()) return fail(uncoded, fmt::format("invalid type for an item of `{}`: expected a string", key));
    lines.push_back(item.get<std::string>());
  }
  return lines;
}

}  // namespace

std::string SemanticVersion::text_without_build() const {
  std::string text = fmt::format("{}.{}.{}", major, minor, patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) {
    text += i == 0 ? '-' : '.';
    text += pre_release[i];
  }
  return text;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build part is taken off first because it may itself contain a dash: in "1.0.0+a-b" the
  // dash search below must not see "a-b".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    for (auto part : split_dots(build)) {
      if (part.empty()) return std::nullopt;
      for (char c : part) {
        if (!is_identifier_char(c)) return std::nullopt;
      }
    }
    version.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to an identifier, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split_dots(text.substr(dash + 1))) {
      if (part.empty()) return std::nullopt;
      for (char c : part) {
        if (!is_identifier_char(c)) return std::nullopt;
      }
      // Numeric identifiers may not start with a zero; compare_versions relies on this when it
      // orders them by length.
      if (all_digits(part) && part.size() > 1 && part.front() == '0') return std::nullopt;
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = numeric_part(core[0]);
  auto minor = numeric_part(core[1]);
  auto patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal numbers, a version without a pre-release ranks higher: 1.2.0 is above 1.2.0-rc.1.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    if (a.pre_release.empty() && b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  const std::size_t shared = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const auto& x = a.pre_release[i];
    const auto& y = b.pre_release[i];
    const bool x_numeric = all_digits(x);
    const bool y_numeric = all_digits(y);
    if (x_numeric && y_numeric) {
      // Without leading zeros the longer number is the larger, so numbers of any size compare
      // without conversion or overflow: "2" ranks below "11", where plain text order would say the
      // reverse.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (x_numeric != y_numeric) {
      return x_numeric ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list wins: 1.0.0-beta ranks below
  // 1.0.0-beta.1.
  if (a.pre_release.size() == b.pre_release.size()) return 0;
  return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

std::vector<std::string> clean_notes(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    if (kept.size() == kNoteLinesKept) break;
    std::string cleaned = clean_line(line);
    if (!cleaned.empty()) kept.push_back(std::move(cleaned));
  }
  return kept;
}

namespace {

struct Announcement {
  std::uint64_t schema = 0;
  bool has_release = false;
  std::string version;
  std::optional<std::string> published;
  std::vector<std::string> notes;
  std::map<std::string, std::vector<std::string>> localized;
};

// Checks shape only; what the values mean is left to read_announcement. Unknown fields are
// ignored, and the first field of a wrong type ends the reading with an error.
Result<Announcement> parse_announcement(std::string_view body) {
  const nlohmann::json reply = TRY(base::json::parse(body));
  if (!reply.is_object()) return fail(uncoded, "invalid type: expected an object");
  Announcement announcement;
  auto schema = reply.find("schema");
  if (schema == reply.end()) return fail(uncoded, "missing field `schema`");
  if (!schema->is_number_unsigned() || schema->get<std::uint64_t>() > 0xFFFFFFFFu) {
    return fail(uncoded, "invalid type for `schema`: expected u32");
  }
  announcement.schema = schema->get<std::uint64_t>();
  auto release = reply.find("release");
  if (release == reply.end() || release->is_null()) return announcement;
  if (!release->is_object()) return fail(uncoded, "invalid type for `release`: expected an object");
  announcement.has_release = true;
  auto version_field = release->find("version");
  if (version_field == release->end()) return fail(uncoded, "missing field `version`");
  if (!version_field->is_string()) return fail(uncoded, "invalid type for `version`: expected a string");
  announcement.version = version_field->get<std::string>();
  if (auto at = release->find("publishedAt"); at != release->end() && !at->is_null()) {
    if (!at->is_string()) return fail(uncoded, "invalid type for `publishedAt`: expected a string");
    announcement.published = at->get<std::string>();
  }
  const auto notes_field = release->find("notes");
  announcement.notes = TRY(string_list(notes_field == release->end() ? nlohmann::json() : *notes_field, "notes"));
  if (auto at = release->find("localizedNotes"); at != release->end() && !at->is_null()) {
    if (!at->is_object()) return fail(uncoded, "invalid type for `localizedNotes`: expected a map");
    for (const auto& [key, lines] : at->items()) {
      announcement.localized[key] = TRY(string_list(lines, "localizedNotes"));
    }
  }
  return announcement;
}

}  // namespace

Result<std::optional<AnnouncedRelease>> read_announcement(std::string_view body, const SemanticVersion& installed) {
  auto parsed = parse_announcement(body);
  if (!parsed) return fail(uncoded, "recommended release: " + parsed.error().text());
  if (parsed->schema != 1) {
    return fail(uncoded, fmt::format("recommended release schema {} is not the expected 1", parsed->schema));
  }
  if (!parsed->has_release) return std::optional<AnnouncedRelease>{};
  const auto& published = parsed->published;
  const auto& notes = parsed->notes;
  const auto& localized = parsed->localized;

  // The offer: a usable version text that ranks above the installed version.
  std::string_view text = base::trim(parsed->version);
  // The limit counts a leading "v" too, since it is removed afterwards. A version that cannot be
  // used gives no offer rather than an error.
  if (text.empty() || base::scalar_count(text) > kVersionTextLimit) return std::optional<AnnouncedRelease>{};
  if (text.starts_with('v')) text.remove_prefix(1);
  auto offered = parse_semantic_version(text);
  if (!offered) return std::optional<AnnouncedRelease>{};
  // Build metadata has no rank, so 1.2.0+5 is not an offer for an installed 1.2.0, and the version
  // kept for display leaves it out.
  offered->build.clear();
  if (compare_versions(*offered, installed) <= 0) return std::optional<AnnouncedRelease>{};

  AnnouncedRelease kept;
  kept.version = offered->text_without_build();
  if (published) {
    const std::string date(base::trim(*published));
    // The length is tested first, which keeps the indexes and substr calls in range. Only the
    // shape counts; any other text leaves published_at empty and the offer stands.
    const bool shaped = date.size() == 10 && date[4] == '-' && date[7] == '-' &&
                        all_digits(std::string_view(date).substr(0, 4)) &&
                        all_digits(std::string_view(date).substr(5, 2)) &&
                        all_digits(std::string_view(date).substr(8, 2));
    if (shaped) kept.published_at = date;
  }
  kept.notes = clean_notes(notes);
  for (const auto& [key, lines] : localized) {
    // std::map iterates in key order, so with more than 16 usable entries the first ones by key
    // stay. Skipped entries do not count.
    if (kept.localized_notes.size() == kLocalizedEntriesKept) break;
    if (key.empty() || base::scalar_count(key) > kLocaleKeyLimit) continue;
    auto cleaned = clean_notes(lines);
    if (!cleaned.empty()) kept.localized_notes.emplace(key, std::move(cleaned));
  }
  return std::optional<AnnouncedRelease>{std::move(kept)};
}

}  // namespace corvalune::updates
