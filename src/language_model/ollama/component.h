#pragma once
// The Ollama provider layer's part in the application: it shares how the bridge's Ollama provider is made
// from the environment, which the language model takes when it creates the bridge. Nothing to start or
// stop.

#include <memory>

#include "base/service_registry.h"
#include "command/module.h"
#include "language_model/component.h"
#include "language_model/ollama/module_graph.h"
#include "language_model/ollama/provider.h"

namespace corvalune::language_model::ollama {

inline Result<std::unique_ptr<ProviderSource>> build_provider_source(const base::ServiceRegistry&) {
  return std::make_unique<ProviderSource>(ProviderSource{&provider_from});
}
inline void provide_provider_source(base::ServiceRegistry& shared, ProviderSource& source) {
  shared.provide(source);
}

inline constexpr command::Module<ProviderSource> kModule{
    .component = {.name = graph::kGraph.name("ollama_provider"), .provides = base::provides<ProviderSource>},
    .build = build_provider_source,
    .provide = provide_provider_source};

}  // namespace corvalune::language_model::ollama
