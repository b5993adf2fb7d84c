#pragma once
// Files attached to a Discover chat: converted to Markdown once, kept under the chat's key in
// discover_chat_documents, listed as ledger document records, with the per-chat limits of an attach.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/slot.h"
#include "discover/run/run_view.h"

namespace corvalune::store {
class Connection;
class StoreHandle;
}  // namespace corvalune::store

namespace corvalune::discover {

// A chosen file as the converter gives it.
struct ImportedFile {
  std::string name;
  std::string original;  // the file's bytes
  std::string markdown;
};
// Turns a chosen path into its name, bytes and Markdown (the meeting workspace's import).
using DocumentImporter = std::function<Result<ImportedFile>(const std::filesystem::path& path)>;

// The lowercase hexadecimal SHA-256 of `bytes` (64 digits): the digest of a source.
std::string content_digest(std::string_view bytes);

// The chat's documents in ascending id; `bytes` is SQLite's length of the Markdown (characters).
Result<std::vector<LedgerDocument>> list_chat_documents(store::Connection& db, std::string_view chat_key);
// The list as a JSON array of document records.
std::string chat_documents_json(const std::vector<LedgerDocument>& documents);

// Converts the file and adds it to the chat unless the chat already holds the same bytes; the list after.
// The conversion comes first: a store that is not open is only reported for a file that converted.
Result<std::vector<LedgerDocument>> attach_document(const base::Slot<store::StoreHandle>& store,
                                                    std::string_view chat_key,
                                                    const std::filesystem::path& path,
                                                    const DocumentImporter& import);
// The same for a file already converted.
Result<std::vector<LedgerDocument>> attach_imported(store::StoreHandle& store, std::string_view chat_key,
                                                    const ImportedFile& file);

// Deletes the document, then marks "invalidated" (sections and findings emptied) every ledger of the chat
// that lists it; the list after.
Result<std::vector<LedgerDocument>> remove_chat_document(store::StoreHandle& store, std::string_view chat_key,
                                                         std::int64_t document_id);

}  // namespace corvalune::discover
