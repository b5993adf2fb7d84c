#pragma once
// Merging a history file into the store in one transaction: either every recording, template and
// research run the file adds is committed, or the store keeps nothing of the file.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "history_transfer/history_file/history_format.h"
#include "history_transfer/history_file/transfer_error.h"

namespace corvalune::store {
class StoreHandle;
}

namespace corvalune::store::transfer {

// Runs after the merge and the reading of the side files, just before the commit, while the
// store's locks are held. An error rolls the whole import back and becomes its error.
using BeforeCommit = std::function<Result<void>(const HistoryFileImport&)>;

// Checks the file (a history file of a version this build reads) and merges it. Errors:
// "history_recording_open", "history_file_invalid", "history_file_newer", "history_import_failed"
// and the store's poisoned-lock text. Wakes the search worker when recordings were added.
Result<HistoryFileImport> import_history_file(store::StoreHandle& store, const std::filesystem::path& path,
                                              const BeforeCommit& before_commit = {});

// The format version of a manifest value: a signed 64-bit decimal with at most one leading "+" or
// "-" and digits only; none when the text is anything else.
std::optional<std::int64_t> parse_format_version(std::string_view text);

}  // namespace corvalune::store::transfer
