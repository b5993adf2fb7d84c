#pragma once
// The Ollama operations as the bridge's executor calls them.

#include "language_model/jobs.h"
#include "language_model/ollama/client.h"

namespace corvalune::language_model::ollama {

OllamaProvider make_provider(Options options);

}  // namespace corvalune::language_model::ollama
