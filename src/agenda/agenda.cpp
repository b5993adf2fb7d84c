/*
 * Maps a calendar key to a Markdown path and reads the file there for callers with different
 * tolerance. agenda_path joins the key's slug and hash to the data folder, and both readers hand
 * that path to read_prefix, asking for one byte past the limit so that a file exactly at the limit
 * can be told from a larger one. read_agenda_file reports a bad file as a failure, while
 * expected_items treats it as no agenda unless it is too large. agenda_state_json builds on
 * expected_items, so its text is the trimmed and cut form, not the raw file.
 */
#include "agenda/agenda.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agenda/agenda_paths.h"
#include "base/fnv1a.h"
#include "base/json.h"
#include "base/regular_file.h"
#include "base/text.h"

namespace corvalune::agenda {
namespace {

constexpr std::size_t kSlugChars = 48;

// Dashes inside are not collapsed: "Team Sync / 42" gives "team-sync---42". A key without any
// ASCII letter or digit gives an empty slug, and file_name then relies on the hash alone.
std::string slug(std::string_view key) {
  // Each character, not each byte, becomes one "-" when it is not an ASCII letter or digit.
  std::string out;
  for (const char32_t c : base::decode_utf8(key)) {
    if (c < 0x80 && base::is_ascii_alnum(static_cast<char>(c))) {
      out.push_back(base::ascii_lower(static_cast<char>(c)));
    } else {
      out.push_back('-');
    }
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of('-');
  out = out.substr(first, last - first + 1);
  // The cut comes after the trim, so a dash can end the slug. With the joining dash and 16 hex
  // digits a stem has at most 48 + 1 + 16 = 65 characters, within the 80 that is_agenda_file_name
  // accepts.
  if (out.size() > kSlugChars) out.resize(kSlugChars);
  return out;
}

// Up to `limit` bytes of the file: none when it does not exist; `unreadable` for another failure to open.
struct Read {
  std::string bytes;
  bool read_failed = false;
};
Result<std::optional<Read>> read_prefix(const std::filesystem::path& path, std::size_t limit) {
  // A device or a kernel file in the agendas folder (a link to /dev/zero or /proc/self/environ) is never
  // read: it reads as a file that could not be read.
  auto file = base::open_regular_file(path, std::numeric_limits<std::uintmax_t>::max());
  if (!file) {
    if (file.error().code == base::FileRefusal::missing) return std::optional<Read>();
    if (file.error().code == base::FileRefusal::not_regular) return std::optional<Read>(Read{{}, true});
    return fail(uncoded, std::string(kUnreadable));
  }
  auto bytes = base::read_up_to(*file, limit);
  if (!bytes) return std::optional<Read>(Read{{}, true});
  return std::optional<Read>(Read{std::move(*bytes), false});
}

}  // namespace

// The hash covers the raw key, so "A b" and "a-b", which share a slug, are still told apart.
// Changing the slug or the hash would leave existing agendas under names that are no longer looked
// up.
std::string file_name(std::string_view key) {
  const std::string hash = fmt::format("{:016x}", base::fnv1a64(key));
  const std::string stem = slug(key);
  return stem.empty() ? hash + ".md" : stem + "-" + hash + ".md";
}

std::optional<std::filesystem::path> agenda_path(const Folder& folder, const std::optional<std::string>& key) {
  if (!key || base::is_blank(*key) || !folder.data_dir) return std::nullopt;
  return directory_path(*folder.data_dir) / file_name(*key);
}

bool has_items(std::string_view text) {
  std::size_t start = 0;
  // The bound includes text.size(), where substr still gives an empty line; the last line sets
  // start to size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = base::trim(text.substr(start, end - start));
    if (!line.empty() && line.front() != '#' && line.find_first_not_of("- ") != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

// Without a named participant the draft holds only headings and bare dashes, so has_items is false
// for it until the user writes something. Participant lines do count as items.
std::string default_draft(const std::optional<std::string>& title, const std::vector<std::string>& participants) {
  std::string draft = "# ";
  draft += title && !base::is_blank(*title) ? std::string(base::trim(*title)) : std::string("Agenda");
  draft += "\n\n## Expected\n\n";
  bool named = false;
  for (const auto& name : participants) {
    if (base::is_blank(name)) continue;
    draft += "- " + std::string(base::trim(name)) + "\n";
    named = true;
  }
  draft += named ? "\n" : "-\n\n";
  draft += "## To cover\n\n-\n\n## Questions\n\n-\n";
  return draft;
}

Result<std::optional<std::string>> read_agenda_file(const Folder& folder, const std::optional<std::string>& key) {
  const auto path = agenda_path(folder, key);
  if (!path) return std::optional<std::string>();
  const auto loaded = TRY(read_prefix(*path, kMaxAgendaBytes + 1));
  if (!loaded) return std::optional<std::string>();
  // A file that opened but could not be read gets the same message as one that is not UTF-8.
  if (loaded->read_failed || !base::is_valid_utf8(loaded->bytes)) return fail(uncoded, std::string(kNotUtf8));
  if (loaded->bytes.size() > kMaxAgendaBytes) return fail(uncoded, std::string(kTooLarge));
  return std::optional<std::string>(loaded->bytes);
}

Result<std::optional<std::string>> expected_items(const Folder& folder, const std::optional<std::string>& key) {
  const auto path = agenda_path(folder, key);
  if (!path) return std::optional<std::string>();
  // A prompt never needs more than the first 2000 characters, so a file past the editing limit is not
  // read whole: it is refused with the same message the editor gives.
  const auto loaded = read_prefix(*path, kMaxAgendaBytes + 1);
  // The result is tested by hand instead of with TRY, so a file that cannot be opened means no
  // agenda here and not an error.
  if (!loaded || !*loaded || (*loaded)->read_failed) return std::optional<std::string>();
  // Size is tested before the encoding because a prefix of an oversized file can end in the middle
  // of a character.
  if ((*loaded)->bytes.size() > kMaxAgendaBytes) return fail(uncoded, std::string(kTooLarge));
  const std::string& text = (*loaded)->bytes;
  if (!base::is_valid_utf8(text) || !has_items(text)) return std::optional<std::string>();
  const std::u32string trimmed = base::decode_utf8(base::trim(text));
  // The limit counts code points, not bytes: 2000 pass unchanged, while 2001 become the first 2000
  // plus a newline and an ellipsis.
  if (trimmed.size() <= kExpectedItemsChars) return std::optional<std::string>(base::encode_utf8(trimmed));
  return std::optional<std::string>(base::encode_utf8(trimmed.substr(0, kExpectedItemsChars)) + "\n\u2026");
}

Result<std::string> agenda_state_json(const Folder& folder, const std::optional<std::string>& key) {
  const auto text = TRY(expected_items(folder, key));
  const auto path = agenda_path(folder, key);
  bool exists = false;
  // The file is looked up separately from its text, so "exists" can be true while "text" is null,
  // as for a draft that has no items yet.
  if (path) {
    std::error_code error;
    const auto status = std::filesystem::status(*path, error);
    exists = !error && std::filesystem::exists(status);
  }
  nlohmann::ordered_json state;
  state["text"] = text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
  state["path"] = path ? nlohmann::ordered_json(base::to_valid_utf8(path->string())) : nlohmann::ordered_json();
  state["exists"] = exists;
  return base::json::to_compact_string(state);
}

}  // namespace corvalune::agenda
