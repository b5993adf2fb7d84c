#pragma once
// Why an export or import of the history failed, where the page acts on it. Each code reaches the page
// as its snake_case name, which is also the message (the page words the sentence itself).

#include "base/result.h"
#include "command/call.h"
#include "history_transfer/history_file/transfer_error.h"

namespace corvalune::history_transfer {

enum class HistoryFailure {
  other,           // no kind the page acts on: the text is the message (a poisoned lock, a missing store)
  busy,            // capture is busy
  unavailable,     // the store did not open at start-up
  export_failed,   // the file could not be written (the cause is on standard error)
  file_invalid,    // the chosen file is not a history file this version reads
  file_newer,      // the file was written by a newer version
  recording_open,  // a recording is still being made
  import_failed,   // the merge failed (the cause is on standard error)
};
using HistoryError = Error<HistoryFailure>;

// A failure of the code, with its name ("history_busy") as the message.
std::unexpected<HistoryError> history_failure(HistoryFailure failure);

// A failure of the store's history-file import as the page's kind; one of no kind keeps its text.
HistoryError from_transfer(store::transfer::TransferError error);

// The failure as the page receives it.
command::CommandError command_error(HistoryError error);

}  // namespace corvalune::history_transfer
