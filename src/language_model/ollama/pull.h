#pragma once
// Downloading or repairing a model with progress, and unloading a model the user gave up.

#include "base/result.h"
#include "language_model/jobs.h"
#include "language_model/ollama/client.h"

namespace corvalune::language_model::ollama {

// POST /api/pull with progress through the sink, then inspection and, when the model is ready to load,
// the warm-up. Every failure ends as a stored status.
void pull(JobSink& sink, const PullJob& job, const Options& options = {});

// Asks the server to drop `name` from memory now. The name is checked first.
Result<void> unload_model(const std::string& name, const Options& options = {});

}  // namespace corvalune::language_model::ollama
