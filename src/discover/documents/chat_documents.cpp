/*
 * Stores the files attached to a chat and returns the chat's refreshed list after each change.
 * Attaching imports a file, then checks for duplicates and limits and inserts the row inside one
 * transaction. Removing deletes the row and also invalidates the saved reading ledgers of the
 * chat's runs that listed the document.
 */
#include "discover/documents/chat_documents.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/json.h"
#include "base/sha256.h"
#include "discover/documents/command_texts.h"
#include "discover/documents/selected_context.h"
#include "store/sql.h"
#include "store/sqlite.h"
#include "store/store_handle.h"

namespace corvalune::discover {
namespace {

// The query must take the chat key as ?1 and yield one integer. An aggregate without GROUP BY
// returns a row even when nothing matches, and coalesce turns its null into 0, so the step's
// result needs no check.
Result<std::int64_t> chat_sum(store::Connection& db, std::string_view sql, std::string_view chat_key) {
  auto statement = TRY(db.prepare(sql));
  TRY(statement.bind(1, chat_key));
  TRY(statement.step());
  return statement.column_int64(0);
}

}  // namespace

std::string content_digest(std::string_view bytes) {
  return base::sha256_hex(bytes);
}

Result<std::vector<LedgerDocument>> list_chat_documents(store::Connection& db, std::string_view chat_key) {
  auto statement = TRY(db.prepare(
      "SELECT id,name,digest,length(markdown) FROM discover_chat_documents WHERE chat_key=?1 ORDER BY id"));
  TRY(statement.bind(1, chat_key));
  std::vector<LedgerDocument> documents;
  while (TRY(statement.step())) {
    // The empty meeting id marks a chat's own attachment; remove_chat_document relies on that mark
    // to tell it from a meeting document with the same number.
    documents.push_back({statement.column_int64(0), statement.column_text(1), statement.column_text(2),
                         static_cast<std::uint64_t>(std::max<std::int64_t>(0, statement.column_int64(3))),
                         std::nullopt});
  }
  return documents;
}

std::string chat_documents_json(const std::vector<LedgerDocument>& documents) {
  // The ordered type keeps the keys as inserted, so equal lists give equal text. A missing meeting
  // id is written as null, not left out.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : documents) {
    nlohmann::ordered_json item;
    item["id"] = d.id;
    item["name"] = d.name;
    item["digest"] = d.digest;
    item["bytes"] = d.bytes;
    item["meeting_id"] =
        d.meeting_id ? nlohmann::ordered_json(*d.meeting_id) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(item));
  }
  return base::json::to_compact_string(list);
}

Result<std::vector<LedgerDocument>> attach_document(const base::Slot<store::StoreHandle>& store,
                                                    std::string_view chat_key,
                                                    const std::filesystem::path& path,
                                                    const DocumentImporter& import) {
  // Importing comes first, so a file that cannot be read or converted fails before the store is
  // opened.
  const ImportedFile file = TRY(import(path));
  auto open = TRY(store::require_open(store));
  return attach_imported(*open, chat_key, file);
}

Result<std::vector<LedgerDocument>> attach_imported(store::StoreHandle& store, std::string_view chat_key,
                                                    const ImportedFile& file) {
  TRY(check_chat_key(chat_key));
  const std::string digest = content_digest(file.original);
  auto db = TRY(store.connection());
  std::vector<LedgerDocument> listed;
  // An immediate transaction takes SQLite's write lock at its start. Without it, two attachments
  // at once could both pass the checks below on the same old counts and exceed the limits
  // together.
  TRY(store::in_immediate_transaction(*db, [&]() -> Result<void> {
    listed = TRY(list_chat_documents(*db, chat_key));
    // Duplicates are judged by the original bytes, not by name: the same file under a new name
    // succeeds, adds no row and keeps the old name. As this runs before the limits, attaching a
    // file again also works in a full chat.
    if (std::any_of(listed.begin(), listed.end(),
                    [&](const LedgerDocument& d) { return d.digest == digest; })) {
      return {};
    }
    const auto originals = TRY(chat_sum(
        *db, "SELECT coalesce(sum(length(original)),0) FROM discover_chat_documents WHERE chat_key=?1",
        chat_key));
    // Converted text is counted in bytes on both sides: SQLite's length() of a text counts characters,
    // which let a chat of non-ASCII documents hold far more than the limit says.
    const auto markdown = TRY(chat_sum(*db,
                                       "SELECT coalesce(sum(length(CAST(markdown AS BLOB))),0) FROM "
                                       "discover_chat_documents WHERE chat_key=?1",
                                       chat_key));
    // The count excludes the new file, hence >=, while the byte sums include it, hence >. With a
    // byte limit of 100 and 60 held, a file of 40 fits and one of 41 is refused.
    if (listed.size() >= kChatDocumentLimit ||
        static_cast<std::uint64_t>(originals) + file.original.size() > kChatOriginalBytes ||
        static_cast<std::uint64_t>(markdown) + file.markdown.size() > kChatMarkdownBytes) {
      return fail(uncoded, std::string(kChatLimitsText));
    }
    auto insert =
        TRY(db->prepare("INSERT INTO discover_chat_documents(chat_key,name,digest,original,markdown) "
                        "VALUES(?1,?2,?3,?4,?5)"));
    // Fills ?1 to ?3; the two large values follow as borrowed bindings, which need the caller's
    // file to stay alive until execute has run.
    TRY(insert.bind_all(chat_key, file.name, digest));
    TRY(insert.bind_borrowed_blob(4, base::byte_span(file.original)));
    TRY(insert.bind_borrowed(5, file.markdown));
    TRY(insert.execute());
    // Listed again so that the result carries the id the database gave the new row.
    listed = TRY(list_chat_documents(*db, chat_key));
    return {};
  }));
  return listed;
}

Result<std::vector<LedgerDocument>> remove_chat_document(store::StoreHandle& store, std::string_view chat_key,
                                                         std::int64_t document_id) {
  TRY(check_chat_key(chat_key));
  auto db = TRY(store.connection());
  auto removal = TRY(db->prepare("DELETE FROM discover_chat_documents WHERE chat_key=?1 AND id=?2"));
  TRY(removal.bind_all(chat_key, document_id));
  // An id that is not in this chat deletes nothing and is no error; the ledgers are still checked
  // below.
  TRY(removal.execute());

  // All ledgers are collected before any is changed, so the updates do not alter the table while
  // the select is still walking it.
  std::vector<std::pair<std::int64_t, Ledger>> ledgers;
  {
    auto statement =
        TRY(db->prepare("SELECT run_id,ledger FROM discover_selected_context WHERE chat_key=?1"));
    TRY(statement.bind(1, chat_key));
    while (TRY(statement.step())) {
      ledgers.emplace_back(statement.column_int64(0), TRY(Ledger::from_json(statement.column_text(1))));
    }
  }
  for (auto& [run_id, ledger] : ledgers) {
    // Only the chat's own attachments carry this id; a meeting document of the same number is another row.
    const bool lists =
        std::any_of(ledger.documents.begin(), ledger.documents.end(),
                    [&](const LedgerDocument& d) { return d.id == document_id && !d.meeting_id; });
    if (!lists) continue;
    // Sections and findings go because they may hold text from the removed document. The document
    // list stays: open_document_reading treats an empty list as a run without documents and would
    // return before it reaches its refusal of invalidated ledgers.
    ledger.sections.clear();
    ledger.findings.clear();
    ledger.state = LedgerState::invalidated;
    auto update = TRY(db->prepare("UPDATE discover_selected_context SET ledger=?2 WHERE run_id=?1"));
    TRY(update.bind_all(run_id, ledger.to_json()));
    TRY(update.execute());
  }
  return list_chat_documents(*db, chat_key);
}

}  // namespace corvalune::discover
