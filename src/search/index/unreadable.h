#pragma once
// Stored text that the search library refuses (not valid UTF-8) is one recording's fault: the worker
// leaves that recording out of the index and the recording's page says which part of it could not be
// read. Nothing is kept for it: the verdict is read again from the stored text, so it holds across a
// restart and goes with the edit that repairs the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::store {
class Connection;
}

namespace corvalune::search::index {

enum class UnreadablePart { title, transcript_text, speaker_name, transcript_line };

// The code a page acts on: "title", "transcript_text", "speaker_name", "transcript_line".
std::string_view unreadable_part_code(UnreadablePart part);
// The part as a diagnostic line names it ("speaker name").
std::string_view unreadable_part_words(UnreadablePart part);

// The first part that cannot be read, in the order the worker checks them: the title, then each row's
// text, speaker and identity.
std::optional<UnreadablePart> unreadable_title(const std::optional<std::string>& title);
std::optional<UnreadablePart> unreadable_row(std::string_view stable_id, std::string_view source,
                                             const std::optional<std::string>& speaker, std::string_view text);

// The recording's part that cannot be read, from the store; none for a readable, indexed or missing recording.
Result<std::optional<UnreadablePart>> recording_unreadable_part(store::Connection& db, std::int64_t recording);

}  // namespace corvalune::search::index
