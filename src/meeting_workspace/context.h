#pragma once
// What a recording's meeting brings beside its transcript: the planned agenda (the calendar invitation's
// agenda text and the agenda file of its calendar key) and the documents attached to the recording. Read
// again by every reader; nothing is cached.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agenda/agenda.h"
#include "base/result.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::meeting_workspace {

struct MeetingDocument {
  std::int64_t id = 0;
  std::string name;
  std::string markdown;
  bool operator==(const MeetingDocument&) const = default;
};

struct MeetingContext {
  std::vector<MeetingDocument> documents;  // ascending id
  std::optional<std::string> agenda;       // absent when it would be blank
  bool operator==(const MeetingContext&) const = default;
};

// The recording's context; "This meeting is no longer available." for a missing recording, and the
// agenda reader's message for an agenda file it refuses.
Result<MeetingContext> load_meeting_context(store::StoreHandle& store, const agenda::Folder& folder,
                                            std::int64_t recording);

// {"agenda": string or null, "documents": [{"id", "name", "markdown"}]}.
std::string context_json(const MeetingContext& context);

}  // namespace corvalune::meeting_workspace
