#pragma once
// The Ollama operations as the bridge's executor calls them.

#include "language_model/jobs.h"
#include "language_model/ollama/client.h"

namespace corvalune::language_model::ollama {

OllamaProvider make_provider(Options options);
// The provider with the options `environment` gives (the server's address, its time limits).
OllamaProvider provider_from(const base::Environment& environment);

}  // namespace corvalune::language_model::ollama
