/*
 * Binds one set of options into the module's free functions, so that callers pass only a model, a
 * job or a sink. Each callable holds its own copy of the options and adds no handling of its own:
 * results and failures are those of the bound function.
 */
#include "language_model/ollama/provider.h"

#include "base/environment.h"
#include "language_model/ollama/generate.h"
#include "language_model/ollama/inspect.h"
#include "language_model/ollama/pull.h"

namespace corvalune::language_model::ollama {

OllamaProvider make_provider(Options options) {
  OllamaProvider provider;
  provider.inspect = [options](const std::string& model) { return inspect(model, options); };
  provider.probe = [options](const std::string& model) {
    // A private copy, so that turning the report off here leaves the options of the other
    // callables as they were.
    Options quiet = options;
    quiet.report_unreachable = false;
    return inspect(model, quiet);
  };
  provider.load_model = [options](JobSink& sink, const std::string& model, bool after_repair) {
    load_model(sink, model, after_repair, options);
  };
  provider.pull = [options](JobSink& sink, const PullJob& job) { pull(sink, job, options); };
  provider.generate = [options](JobSink& sink, const GenerateJob& job) { generate(sink, job, options); };
  provider.unload_model = [options](const std::string& model) { return unload_model(model, options); };
  provider.find_app = [options] { return find_app(options.app_candidates); };
  return provider;
}

OllamaProvider provider_from(const base::Environment& environment) {
  return make_provider(options_from(environment));
}

}  // namespace corvalune::language_model::ollama
