#pragma once
// Documents attached to a saved recording: each chosen file is converted to Markdown once and stored
// beside its bytes in meeting_documents, at most ten per recording and 50 MiB in all. The same bytes are
// kept once per recording; attaching them again succeeds without a second row, even when the recording
// is full.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "agenda/agenda.h"
#include "base/result.h"
#include "document_conversion/import.h"
#include "meeting_workspace/context.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::meeting_workspace {

inline constexpr std::string_view kMeetingDocumentsFilter = "Meeting documents";
inline constexpr std::string_view kChooseLocalFileText = "Choose a local file.";
inline constexpr std::string_view kImportLimitText = "This document is empty or exceeds the import limit.";
inline constexpr std::string_view kMeetingFullText =
    "A meeting can hold ten documents, up to 50 MB in total. Remove one before adding another.";
inline constexpr std::int64_t kMaxMeetingDocuments = 10;
inline constexpr std::uint64_t kMaxMeetingOriginalBytes = 52'428'800;  // 50 MiB over a recording's documents

// Turns a chosen path into its name, bytes and Markdown (the program's conversion mode for PDF, DOCX and
// XLSX).
using DocumentImporter =
    std::function<Result<document_conversion::ImportedDocument>(const std::filesystem::path& path)>;

// Stores an imported file for the recording inside one transaction (nothing is written on any refusal);
// the recording's context after.
Result<MeetingContext> store_imported(store::StoreHandle& store, const agenda::Folder& folder,
                                      std::int64_t recording, const document_conversion::ImportedDocument& file);

// Deletes the recording's document; an id that is not the recording's deletes nothing. The context after.
Result<MeetingContext> remove_document(store::StoreHandle& store, const agenda::Folder& folder,
                                       std::int64_t recording, std::int64_t document_id);

}  // namespace corvalune::meeting_workspace
