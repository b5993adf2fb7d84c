/*
 * Gathers a recording's agenda and documents from the store and the agenda folder, and writes them
 * as JSON.
 */
#include "meeting_workspace/context.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "summary/store.h"

namespace corvalune::meeting_workspace {

Result<MeetingContext> load_meeting_context(store::StoreHandle& store, const agenda::Folder& folder,
                                            std::int64_t recording) {
  // The summary itself is not used: the call is there for its error, which ends the load when the
  // recording is missing.
  TRY(summary::saved_summary(store, recording));
  const auto meeting = TRY(store.session_meeting(recording));
  std::string agenda;
  if (meeting) {
    if (meeting->agenda && !meeting->agenda->empty()) agenda = *meeting->agenda;
    const auto file = TRY(agenda::read_agenda_file(folder, meeting->key));
    if (file && agenda::has_items(*file)) {
      // The invitation's text comes first: "A" with a file "B" gives "A", an empty line and "B",
      // while a file alone gets no leading blank lines.
      if (!agenda.empty()) agenda += "\n\n";
      agenda += *file;
    }
  }
  MeetingContext context;
  {
    // Taken after the store calls above, and held only for this block while the rows are read.
    auto db = TRY(store.connection());
    auto query = TRY(db->prepare("SELECT id,name,markdown FROM meeting_documents WHERE session_id=?1 ORDER BY id"));
    TRY(query.bind(1, recording));
    while (TRY(query.step())) {
      context.documents.push_back({query.column_int64(0), query.column_text(1), query.column_text(2)});
    }
  }
  // An agenda of spaces or line breaks only stays unset, and context_json then writes null while
  // keeping the key.
  if (!base::is_blank(agenda)) context.agenda = std::move(agenda);
  return context;
}

std::string context_json(const MeetingContext& context) {
  nlohmann::ordered_json value;
  value["agenda"] = context.agenda ? nlohmann::ordered_json(*context.agenda) : nlohmann::ordered_json();
  value["documents"] = nlohmann::ordered_json::array();
  for (const auto& document : context.documents) {
    nlohmann::ordered_json entry;
    entry["id"] = document.id;
    entry["name"] = document.name;
    entry["markdown"] = document.markdown;
    value["documents"].push_back(std::move(entry));
  }
  return base::json::to_compact_string(value);
}

}  // namespace corvalune::meeting_workspace
