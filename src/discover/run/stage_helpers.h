#pragma once
// The two run-bound helpers every verification stage shares: one budgeted stage call with the label's
// own reply schema, and the note that tells a stage which recordings its passages come from.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "discover/model/model_client.h"

namespace corvalune::discover {

struct RunContext;

// discover::call_model with the reply schema of `label`; the outcome unchanged.
StageOutcome run_json_stage(RunContext& run, std::string_view label, std::string_view system, std::string user,
                            std::uint32_t max_tokens, float temperature);

// One line per recording of the keys' passages (first appearance order): title (or "Untitled
// recording"), ", recorded " and the local date at the run's offset, the voices and the invited people,
// under the fixed header and followed by an empty line; the empty text when no recording is left. A store error ends it.
Result<std::string> recording_metadata_note(RunContext& run, std::span<const std::string> keys);

}  // namespace corvalune::discover
