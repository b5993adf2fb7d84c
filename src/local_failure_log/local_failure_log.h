#pragma once
// The local failure log: one JSON record per failure in the data folder's "diagnostics" folder, kept on
// this computer. Two files of at most 256 KiB each (the current one and the one before it), 0600.
// Callers pass records that carry no meeting content (ids, codes, error texts of the machinery).

#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "base/data_folder.h"
#include "base/result.h"

namespace corvalune::local_failure_log {

inline constexpr std::string_view kLatestFile = "failures-latest.ndjson";
inline constexpr std::string_view kPreviousFile = "failures-previous.ndjson";
// A record (without its line end) must be shorter than this; the current file never grows beyond it.
inline constexpr std::size_t kRecordLimit = 262144;

inline constexpr std::string_view kLockPoisonedText = "diagnostic lock poisoned";
inline constexpr std::string_view kRecordTooLargeText = "diagnostic record exceeds limit";
inline constexpr std::string_view kNotRegularText = "diagnostic target is not a regular file";

// The record line as written: {"appVersion","event","schema":1,"timestampUnixMs"} in that order.
std::string record_line(const nlohmann::ordered_json& event);

// Appends one record under `data_dir`/diagnostics; returns the failure instead of printing it.
Result<void> append_to(const std::filesystem::path& data_dir, const nlohmann::ordered_json& event);

// Appends one record to the log of the data folder start-up resolved; a failure (or a folder not known yet)
// is written to standard error and the record is lost, the caller goes on.
void append_failure(const base::DataFolder& data_folder, const nlohmann::ordered_json& event);

}  // namespace corvalune::local_failure_log
