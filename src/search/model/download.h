#pragma once
// Downloading the pinned search embedding model files from the model hub (or its mirror) into the model
// folder. Each file streams to "<file>.partial" through one buffer with its SHA-256 computed on the way,
// and is installed under its own name only when the digest is the pinned one.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvalune::search::model {

// The most that is read, hashed and written at a time; progress is reported after each such chunk.
inline constexpr std::size_t kChunkBytes = 1'048'576;

// "{base}/{repository}/resolve/{revision}/{file}?download=true" for the pinned model, with every trailing
// "/" of `base` removed.
std::string file_address(std::string_view base, std::string_view file);

// Receives the fraction done (0 to 1) after every chunk written.
using ProgressFn = std::function<void(double fraction)>;

// Creates `model_dir`, sizes the three files (HEAD; a size that cannot be learnt counts 0) and downloads
// every file that is not there yet, in the pinned order. The first failure ends the download; its text
// is the one the user sees. A stop request aborts the transfer in progress.
Result<void> download_model(std::string_view base_address, const std::filesystem::path& model_dir,
                            const ProgressFn& progress, std::stop_token stop = {});

}  // namespace corvalune::search::model
