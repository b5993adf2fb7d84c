#pragma once
// The identity of a finished search index, the probe that checks an index in a child process before the
// application opens it, and the quarantine of an index the probe does not survive.
//
// The index is derived data kept by an outside library that may crash or hang on a damaged folder. It can
// always be rebuilt from the store, so an index that takes down or stalls the probe is moved aside (never
// deleted) and the worker builds a fresh one.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvalune::search::index {

// The command line of the program's probe mode, and the exit status of a probe whose index did not open.
inline constexpr std::string_view kSearchIndexProbeFlag = "--corvalune-search-index-probe";
inline constexpr int kSearchIndexProbeFailed = 78;

inline constexpr std::string_view kIndexFolderName = "search-index";
inline constexpr std::string_view kIdentityFileName = "identity";
// How long the probe may run before its index counts as unsafe.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{60'000};

// True when the folder's identity file is exactly "ready", a line feed and the index descriptor. Any
// error (missing, unreadable) is false.
bool identity_matches(const std::filesystem::path& index_dir);

struct ProbeOptions {
  // The program started as the probe; empty means the running executable.
  std::filesystem::path executable;
  std::chrono::milliseconds time_limit = kProbeTimeLimit;
  // The environment the probe inherits ("NAME=value"): the application's own, so it finds the same
  // folders.
  std::vector<std::string> inherited;
};

// Checks `search-index` in the data folder in a child process (the executable with the single argument
// "--corvalune-search-index-probe") when its identity matches, and quarantines it when the child crashes,
// fails or overruns its time limit. An error means the probe or the quarantine itself could not be done.
Result<void> probe_and_quarantine(const std::filesystem::path& data_dir, const ProbeOptions& options = {});

}  // namespace corvalune::search::index
