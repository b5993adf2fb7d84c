/*
 * Edits form a stack of rows in meeting_summary_edits above the generated text in sessions: a text
 * inserts a row, its absence deletes the row with the highest id, and the generated text itself is
 * not written here. The revision check, the write and the closing reload share one transaction, so
 * the SavedSummary handed back carries the revision the caller must present with its next edit.
 * Choosing a template is a separate path that leaves text and edits alone.
 */
#include "summary/saved_edits.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "command/handler.h"
#include "store/sql.h"
#include "store/store_handle.h"
#include "summary/template_edit.h"
#include "summary/template_store.h"

namespace corvalune::summary {

Result<void> set_saved_summary_template(store::StoreHandle& store, std::int64_t recording_id,
                                        std::string_view template_id) {
  // The id is looked up before anything is written, so an unknown template leaves both the
  // recording and its series as they were.
  const auto found = TRY(summary_templates::template_by_id(store, template_id));
  if (!found) return fail(uncoded, std::string(summary_templates::kNoSuchTemplate));
  TRY(summary_templates::store_recording_template(store, recording_id, found->id, "chosen"));
  const auto row = TRY(summary_templates::load_summary_state(store, recording_id));
  // Without a usable calendar title there is no key for a series, so the choice then applies to
  // this recording alone.
  if (row && row->calendar_title && !base::is_blank(*row->calendar_title))
    TRY(summary_templates::remember_for_series(store, summary_templates::series_key(*row->calendar_title), found->id));
  return ok();
}

Result<void> check_not_edited(store::StoreHandle& store, std::int64_t recording_id) {
  const SavedSummary saved = TRY(saved_summary(store, recording_id));
  if (saved.edited) return fail(uncoded, std::string(kEditedPreserved));
  return ok();
}

// An absent start_ms or document_id is written as null rather than left out; parse_edit_sources
// reads both forms back as absent. An empty list gives an empty array.
nlohmann::ordered_json sources_value(const std::vector<PromptSource>& sources) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& s : sources) {
    array.push_back({{"key", s.key},
                     {"kind", s.kind},
                     {"name", s.name},
                     {"text", s.text},
                     {"start_ms", s.start_ms ? nlohmann::ordered_json(*s.start_ms) : nlohmann::ordered_json()},
                     {"document_id", s.document_id ? nlohmann::ordered_json(*s.document_id) : nlohmann::ordered_json()}});
  }
  return array;
}

std::string sources_json(const std::vector<PromptSource>& sources) {
  return base::json::to_compact_string(sources_value(sources));
}

Result<SavedSummary> apply_summary_edit(store::StoreHandle& store, std::int64_t recording_id,
                                        std::string_view expected_revision, const std::optional<std::string>& text,
                                        const std::optional<std::vector<PromptSource>>& sources,
                                        std::optional<std::int64_t> draft_id) {
  // The limit counts bytes, so text in a script with three-byte characters reaches it after about
  // 43,690 of them. An undo has no text and skips this check.
  if (text && (text->size() > kMaxEditBytes || base::is_blank(*text)))
    return fail(uncoded, "Enter a summary shorter than 128 KB.");
  auto db = TRY(store.connection());
  SavedSummary saved;
  // An immediate transaction takes SQLite's write lock before the first read, so no other writer
  // can slip in between the revision check and the write.
  TRY(store::in_immediate_transaction(*db, [&]() -> Result<void> {
    const SavedSummary current = TRY(load_saved_summary(*db, recording_id));
    // If the user was looking at edit:7 and it has since been undone, the current revision is
    // edit:6 or a generated one, and the write stops here.
    if (current.revision != expected_revision)
      return fail(uncoded, "The summary changed. Reopen it before applying your edit; your draft has been kept.");
    if (text) {
      // An edit without sources of its own keeps citing what the edit below it cited.
      const std::string cited = sources_json(sources ? *sources : current.sources);
      auto insert = TRY(db->prepare("INSERT INTO meeting_summary_edits(session_id,text,sources) VALUES(?1,?2,?3)"));
      TRY(insert.bind_all(recording_id, *text, cited));
      TRY(insert.execute());
    } else {
      // With no edits left, max(id) is NULL, the comparison matches no row, and the undo succeeds
      // without changing anything.
      auto remove = TRY(db->prepare(
          "DELETE FROM meeting_summary_edits WHERE id=(SELECT max(id) FROM meeting_summary_edits WHERE session_id=?1)"));
      TRY(remove.bind(1, recording_id));
      TRY(remove.execute());
    }
    if (draft_id) {
      auto applied = TRY(db->prepare(
          "UPDATE meeting_chat_turns SET state='applied' WHERE session_id=?1 AND json_extract(reply,'$.id')=?2"));
      TRY(applied.bind_all(recording_id, *draft_id));
      TRY(applied.execute());
      auto remove = TRY(db->prepare("DELETE FROM meeting_chat_drafts WHERE session_id=?1 AND id=?2"));
      TRY(remove.bind_all(recording_id, *draft_id));
      TRY(remove.execute());
    }
    // Reading again inside the transaction reports the state this write produced: undoing edit 7
    // above edit 6 returns edit:6, and undoing the last edit returns the generated text.
    saved = TRY(load_saved_summary(*db, recording_id));
    return ok();
  }));
  return saved;
}

}  // namespace corvalune::summary
