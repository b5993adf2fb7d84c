#include "history_transfer/failure.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace corvalune::history_transfer {
namespace {

struct Named {
  HistoryFailure failure;
  std::string_view code;
};

constexpr std::array<Named, 7> kNames = {{
    {HistoryFailure::busy, "history_busy"},
    {HistoryFailure::unavailable, "history_unavailable"},
    {HistoryFailure::export_failed, "history_export_failed"},
    {HistoryFailure::file_invalid, "history_file_invalid"},
    {HistoryFailure::file_newer, "history_file_newer"},
    {HistoryFailure::recording_open, "history_recording_open"},
    {HistoryFailure::import_failed, "history_import_failed"},
}};

// The page's name of a code; empty for `other`.
std::string_view failure_code(HistoryFailure failure) {
  for (const auto& named : kNames) {
    if (named.failure == failure) return named.code;
  }
  return {};
}

}  // namespace

std::unexpected<HistoryError> history_failure(HistoryFailure failure) {
  return fail(failure, std::string(failure_code(failure)));
}

HistoryError from_transfer(store::transfer::TransferError error) {
  using store::transfer::TransferFailure;
  switch (error.code) {
    case TransferFailure::file_invalid: return history_failure(HistoryFailure::file_invalid).error();
    case TransferFailure::file_newer: return history_failure(HistoryFailure::file_newer).error();
    case TransferFailure::recording_open: return history_failure(HistoryFailure::recording_open).error();
    case TransferFailure::import_failed: return history_failure(HistoryFailure::import_failed).error();
    case TransferFailure::other: break;
  }
  return {std::move(error.failure)};
}

command::CommandError command_error(HistoryError error) {
  command::CommandError answer(error.failure);
  if (error.code != HistoryFailure::other) answer.code = std::string(failure_code(error.code));
  return answer;
}

}  // namespace corvalune::history_transfer
