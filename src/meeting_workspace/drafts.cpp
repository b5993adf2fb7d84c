/*
 * Builds, checks and keeps the drafts of a recording. draft_source_pool gathers what a draft may
 * cite, source_fingerprint reduces that pool to a digest, and store_draft keeps the digest the
 * caller put in the draft. current_draft later rebuilds the pool, hashes it again and compares it,
 * so the pool has to come out in the same order and with the same keys each time. Rows in
 * meeting_chat_drafts are tied to rows in meeting_chat_turns only through the id inside the turn's
 * JSON reply, which dismiss_draft uses.
 */
#include "meeting_workspace/drafts.h"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/sha256.h"
#include "meeting_workspace/context.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "summary/saved_edits.h"

namespace corvalune::meeting_workspace {

nlohmann::ordered_json MeetingDraft::to_json() const {
  nlohmann::ordered_json value;
  value["id"] = id;
  value["instruction"] = instruction;
  value["text"] = text;
  value["sources"] = summary::sources_value(sources);
  value["summary_revision"] = summary_revision;
  value["fingerprint"] = fingerprint;
  return value;
}

std::string MeetingDraft::serialize() const {
  return base::json::to_compact_string(to_json());
}

std::string draft_value(const MeetingDraft& draft) { return draft.serialize(); }

Result<std::vector<MeetingDraft>> recent_drafts(store::StoreHandle& store, std::int64_t recording) {
  std::vector<MeetingDraft> drafts;
  {
    auto db = TRY(store.connection());
    auto query = TRY(db->prepare(
        "SELECT id,instruction,text,sources,summary_revision,fingerprint FROM meeting_chat_drafts "
        "WHERE session_id=?1 ORDER BY id DESC LIMIT 10"));
    TRY(query.bind(1, recording));
    while (TRY(query.step())) {
      MeetingDraft draft;
      draft.id = query.column_int64(0);
      draft.instruction = query.column_text(1);
      draft.text = query.column_text(2);
      draft.sources = TRY(summary::parse_edit_sources(query.column_text(3)));
      draft.summary_revision = query.column_text(4);
      draft.fingerprint = query.column_text(5);
      drafts.push_back(std::move(draft));
    }
  }
  // The query has to run newest first so that LIMIT keeps the newest ten; turning the list round
  // then gives oldest first. With ids 1 to 12 it reads 12 down to 3 and returns 3 up to 12.
  std::reverse(drafts.begin(), drafts.end());
  return drafts;
}

Result<MeetingDraft> current_draft(store::StoreHandle& store, const agenda::Folder& folder, std::int64_t recording,
                                   std::int64_t draft_id) {
  const auto drafts = TRY(recent_drafts(store, recording));
  const auto found = std::find_if(drafts.begin(), drafts.end(), [&](const MeetingDraft& d) { return d.id == draft_id; });
  // The search covers only what recent_drafts returns, so a draft that still has a row but has ten
  // newer ones counts as gone.
  if (found == drafts.end()) return fail(uncoded, std::string(kDraftGone));
  const auto pool = TRY(draft_source_pool(store, folder, recording));
  // Sources are compared before the summary, so a draft for which both have changed reports the
  // sources. A meeting that has outgrown the pool limit has already failed while the pool was
  // being built.
  if (source_fingerprint(pool) != found->fingerprint) return fail(uncoded, std::string(kSourcesChanged));
  const auto saved = TRY(summary::saved_summary(store, recording));
  if (saved.revision != found->summary_revision) return fail(uncoded, std::string(kSummaryMovedOn));
  return *found;
}

Result<std::vector<PromptSource>> draft_source_pool(store::StoreHandle& store, const agenda::Folder& folder,
                                                    std::int64_t recording) {
  const MeetingContext context = TRY(load_meeting_context(store, folder, recording));
  // One row more than the limit is requested, which tells a full pool from an overfull one: 10000
  // rows pass, 10001 are refused instead of being cut short.
  const auto rows = TRY(store.session_utterances_page(recording, kMaxPoolUtterances + 1, 0));
  if (rows.size() > kMaxPoolUtterances) return fail(uncoded, std::string(kTooLongForDraft));
  std::vector<PromptSource> pool;
  pool.reserve(rows.size() + context.documents.size() + 1);
  std::size_t position = 0;
  for (const auto& row : rows) {
    pool.push_back(PromptSource{.key = fmt::format("T{}", ++position),
                                .kind = "transcript",
                                .name = row.speaker ? *row.speaker : row.source,
                                .text = row.text,
                                .start_ms = row.start_ms,
                                .document_id = std::nullopt});
  }
  if (context.agenda) {
    pool.push_back(PromptSource{.key = "A1",
                                .kind = "agenda",
                                .name = std::string(kAgendaSourceName),
                                .text = *context.agenda,
                                .start_ms = std::nullopt,
                                .document_id = std::nullopt});
  }
  // Documents are keyed by their row id, not by position, so removing one leaves the other keys as
  // they were: documents 4 and 9 are D4 and D9, and D9 keeps its key once 4 is gone.
  for (const auto& document : context.documents) {
    pool.push_back(PromptSource{.key = fmt::format("D{}", document.id),
                                .kind = "document",
                                .name = document.name,
                                .text = document.markdown,
                                .start_ms = std::nullopt,
                                .document_id = document.id});
  }
  return pool;
}

std::string source_fingerprint(const std::vector<PromptSource>& pool) {
  base::Sha256 hash;
  // The digest covers the JSON text, so reordering the same sources changes it as well as editing
  // them.
  hash.update(summary::sources_json(pool));
  return base::to_hex(hash.finish());
}

Result<std::int64_t> store_draft(store::StoreHandle& store, std::int64_t recording, const MeetingDraft& draft) {
  auto db = TRY(store.connection());
  auto insert = TRY(db->prepare(
      "INSERT INTO meeting_chat_drafts(session_id,instruction,text,sources,summary_revision,fingerprint) "
      "VALUES(?1,?2,?3,?4,?5,?6)"));
  TRY(insert.bind_all(recording, draft.instruction, draft.text, summary::sources_json(draft.sources),
                      draft.summary_revision, draft.fingerprint));
  TRY(insert.execute());
  // The row id is read from the connection that made the insert, before anything else is inserted
  // on it.
  return db->last_insert_rowid();
}

Result<void> dismiss_draft(store::StoreHandle& store, std::int64_t recording, std::int64_t draft_id) {
  auto db = TRY(store.connection());
  // Only a turn still waiting on this draft is kept: an applied turn stays applied.
  auto keep = TRY(db->prepare(
      "UPDATE meeting_chat_turns SET state='kept' WHERE session_id=?1 AND state='draft' "
      "AND json_extract(reply,'$.id')=?2"));
  TRY(keep.bind_all(recording, draft_id));
  TRY(keep.execute());
  // Both statements also match on the recording, so a draft id of another recording changes
  // nothing and still succeeds.
  auto remove = TRY(db->prepare("DELETE FROM meeting_chat_drafts WHERE session_id=?1 AND id=?2"));
  TRY(remove.bind_all(recording, draft_id));
  TRY(remove.execute());
  return ok();
}

}  // namespace corvalune::meeting_workspace
