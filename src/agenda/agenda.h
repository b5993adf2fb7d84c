#pragma once
// A calendar meeting's agenda: one Markdown file per calendar key in the data folder's "agendas" folder.
// The file name, the default draft, the rule for whether a text holds any agenda item, and the two
// readers other modules use (the text for editing and meeting context, and the expected items for a
// model prompt). Nothing is cached: every reader opens the file again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::agenda {

inline constexpr std::string_view kUnreadable = "The meeting's agenda could not be read.";
inline constexpr std::string_view kNotUtf8 = "The agenda must be a UTF-8 text file.";
inline constexpr std::string_view kTooLarge = "The agenda exceeds 256 KB. Shorten it before using meeting context.";
// Characters of the expected items a prompt gets at most.
inline constexpr std::size_t kExpectedItemsChars = 2000;

// Where agendas live: the data folder, none when it could not be resolved.
struct Folder {
  std::optional<std::filesystem::path> data_dir;
};

// "<slug>-<fnv1a64 hex>.md", or "<hash>.md" when the slug is empty.
std::string file_name(std::string_view key);
// The agenda file of `key`; none for an absent or blank key, or without a data folder.
std::optional<std::filesystem::path> agenda_path(const Folder& folder, const std::optional<std::string>& key);

// Some line, trimmed, is not empty, is no heading and holds a character other than "-" and " ".
bool has_items(std::string_view text);

// The starting text of a new agenda: title, "## Expected" with the participants, "## To cover", "## Questions".
std::string default_draft(const std::optional<std::string>& title, const std::vector<std::string>& participants);

// The agenda text for editing and meeting context: none without a path or a file; at most 256 KiB of UTF-8.
Result<std::optional<std::string>> read_agenda_file(const Folder& folder, const std::optional<std::string>& key);

// The agenda prepared for a model prompt: trimmed, cut to 2000 characters with "\n…" appended. None
// without a path or file, or when the text has no items. A file over 256 KiB is not read: kTooLarge.
Result<std::optional<std::string>> expected_items(const Folder& folder, const std::optional<std::string>& key);

// The AgendaState record {"text", "path", "exists"} as compact JSON.
Result<std::string> agenda_state_json(const Folder& folder, const std::optional<std::string>& key);

}  // namespace corvalune::agenda
