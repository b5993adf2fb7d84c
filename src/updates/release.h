#pragma once
// What the release service announces, and the rules that turn its reply into an offer: semantic
// versions and their order, and the cleaning of the release notes (which come from outside the computer
// and are shown to the person).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::updates {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::string build;  // the part after "+", empty when none

  // major.minor.patch and the pre-release, without build metadata.
  std::string text_without_build() const;
};

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Precedence order (build metadata ignored): negative, zero or positive.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

struct AnnouncedRelease {
  std::string version;
  std::optional<std::string> published_at;
  std::vector<std::string> notes;
  std::map<std::string, std::vector<std::string>> localized_notes;

  bool operator==(const AnnouncedRelease&) const = default;
};

inline constexpr std::size_t kReplyLimit = 65536;
inline constexpr std::size_t kVersionTextLimit = 40;
inline constexpr std::size_t kNoteLineLimit = 280;
inline constexpr std::size_t kNoteLinesKept = 24;
inline constexpr std::size_t kLocalizedEntriesKept = 16;
inline constexpr std::size_t kLocaleKeyLimit = 16;

// Cleans a list of note lines: control characters other than white space removed, white space collapsed,
// empty lines dropped, long lines cut to 279 characters and "…", at most 24 kept.
std::vector<std::string> clean_notes(const std::vector<std::string>& lines);

// Reads a reply body of the release service and chooses the offer for `installed`: nothing when no
// release is announced or it is not newer. Fails with "recommended release: " and the parse error, or
// with the schema text.
Result<std::optional<AnnouncedRelease>> read_announcement(std::string_view body, const SemanticVersion& installed);

}  // namespace corvalune::updates
