#pragma once
// Why a history import failed, where its caller acts on it. Every function of the transfer returns its
// failures as this one type: inside this namespace `Result<T>` is `corvalune::Result<T, TransferError>`,
// so a refusal raised here keeps its kind up to the import's caller, and a store or file failure passed
// up with TRY arrives as `other` with its text as the message.

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::store::transfer {

inline constexpr std::string_view kFileInvalid = "history_file_invalid";
inline constexpr std::string_view kFileNewer = "history_file_newer";
inline constexpr std::string_view kRecordingOpen = "history_recording_open";
inline constexpr std::string_view kImportFailed = "history_import_failed";

enum class TransferFailure {
  other,           // no kind a caller acts on (a poisoned lock): the text is the message
  file_invalid,    // not a history file this version reads, or content the import refuses
  file_newer,      // written by a newer format version
  recording_open,  // a recording is being made
  import_failed,   // writing the store or staging a side file failed (the cause is on standard error)
};
using TransferError = Error<TransferFailure>;

// A success of a text Result passes into this one by its value (`std::move(result).value()`), never as
// the whole Result: GCC 12's std::expected takes a Result of bool or of a number as a value of its own
// (its explicit bool conversion), so a `false` would arrive as `true`.
template <class T>
using Result = corvalune::Result<T, TransferError>;

// A failure of the kind, with its name ("history_file_invalid") as the message.
inline std::unexpected<TransferError> transfer_failure(TransferFailure failure) {
  switch (failure) {
    case TransferFailure::file_invalid: return fail(failure, std::string(kFileInvalid));
    case TransferFailure::file_newer: return fail(failure, std::string(kFileNewer));
    case TransferFailure::recording_open: return fail(failure, std::string(kRecordingOpen));
    case TransferFailure::import_failed: return fail(failure, std::string(kImportFailed));
    case TransferFailure::other: break;
  }
  return fail(TransferFailure::other, std::string());
}

}  // namespace corvalune::store::transfer
