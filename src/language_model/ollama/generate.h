#pragma once
// Model work on the Ollama server: the warm-up that loads the selected model, and one streamed chat
// generation turned into the same model events the built-in model produces.

#include <string>

#include "language_model/jobs.h"
#include "language_model/ollama/client.h"
#include "language_model/ollama/inspect.h"

namespace corvalune::language_model::ollama {

// Loads `model` into the server's memory and stores the resulting status through the sink (after an
// inspection that says whether loading makes sense). `after_repair` picks the still-damaged text when
// loading fails on damaged files.
void load_model(JobSink& sink, const std::string& model, bool after_repair, const Options& options = {});

// Answers one request through POST /api/chat: any number of "llm_delta" events, then exactly one
// "llm_result" or "llm_error" event, or the request completed as cancelled. Cancellation and the budget
// are checked at least every `options.limits.stream_slice`, also while the reply has not begun.
void generate(JobSink& sink, const GenerateJob& job, const Options& options = {});

// Hands {"event":"llm_error","id":…,"retryable":…,"text":…} to the sink: retryable when the failure's kind
// says Ollama or the model cannot be reached now.
void emit_error(JobSink& sink, const std::string& id, const OllamaError& error);

}  // namespace corvalune::language_model::ollama
