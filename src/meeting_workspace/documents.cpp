/*
 * Stores and removes a recording's attached documents, and returns the freshly loaded context
 * after either. The checks and the insert of an attach share one transaction.
 */
#include "meeting_workspace/documents.h"

#include <span>

#include "base/bytes.h"
#include "base/sha256.h"
#include "base/text.h"
#include "document_conversion/conversion.h"
#include "store/sql.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "summary/store.h"

namespace corvalune::meeting_workspace {
namespace {

}  // namespace

Result<MeetingContext> store_imported(store::StoreHandle& store, const agenda::Folder& folder,
                                      std::int64_t recording, const document_conversion::ImportedDocument& file) {
  // These limits need no database, so a file that is too large or has no text is refused before it
  // is hashed or the store is locked.
  if (file.original.size() > document_conversion::kMaxInputBytes ||
      file.markdown.size() > document_conversion::kMaxTextBytes || base::is_blank(file.markdown)) {
    return fail(uncoded, std::string(kImportLimitText));
  }
  // Taken over the original bytes only: a renamed copy counts as the same document, an edited one
  // as new.
  const std::string digest = base::sha256_hex(file.original);
  {
    auto db = TRY(store.connection());
    // An immediate transaction takes the write lock before counting. Otherwise two attaches could
    // both see one free place and both insert.
    TRY(store::in_immediate_transaction(*db, [&]() -> Result<void> {
      // Only proves that the recording is still there ("This meeting is no longer available.").
      TRY(summary::load_saved_summary(*db, recording));
      // The sum over no rows is NULL, which coalesce turns into 0 for the first document.
      auto totals = TRY(db->prepare(
          "SELECT count(*),coalesce(sum(length(original)),0) FROM meeting_documents WHERE session_id=?1"));
      TRY(totals.bind(1, recording));
      TRY(totals.step());
      const std::int64_t count = totals.column_int64(0);
      const auto stored_bytes = static_cast<std::uint64_t>(totals.column_int64(1));
      // The same bytes again are accepted before the limits: re-attaching to a full recording is no error.
      auto duplicate = TRY(
          db->prepare("SELECT EXISTS(SELECT 1 FROM meeting_documents WHERE session_id=?1 AND digest=?2)"));
      TRY(duplicate.bind_all(recording, digest));
      TRY(duplicate.step());
      if (duplicate.column_int64(0) != 0) return {};
      // The count is without the new file and the bytes are with it: the last free place can be
      // used, and a total exactly at the byte limit is accepted.
      if (count >= kMaxMeetingDocuments || stored_bytes + file.original.size() > kMaxMeetingOriginalBytes)
        return fail(uncoded, std::string(kMeetingFullText));
      auto insert = TRY(db->prepare(
          "INSERT INTO meeting_documents(session_id,name,digest,original,markdown) VALUES(?1,?2,?3,?4,?5)"));
      TRY(insert.bind_all(recording, file.name, digest));
      TRY(insert.bind_borrowed_blob(4, base::byte_span(file.original)));
      TRY(insert.bind_borrowed(5, file.markdown));
      TRY(insert.execute());
      return {};
    }));
  }
  // Outside the block, so the connection is released before the load asks for its own.
  return load_meeting_context(store, folder, recording);
}

Result<MeetingContext> remove_document(store::StoreHandle& store, const agenda::Folder& folder,
                                       std::int64_t recording, std::int64_t document_id) {
  {
    auto db = TRY(store.connection());
    // The recording is part of the condition, so an id from another recording deletes nothing.
    // That is not an error; the unchanged context is returned.
    auto removal = TRY(db->prepare("DELETE FROM meeting_documents WHERE session_id=?1 AND id=?2"));
    TRY(removal.bind_all(recording, document_id));
    TRY(removal.execute());
  }
  return load_meeting_context(store, folder, recording);
}

}  // namespace corvalune::meeting_workspace
