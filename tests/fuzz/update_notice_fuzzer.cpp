// What the release service answers: the input is the reply body, read for an installed 1.4.0 and an
// installed pre-release. An offer must be a semantic version newer than the installed one, written
// without build metadata, with at most 24 note lines (and 16 translations of them) of at most 280
// characters each, none empty and none holding a control character; a publication date is YYYY-MM-DD.
// The version texts of the body's first line are ordered consistently.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "updates/release.h"

// Named apart: the replay compiles every target in one unit.
namespace fuzz_update_notice {

namespace up = corvalune::updates;

void check_notes(const std::vector<std::string>& lines) {
  if (lines.size() > up::kNoteLinesKept) __builtin_trap();
  for (const auto& line : lines) {
    if (line.empty() || corvalune::base::scalar_count(line) > up::kNoteLineLimit) __builtin_trap();
    for (const unsigned char c : line)
      if (c < 0x20 || c == 0x7F) __builtin_trap();
  }
}

int sign(int value) { return (value > 0) - (value < 0); }

}  // namespace fuzz_update_notice

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz_update_notice;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (body.size() > up::kReplyLimit) return 0;
  for (const std::string_view installed_text : {"1.4.0", "2.0.0-rc.1+build.5"}) {
    const auto installed = up::parse_semantic_version(installed_text);
    if (!installed) __builtin_trap();
    const auto offer = up::read_announcement(body, *installed);
    if (!offer || !*offer) continue;
    const up::AnnouncedRelease& release = **offer;
    const auto version = up::parse_semantic_version(release.version);
    if (!version || !version->build.empty() || up::compare_versions(*version, *installed) <= 0 ||
        version->text_without_build() != release.version)
      __builtin_trap();
    if (release.published_at && release.published_at->size() != 10) __builtin_trap();
    check_notes(release.notes);
    if (release.localized_notes.size() > up::kLocalizedEntriesKept) __builtin_trap();
    for (const auto& [key, lines] : release.localized_notes) {
      if (key.empty() || lines.empty()) __builtin_trap();
      check_notes(lines);
    }
  }
  // Two version texts from the first line, "a b": a parsed version reads back as itself, and the order is
  // antisymmetric.
  const std::string_view first_line = body.substr(0, body.find('\n'));
  const auto space = first_line.find(' ');
  const auto a = up::parse_semantic_version(first_line.substr(0, space));
  if (a) {
    const auto again = up::parse_semantic_version(a->text_without_build());
    if (!again || up::compare_versions(*a, *again) != 0) __builtin_trap();
    if (space != std::string_view::npos)
      if (const auto b = up::parse_semantic_version(first_line.substr(space + 1)))
        if (sign(up::compare_versions(*a, *b)) != -sign(up::compare_versions(*b, *a))) __builtin_trap();
  }
  // Note lines come from JSON strings, so always as UTF-8.
  if (corvalune::base::is_valid_utf8(body)) check_notes(up::clean_notes({std::string(body)}));
  return 0;
}
